// The GB18030 tables against glibc's GB18030 and UTF-8 converters, for every
// code point of Unicode and every GB18030 sequence, and against code page
// 936 where the two-byte areas overlap.
//
// glibc (2.36 as on Debian 12) follows GB 18030-2022 for the cells that
// edition moved, but differs in two places that docs/text.md describes:
//  - the private-use code points those cells had before take no form at
//    all there (ours take the four-byte sequences the standard code points
//    left, so every code point keeps one form), and glibc reads those
//    sequences as invalid;
//  - six cells of row FE (FE51 ...) read as supplementary ideographs where
//    the standard keeps private-use code points, and glibc writes those
//    ideographs as the cells (ours, as the standard, as four bytes).
#include "text/gb18030.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "text/cp936.h"

namespace {

using qm::text::DecodeGb18030;
using qm::text::EncodeGb18030;

bool IsPrivateUse(std::uint32_t u) { return u >= 0xE000 && u <= 0xF8FF; }

std::string Bytes(const unsigned char* p, int n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

TEST(Gb18030Table, TheTwoByteAreaIsCodePage936WhereThatHoldsACharacter) {
  // Where 936 gives a cell a code point of the private use area (a
  // placeholder), the standard may assign the character itself; nowhere
  // else may the two differ.
  int assigned = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      unsigned char cell[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
      std::uint32_t ours = 0;
      ASSERT_EQ(DecodeGb18030(cell, 2, &ours), 2) << std::hex << lead << trail;
      std::uint32_t cp936 = qm::text::kCp936.forward[(lead - 0x80) * 256 + trail];
      if (ours == cp936) continue;
      ASSERT_TRUE(IsPrivateUse(cp936) && !IsPrivateUse(ours))
          << std::hex << lead << trail << ": 936 U+" << cp936 << ", ours U+" << ours;
      ++assigned;
    }
  }
  // The euro sign, a pinyin letter, the ideographic description characters,
  // radicals and ideographs of row FE (2000), U+1E3F (2005), the vertical
  // forms and eight ideographs (2022).
  EXPECT_EQ(assigned, 81 + 1 + 18);
}

TEST(Gb18030Table, NamedCharacters) {
  struct Case {
    std::uint32_t code_point;
    std::string bytes;
  } cases[] = {
      {0x00B7, "\xA1\xA4"},           // the middle dot of transliterated names
      {0x20BB7, "\x95\x34\xB2\x35"},  // a character of people's names
      {0x20000, "\x95\x32\x82\x36"},  // the first of the supplementary planes' ideographs
      {0x0080, "\x81\x30\x81\x30"},   // the first four-byte sequence
      {0xFFFF, "\x84\x31\xA4\x39"},   // the last of the BMP
      {0x10000, "\x90\x30\x81\x30"}, {0x10FFFF, "\xE3\x32\x9A\x35"},
      {0x20AC, "\xA2\xE3"},           // the euro sign, not 936's single byte 80
      {0x1E3F, "\xA8\xBC"},           // moved to the cell in 2005
      {0xE7C7, "\x81\x35\xF4\x37"},   // and its old code point to the cell's old place
      {0xFE10, "\xA6\xD9"},           // moved to the cell in 2022
      {0x9FB4, "\xFE\x59"},           // moved to the cell in 2022
      {0xE816, "\xFE\x51"},           // still private use in 2022
      {0x20087, "\x95\x32\x90\x31"},  // so the ideograph is four bytes
      {0xFFFD, "\x84\x31\xA4\x37"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_point);
    unsigned char out[4];
    int n = EncodeGb18030(c.code_point, out);
    EXPECT_EQ(Bytes(out, n), c.bytes);
    std::uint32_t back = 0;
    EXPECT_EQ(DecodeGb18030(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(),
                            &back),
              static_cast<int>(c.bytes.size()));
    EXPECT_EQ(back, c.code_point);
  }
}

}  // namespace

#if !defined(_WIN32)
#include <iconv.h>

