// GB2312 and UTF-8 conversion through the exports. Under wine the process
// runs with the Chinese code page (936), as the library's hosts do.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/api.h"
#include "support/text_digest.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using qmtest::Hex;

// Converts `in` from a heap copy of exactly its size (so that a read past
// its terminator is a fault the sanitizers see) into a buffer of exactly the
// documented room followed by guard bytes.
struct Converted {
  int result;
  std::string bytes;
  bool guard_intact;
  bool terminated;
};

enum class Direction { kToUtf8, kToGb2312 };

bool IsPrivateUse(const std::string& utf8) {
  unsigned unit = (utf8[0] & 0x0Fu) << 12 | (utf8[1] & 0x3Fu) << 6 | (utf8[2] & 0x3Fu);
  return unit >= 0xE000 && unit <= 0xF8FF;
}

Converted Convert(Direction d, const std::string& in) {
  std::unique_ptr<char[]> input(new char[in.size() + 1]);
  std::memcpy(input.get(), in.data(), in.size());
  input[in.size()] = '\0';
  size_t room = d == Direction::kToUtf8 ? in.size() * 3 / 2 + 4 : in.size() + 1;
  const size_t kGuard = 16;
  std::string out(room + kGuard, '\x5A');
  int n = d == Direction::kToUtf8 ? dll::GB2312ToUTF_8(&out[0], input.get())
                                  : dll::UTF_8ToGB2312(&out[0], input.get());
  Converted c;
  c.result = n;
  c.terminated = n >= 0 && static_cast<size_t>(n) < room && out[static_cast<size_t>(n)] == '\0';
  c.bytes = n >= 0 && static_cast<size_t>(n) < room ? out.substr(0, static_cast<size_t>(n)) : "";
  c.guard_intact = out.substr(room) == std::string(kGuard, '\x5A');
  return c;
}

struct Example {
  const char* what;
  std::string gb2312;
  std::string utf8;
};

TEST(TextConversion, KnownTextsConvertBothWays) {
  const Example examples[] = {
      {"empty", "", ""},
      {"ASCII", "Hello, world 123", "Hello, world 123"},
      {"two Chinese characters", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"ASCII then Chinese", "A\xD6\xD0", "A\xE4\xB8\xAD"},
      {"middle dot in the three-byte form", "\xA1\xA4", "\xE0\x82\xB7"},
      {"mixed", "x\xD6\xD0y\xCE\xC4z", "x\xE4\xB8\xADy\xE6\x96\x87z"},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.what);
    Converted to_utf8 = Convert(Direction::kToUtf8, e.gb2312);
    EXPECT_EQ(Hex(to_utf8.bytes), Hex(e.utf8));
    EXPECT_EQ(to_utf8.result, static_cast<int>(e.utf8.size()));
    EXPECT_TRUE(to_utf8.terminated);
    Converted back = Convert(Direction::kToGb2312, e.utf8);
    EXPECT_EQ(Hex(back.bytes), Hex(e.gb2312));
    EXPECT_EQ(back.result, static_cast<int>(e.gb2312.size()));
    EXPECT_TRUE(back.terminated);
  }
}

TEST(TextConversion, OverlongThreeByteFormsDecodeByTheirLowBits) {
  // The decoder reads the low bits of any three-byte sequence: peers write
  // characters below U+0800 that way, and marker bits are not checked.
  struct Case {
    std::string utf8;
    std::string gb2312;
  } cases[] = {
      {"\xE0\x82\xB7", "\xA1\xA4"},  // U+00B7
      {"\xE0\x81\x81", "A"},         // U+0041
      {"\xE4\x38\x2D", "\xD6\xD0"},  // U+4E2D with the marker bits cleared
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Convert(Direction::kToGb2312, c.utf8).bytes), Hex(c.gb2312)) << Hex(c.utf8);
  }
}

TEST(TextConversion, EveryGb2312CharacterRoundTripsAndGivesTheSameBytesOnEverySystem) {
  qmtest::TextDigest digest;
  for (int lead = 0xA1; lead <= 0xF7; ++lead) {
    for (int trail = 0xA1; trail <= 0xFE; ++trail) {
      std::string gb = {static_cast<char>(lead), static_cast<char>(trail)};
      Converted utf8 = Convert(Direction::kToUtf8, gb);
      ASSERT_EQ(utf8.result, 3) << Hex(gb);
      if (utf8.bytes == "\xEF\xBF\xBD") continue;  // no character of the code page
      Converted back = Convert(Direction::kToGb2312, utf8.bytes);
      ASSERT_EQ(Hex(back.bytes), Hex(gb)) << "via " << Hex(utf8.bytes);
      if (IsPrivateUse(utf8.bytes)) continue;  // an undefined cell, not a character
      digest.Add(gb, utf8.bytes);
    }
  }
  // GB2312 has 7445 characters; the code page maps a few more cells of
  // these rows.
  EXPECT_GE(digest.count(), 7445);
  EXPECT_EQ(digest.count(), qmtest::kGb2312RowsCharacters);
  EXPECT_EQ(digest.value(), qmtest::kGb2312RowsDigest)
      << "the characters convert to other bytes than on the reference system";
}

