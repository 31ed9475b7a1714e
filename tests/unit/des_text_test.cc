// The text forms that carry DES cipher bytes: the list form, and the digit
// form for cipher bytes that hold a zero byte.
#include "crypto/des_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/hex.h"

namespace {

using qmtest::Hex;

using qm::des::kMaxCipherBytes;
using qm::des::ReadTextForm;
using qm::des::WriteTextForm;
using Bytes = std::vector<std::uint8_t>;

// The form as written, and what reading it back gives.
std::string Written(const Bytes& cipher) {
  std::string out(cipher.size() + 3, '\x55');
  std::size_t length = WriteTextForm(cipher.data(), cipher.size(), &out[0]);
  EXPECT_EQ(length, cipher.size() + 2);
  EXPECT_EQ(out[length], '\0');
  EXPECT_EQ(std::strlen(out.c_str()), length) << "a zero byte inside the form";
  return out.substr(0, length);
}

Bytes Read(const std::string& text) {
  Bytes cipher(kMaxCipherBytes + 1, 0);
  std::size_t n = ReadTextForm(text.c_str(), text.size(), cipher.data());
  cipher.resize(n);
  return cipher;
}

TEST(DesTextForm, CipherBytesWithoutAZeroByteGoInTheListFormWithEmptyLists) {
  Bytes cipher = {0x10, 0xFF, 0xFE, 0x01, 0x80, 0x7F, 0x20, 0x30};
  EXPECT_EQ(Hex(Written(cipher)), "010110FFFE01807F2030");
  EXPECT_EQ(Read(Written(cipher)), cipher);
}

// Fixtures small enough to check by hand: the number 1, and 256 = 1 * 255 + 1.
TEST(DesTextForm, CipherBytesWithAZeroByteGoInBase255Digits) {
  struct Case {
    Bytes cipher;
    const char* form;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 1}, "FF010101010101010102"},
      {{0, 0, 0, 0, 0, 0, 1, 0}, "FF010101010101010202"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "FF010101010101010101"},
      // 2^64 - 2^8 needs the ninth digit.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, "FF02091D3947391D0801"},
  };
  for (const Case& c : cases) {
    std::string form = Written(c.cipher);
    EXPECT_EQ(Hex(form), c.form);
    EXPECT_EQ(Read(form), c.cipher);
  }
}

TEST(DesTextForm, EveryPatternOfZeroBytesComesBackWhole) {
  std::mt19937 random(7);
  std::vector<Bytes> cases;
  for (std::size_t n : {8u, 16u, 248u, 256u, 504u, 1008u, 1016u}) {
    cases.push_back(Bytes(n, 0));  // all zero
    Bytes top(n, 0xFF);            // the largest number with a zero byte
    top[n - 1] = 0;
    cases.push_back(top);
    Bytes first(n, 0xA5);  // zero first: the list form had nothing
    first[0] = 0;
    cases.push_back(first);
    for (int trial = 0; trial < 5; ++trial) {  // random, with a zero somewhere
      Bytes r(n);
      for (auto& b : r) b = static_cast<std::uint8_t>(random());
      r[random() % n] = 0;
      cases.push_back(r);
    }
  }
  for (const Bytes& cipher : cases) {
    SCOPED_TRACE("n = " + std::to_string(cipher.size()));
    std::string form = Written(cipher);
    EXPECT_EQ(static_cast<unsigned char>(form[0]), qm::des::kDigitFormMark);
    EXPECT_EQ(Read(form), cipher);
  }
}

// The digit form against the plainest rendering of its definition: the
// number divided by 255 one digit at a time, and rebuilt by multiplying by
// 255 one digit at a time, over every length Encrypt writes.
std::string ReferenceDigitForm(Bytes number) {
  std::string digits(number.size() + 1, '\0');
  for (std::size_t d = digits.size(); d-- > 0;) {
    unsigned rest = 0;
    for (auto& b : number) {
      unsigned cur = rest << 8 | b;
      b = static_cast<std::uint8_t>(cur / 255);
      rest = cur % 255;
    }
    digits[d] = static_cast<char>(rest + 1);
  }
  EXPECT_EQ(number, Bytes(number.size(), 0)) << "the number needs more digits";
  return "\xFF" + digits;
}

Bytes ReferenceNumber(const std::string& form) {
  Bytes number(form.size() - 2, 0);
  for (std::size_t i = 1; i < form.size(); ++i) {
    unsigned carry = static_cast<unsigned char>(form[i]) - 1u;
    for (std::size_t k = number.size(); k-- > 0;) {
      unsigned cur = number[k] * 255u + carry;
      number[k] = static_cast<std::uint8_t>(cur);
      carry = cur >> 8;
    }
  }
  return number;
}

