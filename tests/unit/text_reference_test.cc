// The reference values of the conversion tests, derived from glibc's CP936
// tables without the library: every character of the GB2312 rows in the
// three-byte UTF-8 form that the library writes.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/text_digest.h"

#if !defined(_WIN32)
#include <iconv.h>

namespace {

TEST(TextReference, DigestOfTheGb2312RowsMatchesGlibc) {
  iconv_t cd = iconv_open("UTF-16LE", "CP936");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "glibc has no CP936 conversion";
  qmtest::TextDigest digest;
  for (int lead = 0xA1; lead <= 0xF7; ++lead) {
    for (int trail = 0xA1; trail <= 0xFE; ++trail) {
      char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      unsigned char out[8];
      char* ip = in;
      char* op = reinterpret_cast<char*>(out);
      size_t il = 2, ol = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || sizeof out - ol != 2)
        continue;
      unsigned unit = out[0] | out[1] << 8;
      std::string utf8 = {static_cast<char>(0xE0 | unit >> 12),
                          static_cast<char>(0x80 | (unit >> 6 & 0x3F)),
                          static_cast<char>(0x80 | (unit & 0x3F))};
      digest.Add(std::string(in, 2), utf8);
    }
  }
  iconv_close(cd);
  std::printf("characters %d digest 0x%016llXULL\n", digest.count(),
              static_cast<unsigned long long>(digest.value()));
  EXPECT_EQ(digest.count(), qmtest::kGb2312RowsCharacters);
  EXPECT_EQ(digest.value(), qmtest::kGb2312RowsDigest);
}

}  // namespace
#endif