TEST(TextConversion, EveryCellOfTheCodePageConvertsAsOnWindows) {
  // All double-byte cells, the undefined ones too: those take code points of
  // the private use area and come back to the same cell.
  qmtest::TextDigest digest;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      std::string gb = {static_cast<char>(lead), static_cast<char>(trail)};
      Converted utf8 = Convert(Direction::kToUtf8, gb);
      ASSERT_EQ(utf8.result, 3) << Hex(gb);
      ASSERT_NE(utf8.bytes, "\xEF\xBF\xBD") << Hex(gb) << " has no code point";
      ASSERT_EQ(Hex(Convert(Direction::kToGb2312, utf8.bytes).bytes), Hex(gb));
      digest.Add(gb, utf8.bytes);
    }
  }
  EXPECT_EQ(digest.count(), 126 * 190);
  EXPECT_EQ(digest.value(), qmtest::kAllCellsDigest);
}

TEST(TextConversion, ALeadByteAloneAtTheEndStopsAtTheTerminator) {
  for (const std::string& in :
       {std::string("\xD6"), std::string("ab\xD6"), std::string("\xD6\xD0\xCE")}) {
    SCOPED_TRACE(Hex(in));
    Converted c = Convert(Direction::kToUtf8, in);
    EXPECT_TRUE(c.guard_intact);
    EXPECT_TRUE(c.terminated);
    ASSERT_GE(c.bytes.size(), 3u);
    EXPECT_EQ(Hex(c.bytes.substr(c.bytes.size() - 3)), "EFBFBD");
  }
}

TEST(TextConversion, BrokenUtf8NeverReadsPastTheTerminatorNorGrows) {
  struct Case {
    const char* what;
    std::string utf8;
    std::string gb2312;
  } cases[] = {
      {"three-byte form cut after one byte", "a\xE4", "a?"},
      {"three-byte form cut after two bytes", "a\xE4\xB8", "a?"},
      {"stray continuation bytes",
       "\x80\xBF"
       "b",
       "??b"},
      {"two-byte form", "caf\xC3\xA9", "caf\xA8\xA6"},
      {"two-byte lead without its continuation",
       "\xC3"
       "b",
       "?b"},
      {"four-byte form", "\xF0\x9F\x98\x80!", "?!"},
      {"four-byte form cut short", "\xF0\x9F\x98", "???"},
      {"bytes that are never UTF-8", "\xFE\xFF\xC0\xC1", "????"},
      {"a character the code page lacks", "\xE2\x82\xBF", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Converted out = Convert(Direction::kToGb2312, c.utf8);
    EXPECT_TRUE(out.guard_intact);
    EXPECT_TRUE(out.terminated);
    EXPECT_LE(out.bytes.size(), c.utf8.size());
    EXPECT_EQ(Hex(out.bytes), Hex(c.gb2312));
  }
}

TEST(TextConversion, TheWorstInputsStayWithinTheDocumentedRoom) {
  std::string all_leads;
  for (int i = 0; i < 301; ++i) all_leads += static_cast<char>(0x80 + i % 0x7F);
  std::string all_high;
  for (int i = 0; i < 300; ++i) all_high += static_cast<char>(0x80 + i % 0x80);
  for (const std::string& in : {all_leads, all_high, std::string(999, '\xE4')}) {
    EXPECT_TRUE(Convert(Direction::kToUtf8, in).guard_intact);
    EXPECT_TRUE(Convert(Direction::kToGb2312, in).guard_intact);
  }
}

}  // namespace

