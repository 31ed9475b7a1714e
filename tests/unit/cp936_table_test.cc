// The built-in tables of code page 936 against glibc's CP936, an
// independent rendering of the same code page. They agree on every
// character glibc has; beyond it the tables hold only what Windows adds: the
// private-use code points of the cells GBK leaves undefined, and the 413
// best-fit mappings of units the code page does not hold. (The Windows build
// checks every entry against the system's conversions.)
#include "text/cp936.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <iconv.h>

#include <cstdint>
#include <cstdio>

namespace {

using qm::text::kCp936;

class Glibc {
 public:
  Glibc(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Glibc() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // The converted bytes, or -1 when `in` is not wholly convertible.
  int Convert(const unsigned char* in, size_t n, unsigned char* out, size_t room) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* ip = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    char* op = reinterpret_cast<char*>(out);
    size_t il = n, ol = room;
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return -1;
    return static_cast<int>(room - ol);
  }

 private:
  iconv_t cd_;
};

bool IsPrivateUse(unsigned u) { return u >= 0xE000 && u <= 0xF8FF; }

TEST(Cp936Table, EveryCellGlibcHasGivesGlibcsUnitAndTheOthersPrivateUse) {
  Glibc glibc("UTF-16LE", "CP936");
  ASSERT_TRUE(glibc.ok()) << "glibc has no CP936 conversion";
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 0; trail <= 0xFF; ++trail) {
      unsigned ours = kCp936.forward[(lead - 0x80) * 256 + trail];
      bool cell = lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE && trail != 0x7F;
      if (!cell) {
        ASSERT_EQ(ours, 0u) << std::hex << lead << " " << trail << " is no cell";
        continue;
      }
      unsigned char in[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
      unsigned char out[8];
      if (glibc.Convert(in, 2, out, sizeof out) == 2) {
        ASSERT_EQ(ours, static_cast<unsigned>(out[0] | out[1] << 8))
            << std::hex << lead << " " << trail;
      } else {
        ASSERT_TRUE(IsPrivateUse(ours)) << std::hex << lead << " " << trail << " -> " << ours;
      }
    }
  }
}

TEST(Cp936Table, BeyondGlibcTheUnitsGoBackToTheirCellsOrToTheirBestFit) {
  Glibc glibc("CP936", "UTF-16LE");
  ASSERT_TRUE(glibc.ok()) << "glibc has no CP936 conversion";
  int best_fit = 0;
  for (unsigned u = 1; u <= 0xFFFF; ++u) {
    unsigned ours = kCp936.reverse[u];
    if (u >= 0xD800 && u < 0xE000) {  // a lone surrogate is no character
      ASSERT_EQ(ours, static_cast<unsigned>('?')) << std::hex << u;
      continue;
    }
    unsigned char in[2] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8)};
    unsigned char out[8];
    int n = glibc.Convert(in, 2, out, sizeof out);
    if (n == 1 || n == 2) {
      ASSERT_EQ(ours, n == 1 ? out[0] : static_cast<unsigned>(out[0] << 8 | out[1]))
          << std::hex << u;
    } else if (ours > 0xFF && kCp936.forward[((ours >> 8) - 0x80) * 256 + (ours & 0xFF)] == u) {
      ASSERT_TRUE(IsPrivateUse(u)) << std::hex << u << " reaches its own cell beyond glibc";
    } else if (ours != '?') {
      ++best_fit;
    }
  }
  EXPECT_EQ(best_fit, 413);
  EXPECT_EQ(kCp936.reverse[0x00B2], '2');
}

}  // namespace
#endif