namespace {

class Glibc {
 public:
  Glibc(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Glibc() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // The converted bytes, or "!" when the input is not wholly convertible.
  std::string Convert(const std::string& in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char out[16];
    char* ip = const_cast<char*>(in.data());
    char* op = out;
    size_t il = in.size(), ol = sizeof out;
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return "!";
    return std::string(out, sizeof out - ol);
  }

 private:
  iconv_t cd_;
};

std::string Utf32(std::uint32_t u) {
  return {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16), 0};
}

// The 2022 cells and their private-use code points before.
const std::set<std::uint32_t>& MovedPrivateUse() {
  static const std::set<std::uint32_t> s = {0xE78D, 0xE78E, 0xE78F, 0xE790, 0xE791, 0xE792,
                                            0xE793, 0xE794, 0xE795, 0xE796, 0xE81E, 0xE826,
                                            0xE82B, 0xE82C, 0xE832, 0xE843, 0xE854, 0xE864};
  return s;
}

struct RowFe {
  std::uint32_t private_use, ideograph;
  const char* cell;
};
const RowFe kRowFe[] = {{0xE816, 0x20087, "\xFE\x51"}, {0xE817, 0x20089, "\xFE\x52"},
                        {0xE818, 0x200CC, "\xFE\x53"}, {0xE831, 0x215D7, "\xFE\x6C"},
                        {0xE83B, 0x2298F, "\xFE\x76"}, {0xE855, 0x241FE, "\xFE\x91"}};

TEST(Gb18030Reference, EveryCodePointConvertsAsGlibcDoesBothWays) {
  Glibc to_gb("GB18030", "UTF-32LE"), from_gb("UTF-32LE", "GB18030");
  Glibc to_utf8("UTF-8", "UTF-32LE");
  ASSERT_TRUE(to_gb.ok() && from_gb.ok() && to_utf8.ok()) << "glibc lacks GB18030";
  std::set<std::string> moved_slots;
  for (std::uint32_t u = 1; u <= 0x10FFFF; ++u) {
    if (u >= 0xD800 && u <= 0xDFFF) {
      unsigned char none[4];
      ASSERT_EQ(EncodeGb18030(u, none), 0) << std::hex << u;
      continue;
    }
    unsigned char out[4];
    int n = EncodeGb18030(u, out);
    ASSERT_GT(n, 0) << std::hex << u;
    std::string ours = Bytes(out, n);
    std::string glibc = to_gb.Convert(Utf32(u));
    const RowFe* fe = nullptr;
    for (const RowFe& r : kRowFe) {
      if (r.private_use == u || r.ideograph == u) fe = &r;
    }
    if (MovedPrivateUse().count(u)) {
      ASSERT_EQ(glibc, "!") << std::hex << u;
      ASSERT_EQ(n, 4) << std::hex << u;
      ASSERT_EQ(from_gb.Convert(ours), "!") << std::hex << u << " takes a sequence glibc reads";
      moved_slots.insert(ours);
    } else if (fe && fe->private_use == u) {
      ASSERT_EQ(glibc, "!") << std::hex << u;
      ASSERT_EQ(ours, fe->cell) << std::hex << u;
    } else if (fe) {
      ASSERT_EQ(glibc, fe->cell) << std::hex << u;
      ASSERT_EQ(n, 4) << std::hex << u;
      ASSERT_EQ(from_gb.Convert(ours), Utf32(u)) << std::hex << u;
    } else {
      ASSERT_EQ(ours, glibc) << "U+" << std::hex << u;
    }

    // Our UTF-8 both ways, against glibc's UTF-8 of the code point.
    std::string utf8 = to_utf8.Convert(Utf32(u));
    char text[8];
    qm::text::ConvertResult r = qm::text::Gb18030ToUtf8(ours.c_str(), text, sizeof text, false);
    ASSERT_EQ(r.status, qm::text::ConvertStatus::kOk) << std::hex << u;
    ASSERT_EQ(std::string(text, r.length), utf8) << std::hex << u;
    r = qm::text::Utf8ToGb18030(utf8.c_str(), text, sizeof text, false);
    ASSERT_EQ(r.status, qm::text::ConvertStatus::kOk) << std::hex << u;
    ASSERT_EQ(std::string(text, r.length), ours) << std::hex << u;
  }
  EXPECT_EQ(moved_slots.size(), MovedPrivateUse().size());
}

TEST(Gb18030Reference, EverySequenceReadsAsGlibcReadsIt) {
  Glibc from_gb("UTF-32LE", "GB18030");
  ASSERT_TRUE(from_gb.ok()) << "glibc lacks GB18030";
  auto check = [&](const std::string& seq) {
    std::uint32_t u = 0;
    int n = DecodeGb18030(reinterpret_cast<const unsigned char*>(seq.data()), seq.size(), &u);
    std::string glibc = from_gb.Convert(seq);
    std::string ours = n == static_cast<int>(seq.size()) ? Utf32(u) : "!";
    if (ours == glibc) return testing::AssertionSuccess();
    for (const RowFe& r : kRowFe) {
      if (seq == r.cell && u == r.private_use && glibc == Utf32(r.ideograph))
        return testing::AssertionSuccess();
    }
    if (glibc == "!" && n == 4 && MovedPrivateUse().count(u)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "ours " << (n > 0 ? std::to_string(u) : "invalid")
                                       << ", glibc " << (glibc == "!" ? "invalid" : "other");
  };
  for (int b = 0x80; b <= 0xFF; b += 0x7F)
    ASSERT_TRUE(check(std::string(1, static_cast<char>(b)))) << b;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      ASSERT_TRUE(check({static_cast<char>(lead), static_cast<char>(trail)}))
          << std::hex << lead << trail;
    }
  }
  for (int b1 = 0x81; b1 <= 0xFE; ++b1) {
    for (int b2 = 0x30; b2 <= 0x39; ++b2) {
      for (int b3 = 0x81; b3 <= 0xFE; ++b3) {
        for (int b4 = 0x30; b4 <= 0x39; ++b4) {
          std::string seq = {static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3),
                             static_cast<char>(b4)};
          ASSERT_TRUE(check(seq)) << std::hex << b1 << b2 << b3 << b4;
        }
      }
    }
  }
}

}  // namespace
#endif