namespace {

// Code units that code page 936 does not hold but maps to a near character
// ("best fit"), as the Windows conversions do: both systems give these bytes.
TEST(TextConversion, UnitsOutsideTheCodePageTakeTheirBestFit) {
  struct Case {
    const char* what;
    std::string utf8;
    std::string gb2312;
  } cases[] = {
      {"superscript two", "\xC2\xB2", "2"},
      {"superscript two, three-byte form", "\xE0\x82\xB2", "2"},
      {"broken bar", "\xC2\xA6", "|"},
      {"feminine ordinal", "\xC2\xAA", "a"},
      {"A with grave, as the pinyin letter a with grave", "\xC3\x80", "\xA8\xA4"},
      {"circled ideograph one", "\xE3\x8A\x80", "\xD2\xBB"},
      {"euro sign, a single byte", "\xE2\x82\xAC", "\x80"},
      {"among ASCII", "x\xC2\xB2y", "x2y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Converted out = Convert(Direction::kToGb2312, c.utf8);
    EXPECT_EQ(Hex(out.bytes), Hex(c.gb2312));
    EXPECT_EQ(out.result, static_cast<int>(c.gb2312.size()));
  }
}

// The library against the code page as src/text/cp936_table.inc records
// it (which the Windows build compares with the system's conversions), for
// every code unit and every cell, read from the file's own lists here: so
// the native library gives the DLL's bytes for every input.
namespace cp936 {
#include "text/cp936_table.inc"
}

std::string ThreeByteForm(unsigned unit) {
  return {static_cast<char>(0xE0 | unit >> 12), static_cast<char>(0x80 | (unit >> 6 & 0x3F)),
          static_cast<char>(0x80 | (unit & 0x3F))};
}

std::string BytesText(unsigned bytes) {
  if (bytes > 0xFF) return {static_cast<char>(bytes >> 8), static_cast<char>(bytes & 0xFF)};
  return std::string(1, static_cast<char>(bytes));
}

TEST(TextConversion, EveryCodeUnitAndCellConvertsAsTheCodePageTableRecords) {
  std::vector<unsigned> reverse(65536, 0);  // 0: not yet known
  for (const auto& extra : cp936::kExtras) reverse[extra[0]] = extra[1];
  for (unsigned u = 1; u < 0x80; ++u) {
    if (reverse[u] == 0) reverse[u] = u;
  }
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      unsigned unit = cp936::kCells[lead - 0x81][trail - 0x40 - (trail > 0x7F)];
      std::string gb = {static_cast<char>(lead), static_cast<char>(trail)};
      ASSERT_EQ(Hex(Convert(Direction::kToUtf8, gb).bytes), Hex(ThreeByteForm(unit))) << Hex(gb);
      if (reverse[unit] == 0) reverse[unit] = static_cast<unsigned>(lead << 8 | trail);
    }
  }
  for (unsigned u = 1; u <= 0xFFFF; ++u) {
    std::string expected = BytesText(reverse[u] == 0 ? '?' : reverse[u]);
    ASSERT_EQ(Hex(Convert(Direction::kToGb2312, ThreeByteForm(u)).bytes), Hex(expected))
        << "U+" << std::hex << u;
  }
}

#if defined(_WIN32)
// The DLL against the system's own conversions of the process's code page,
// for every code unit and every double-byte cell: the library's built-in
// tables must be exactly the system's.

TEST(TextConversion, EveryCodeUnitConvertsAsTheSystemConvertsIt) {
  ASSERT_EQ(GetACP(), 936u);
  for (unsigned u = 1; u <= 0xFFFF; ++u) {
    WCHAR unit = static_cast<WCHAR>(u);
    char expected[4] = {};
    int n = WideCharToMultiByte(CP_ACP, 0, &unit, 1, expected, 4, nullptr, nullptr);
    ASSERT_TRUE(n == 1 || n == 2) << std::hex << u;
    std::string form = ThreeByteForm(u);
    char out[8];
    int result = dll::UTF_8ToGB2312(out, form.c_str());
    ASSERT_EQ(Hex(std::string(out, static_cast<std::size_t>(result))),
              Hex(std::string(expected, static_cast<std::size_t>(n))))
        << "U+" << std::hex << u;
  }
}

TEST(TextConversion, EveryCellConvertsAsTheSystemConvertsIt) {
  ASSERT_EQ(GetACP(), 936u);
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 1; trail <= 0xFF; ++trail) {
      char pair[3] = {static_cast<char>(lead), static_cast<char>(trail), '\0'};
      WCHAR units[4];
      int n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, pair, 2, units, 4);
      char out[8];
      int result = dll::GB2312ToUTF_8(out, pair);
      std::string got(out, static_cast<std::size_t>(result));
      // Two bytes that are no character of the code page become U+FFFD.
      ASSERT_EQ(Hex(got), Hex(ThreeByteForm(n == 1 ? units[0] : 0xFFFD)))
          << std::hex << lead << " " << trail;
    }
  }
}
#endif

}  // namespace
