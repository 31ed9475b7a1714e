// GB18030ToUTF_8 and UTF_8ToGB18030 through the exports: named texts, the
// size query and bounded output, invalid input refused or replaced, and a
// round trip of every code point and every GB18030 sequence.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "support/api.h"
#include "support/hex.h"

namespace {

using qmtest::Hex;
using qmtest::Unhex;

enum class Direction { kToUtf8, kToGb18030 };

int Call(Direction d, char* out, int size, const char* in, int on_invalid) {
  return d == Direction::kToUtf8 ? dll::GB18030ToUTF_8(out, size, in, on_invalid)
                                 : dll::UTF_8ToGB18030(out, size, in, on_invalid);
}

struct Result {
  int result;
  std::string text;  // up to the terminator, when the call succeeded
  bool guard_intact;
};

// Converts from a heap copy of exactly the input's size into a buffer of
// `size` bytes followed by guard bytes; a size of -1 asks for exactly the
// room the size query gives.
Result Convert(Direction d, const std::string& in, int on_invalid = QM_TEXT_REFUSE_INVALID,
               int size = -1) {
  std::unique_ptr<char[]> input(new char[in.size() + 1]);
  std::memcpy(input.get(), in.data(), in.size());
  input[in.size()] = '\0';
  if (size < 0) {
    int needed = Call(d, nullptr, 0, input.get(), on_invalid);
    if (needed < 0) return {needed, "", true};
    size = needed + 1;
  }
  const std::size_t kGuard = 16;
  std::string out(static_cast<std::size_t>(size) + kGuard, '\x5A');
  Result r;
  r.result = Call(d, &out[0], size, input.get(), on_invalid);
  r.guard_intact =
      out.compare(static_cast<std::size_t>(size), kGuard, std::string(kGuard, '\x5A')) == 0;
  if (r.result >= 0 && r.result < size) {
    r.text = out.substr(0, static_cast<std::size_t>(r.result));
    EXPECT_EQ(out[static_cast<std::size_t>(r.result)], '\0') << "no terminator";
  } else if (size > 0) {
    EXPECT_EQ(out[0], '\0') << "a failed call leaves an empty text";
  }
  return r;
}

TEST(Gb18030Conversion, NamedTextsConvertBothWays) {
  struct Case {
    const char* what;
    std::string gb18030, utf8;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII", "Hello, world 123", "Hello, world 123"},
      {"two Chinese characters", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"the middle dot, in the shortest form", "\xA1\xA4", "\xC2\xB7"},
      {"a transliterated name", Unhex("B4EFBFC6CBFEA1A4B7D2C4DD"),
       Unhex("E8BEBEE7A791E5A194C2B7E88AACE5A6AE")},
      {"U+20BB7, beyond the BMP", "\x95\x34\xB2\x35", "\xF0\xA0\xAE\xB7"},
      {"in a name", "\x95\x34\xB2\x35\xC3\xF7", "\xF0\xA0\xAE\xB7\xE6\x98\x8E"},
      {"U+0080, the first four-byte form", "\x81\x30\x81\x30", "\xC2\x80"},
      {"the euro sign", "\xA2\xE3", "\xE2\x82\xAC"},
      {"U+10FFFF", "\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"},
      {"a vertical form of 2022", "\xA6\xD9", "\xEF\xB8\x90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result to_utf8 = Convert(Direction::kToUtf8, c.gb18030);
    EXPECT_EQ(Hex(to_utf8.text), Hex(c.utf8));
    EXPECT_EQ(to_utf8.result, static_cast<int>(c.utf8.size()));
    EXPECT_TRUE(to_utf8.guard_intact);
    Result back = Convert(Direction::kToGb18030, c.utf8);
    EXPECT_EQ(Hex(back.text), Hex(c.gb18030));
    EXPECT_EQ(back.result, static_cast<int>(c.gb18030.size()));
    EXPECT_TRUE(back.guard_intact);
  }
}

TEST(Gb18030Conversion, TheOldPairKeepsItsThreeByteFormBesideTheNewOne) {
  char old_form[16];
  ASSERT_EQ(dll::GB2312ToUTF_8(old_form, "\xA1\xA4"), 3);
  EXPECT_EQ(Hex(std::string(old_form, 3)), "E082B7");
  // Standard UTF-8 refuses that form; replacing gives one U+FFFD for each
  // of its bytes (no maximal part of a sequence starts with E0 82).
  EXPECT_EQ(Convert(Direction::kToGb18030, old_form).result, QM_TEXT_ERR_INVALID_INPUT);
  EXPECT_EQ(Hex(Convert(Direction::kToGb18030, old_form, QM_TEXT_REPLACE_INVALID).text),
            "8431A4378431A4378431A437");
}

TEST(Gb18030Conversion, EverySizeBelowTheTextAndItsTerminatorIsRefusedWithinIt) {
  const std::string gb =
      "a\x95\x34\xB2\x35\xD6\xD0"
      "b\xA1\xA4";
  const std::string utf8 =
      "a\xF0\xA0\xAE\xB7\xE4\xB8\xAD"
      "b\xC2\xB7";
  for (Direction d : {Direction::kToUtf8, Direction::kToGb18030}) {
    const std::string& in = d == Direction::kToUtf8 ? gb : utf8;
    const std::string& out = d == Direction::kToUtf8 ? utf8 : gb;
    EXPECT_EQ(Call(d, nullptr, 0, in.c_str(), QM_TEXT_REFUSE_INVALID),
              static_cast<int>(out.size()));
    EXPECT_EQ(Call(d, nullptr, 12345, in.c_str(), QM_TEXT_REFUSE_INVALID),
              static_cast<int>(out.size()))
        << "a null output ignores the size";
    for (int size = 0; size <= static_cast<int>(out.size()) + 2; ++size) {
      SCOPED_TRACE(size);
      Result r = Convert(d, in, QM_TEXT_REFUSE_INVALID, size);
      EXPECT_TRUE(r.guard_intact);
      if (size <= static_cast<int>(out.size())) {
        EXPECT_EQ(r.result, QM_TEXT_ERR_OUTPUT_TOO_SMALL);
      } else {
        EXPECT_EQ(r.result, static_cast<int>(out.size()));
        EXPECT_EQ(Hex(r.text), Hex(out));
      }
    }
  }
}

TEST(Gb18030Conversion, InvalidInputIsRefusedOrReplaced) {
  const std::string kFffdUtf8 = "EFBFBD";
  const std::string kFffdGb = "8431A437";
  struct Case {
    const char* what;
    Direction d;
    std::string in;
    std::string replaced;  // hex, with R for each replacement character
  } cases[] = {
      {"80 alone", Direction::kToUtf8,
       "a\x80"
       "b",
       "61Rb"},
      {"FF alone", Direction::kToUtf8, "\xFF", "R"},
      {"a lead byte at the end", Direction::kToUtf8, "a\x81", "61R"},
      {"a lead byte before a byte that is no trail", Direction::kToUtf8, "\x81\x7F", "R7F"},
      {"four bytes cut after two", Direction::kToUtf8, "\x81\x30", "R30"},
      {"four bytes cut after three", Direction::kToUtf8, "\x81\x30\x81", "R30R"},
      {"four bytes broken by ASCII", Direction::kToUtf8, "\x81\x30 0", "R302030"},
      {"four bytes past the BMP's", Direction::kToUtf8, "\x84\x31\xA5\x30", "R"},
      {"four bytes past U+10FFFF", Direction::kToUtf8,
       "\xE3\x32\x9A\x36"
       "x",
       "R78"},
      {"the last four bytes", Direction::kToUtf8, "\xFE\x39\xFE\x39", "R"},
      {"a stray continuation byte", Direction::kToGb18030,
       "a\x80"
       "b",
       "61Rb"},
      {"an overlong two-byte form", Direction::kToGb18030, "\xC0\xAF", "RR"},
      {"an overlong three-byte form", Direction::kToGb18030, "\xE0\x80\xAF", "RRR"},
      {"a surrogate", Direction::kToGb18030, "\xED\xA0\x80", "RRR"},
      {"past U+10FFFF", Direction::kToGb18030, "\xF4\x90\x80\x80", "RRRR"},
      {"a sequence cut at the end", Direction::kToGb18030, "x\xE4\xB8", "78R"},
      {"a four-byte sequence cut by ASCII", Direction::kToGb18030,
       "\xF0\x9F\x98"
       "x",
       "R78"},
      {"bytes that are never UTF-8", Direction::kToGb18030, "\xF5\xFE\xFF", "RRR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result refused = Convert(c.d, c.in, QM_TEXT_REFUSE_INVALID, 64);
    EXPECT_EQ(refused.result, QM_TEXT_ERR_INVALID_INPUT);
    EXPECT_TRUE(refused.guard_intact);
    EXPECT_EQ(Call(c.d, nullptr, 0, c.in.c_str(), QM_TEXT_REFUSE_INVALID),
              QM_TEXT_ERR_INVALID_INPUT);

    std::string expected;
    for (char ch : c.replaced) {
      if (ch == 'R') {
        expected += c.d == Direction::kToUtf8 ? kFffdUtf8 : kFffdGb;
      } else if (ch == 'b') {
        expected += "62";
      } else {
        expected += ch;
      }
    }
    Result replaced = Convert(c.d, c.in, QM_TEXT_REPLACE_INVALID);
    EXPECT_EQ(Hex(replaced.text), expected);
    EXPECT_TRUE(replaced.guard_intact);
  }
}

TEST(Gb18030Conversion, ImpossibleArgumentsAreRefused) {
  char out[8] = "xyz";
  for (Direction d : {Direction::kToUtf8, Direction::kToGb18030}) {
    EXPECT_EQ(Call(d, out, sizeof out, nullptr, QM_TEXT_REFUSE_INVALID), QM_TEXT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Call(d, out, -1, "a", QM_TEXT_REFUSE_INVALID), QM_TEXT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Call(d, out, sizeof out, "a", 2), QM_TEXT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Call(d, out, sizeof out, "a", -1), QM_TEXT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Call(d, out, 0, "", QM_TEXT_REFUSE_INVALID), QM_TEXT_ERR_OUTPUT_TOO_SMALL)
        << "no room even for the terminator";
  }
}

std::string Utf8Of(std::uint32_t u) {
  std::string s;
  if (u < 0x80) {
    s += static_cast<char>(u);
  } else if (u < 0x800) {
    s += static_cast<char>(0xC0 | u >> 6);
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    s += static_cast<char>(0xE0 | u >> 12);
    s += static_cast<char>(0x80 | (u >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | u >> 18);
    s += static_cast<char>(0x80 | (u >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (u >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  }
  return s;
}

TEST(Gb18030Conversion, EveryCodePointComesBackAndTakesItsOwnBytes) {
  // One text of every code point but the terminator and the surrogates: to
  // GB18030 and back unchanged, and each character's bytes apart from all
  // others' (which a round trip of the whole text alone would not show).
  std::string all;
  for (std::uint32_t u = 1; u <= 0x10FFFF; ++u) {
    if (u < 0xD800 || u > 0xDFFF) all += Utf8Of(u);
  }
  Result gb = Convert(Direction::kToGb18030, all);
  ASSERT_GT(gb.result, 0);
  Result back = Convert(Direction::kToUtf8, gb.text);
  ASSERT_EQ(back.result, static_cast<int>(all.size()));
  EXPECT_TRUE(back.text == all) << "the text did not come back";
  // 127 one-byte characters, 23940 of two bytes, the rest of four.
  std::size_t points = 0x10FFFF - 2048;
  EXPECT_EQ(gb.text.size(), 127 + 2 * 23940 + 4 * (points - 127 - 23940));
}

TEST(Gb18030Conversion, EveryGb18030SequenceComesBack) {
  // Every two-byte cell and every valid four-byte sequence, in one text.
  std::string all;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail != 0x7F) all += {static_cast<char>(lead), static_cast<char>(trail)};
    }
  }
  auto add_four = [&all](int index) {
    char b4 = static_cast<char>(0x30 + index % 10);
    index /= 10;
    char b3 = static_cast<char>(0x81 + index % 126);
    index /= 126;
    char b2 = static_cast<char>(0x30 + index % 10);
    char b1 = static_cast<char>(0x81 + index / 10);
    all += {b1, b2, b3, b4};
  };
  for (int i = 0; i < 39420; ++i) add_four(i);
  for (int i = 189000; i < 189000 + 0x100000; ++i) add_four(i);
  Result utf8 = Convert(Direction::kToUtf8, all);
  ASSERT_GT(utf8.result, 0);
  Result back = Convert(Direction::kToGb18030, utf8.text);
  ASSERT_EQ(back.result, static_cast<int>(all.size()));
  EXPECT_TRUE(back.text == all) << "the sequences did not come back";
}

}  // namespace