TEST(DesTextForm, DigitFormMatchesTheOneDigitAtATimeDefinition) {
  std::mt19937 random(255);
  for (std::size_t n = 8; n <= qm::des::kMaxPlainText; n += 8) {
    SCOPED_TRACE("n = " + std::to_string(n));
    Bytes cipher(n);
    for (auto& b : cipher) b = static_cast<std::uint8_t>(random());
    cipher[random() % n] = 0;
    // Every few lengths, a number with long runs of 0x00 and 0xFF, and a
    // small one: its top two thirds zero.
    if (n % 64 == 0) {
      std::fill(cipher.begin(), cipher.begin() + static_cast<long>(n / 2), 0xFF);
      std::fill(cipher.begin() + static_cast<long>(n / 2), cipher.end(), 0);
    } else if (n % 64 == 24) {
      std::fill(cipher.begin(), cipher.begin() + static_cast<long>(2 * n / 3), 0);
    }
    std::string expected = ReferenceDigitForm(cipher);
    ASSERT_EQ(Hex(Written(cipher)), Hex(expected));
    ASSERT_EQ(Read(expected), cipher);
    ASSERT_EQ(ReferenceNumber(expected), cipher);
  }
}

TEST(DesTextForm, TheReaderRefusesADigitFormJustAboveTheLargestNumber) {
  // 256^n - 1 fits n bytes; one more does not.
  for (std::size_t n : {8u, 504u, 1016u}) {
    std::string largest = ReferenceDigitForm(Bytes(n, 0xFF));
    ASSERT_EQ(Read(largest), Bytes(n, 0xFF));
    std::string above = largest;
    std::size_t i = above.size() - 1;  // add one, carrying across digits of 254 (bytes 0xFF)
    while (static_cast<unsigned char>(above[i]) == 0xFF) above[i--] = '\x01';
    above[i] = static_cast<char>(above[i] + 1);
    EXPECT_TRUE(Read(above).empty()) << "n = " << n;
  }
}

// The reader of the list form: lists restore 0xFF (A) and 0xFE (B) bytes.
TEST(DesTextForm, ListsRestoreTheirBytesAtOneBasedPositions) {
  struct Case {
    std::string text;
    std::string cipher;  // expected, empty when refused
  } cases[] = {
      {"\x01\x01"
       "ABCDEFGH",
       "ABCDEFGH"},
      {"\x02\x01\x01"
       "ABCDEFGH",
       "\xFF"
       "BCDEFGH"},
      {"\x01\x02\x08"
       "ABCDEFGH",
       "ABCDEFG\xFE"},
      {"\x03\x02\x02\x04\x03"
       "ABCDEFGH",
       "A\xFF"
       "\xFE\xFF"
       "EFGH"},
      // A later list B entry wins over list A at the same position.
      {"\x02\x02\x05\x05"
       "ABCDEFGH",
       "ABCD\xFE"
       "FGH"},
      // Positions past the cipher bytes are ignored.
      {"\x02\x02\x09\xF0"
       "ABCDEFGH",
       "ABCDEFGH"},
      // Cipher bytes need not fill a block.
      {"\x01\x01"
       "ABC",
       "ABC"},
      // The cipher bytes would start at the end, or past it.
      {"\x03\x01"
       "AB",
       ""},
      {"\x09\x01"
       "ABCDEF",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text " + Hex(c.text));
    Bytes expected(c.cipher.begin(), c.cipher.end());
    EXPECT_EQ(Read(c.text), expected);
  }
}

TEST(DesTextForm, TheReaderRefusesMoreCipherBytesThanItsBlocksHold) {
  std::string at_limit = "\x01\x01" + std::string(kMaxCipherBytes, 'x');
  EXPECT_EQ(Read(at_limit).size(), kMaxCipherBytes);
  EXPECT_TRUE(Read(at_limit + "x").empty());
}

TEST(DesTextForm, TheReaderRefusesDigitFormsThatEncryptCannotHaveWritten) {
  std::string one = Written({0, 0, 0, 0, 0, 0, 0, 1});
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"too short for a block", "\xFF\x01\x01\x01\x01"},
      {"not whole blocks", one + "\x01"},
      {"one digit missing", one.substr(0, one.size() - 1)},
      {"the number exceeds 8 bytes", std::string("\xFF") + std::string(9, '\xFF')},
      {"more than 127 blocks", std::string("\xFF") + std::string(1025, '\x01')},
  };
  for (const Case& c : cases) EXPECT_TRUE(Read(c.text).empty()) << c.why;
}

}  // namespace
