// The two ciphers through the library's exports. Cipher texts are stored by
// hosts and exchanged between them, so the expected bytes are constants:
// the native library and the DLL under wine must both give exactly these.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/api.h"
#include "support/testenv.h"

namespace {

using qmtest::Hex;
using qmtest::Unhex;

// Text bytes that look random but hold no zero byte.
std::string TextBytes(std::size_t size, std::uint32_t seed) {
  std::string s = qmtest::PatternBytes(size, seed);
  // Zeros are replaced in place, so the size stays as asked and a text passed as c_str() reaches
  // the library whole.
  for (char& c : s) {
    if (c == '\0') c = '\x01';
  }
  return s;
}

// A host buffer of exactly `room` bytes, followed by guard bytes that no
// call may touch.
class Buffer {
 public:
  static constexpr std::size_t kGuard = 64;
  // Must not be zero: Text() takes the first zero byte as the terminator the call wrote.
  static constexpr char kFill = '\x5A';

  explicit Buffer(std::size_t room) : room_(room), bytes_(room + kGuard, kFill) {}

  char* data() { return &bytes_[0]; }
  // The text written, up to its terminator within the room.
  std::string Text() const {
    // Without a zero byte find gives npos, which fails the check below as well, and substr then
    // returns the whole buffer, guard included.
    std::size_t end = bytes_.find('\0');
    EXPECT_LT(end, room_) << "no terminator within the room";
    return bytes_.substr(0, end);
  }
  // Covers the guard too. A call that wrote only kFill bytes would pass unnoticed.
  bool Untouched() const { return bytes_ == std::string(bytes_.size(), kFill); }
  bool GuardIntact() const {
    return bytes_.compare(room_, kGuard, std::string(kGuard, kFill)) == 0;
  }

 private:
  std::size_t room_;
  std::string bytes_;
};

// The size after filling up the last 8-byte block: 8 stays 8, 9 becomes 16, 0 stays 0.
std::size_t RoundUp8(std::size_t n) { return (n + 7) / 8 * 8; }

// ---- DES string cipher

struct Vector {
  const char* what;
  std::string plain;
  std::string key;
  const char* cipher_hex;
};

// 0x01 0x01 + cipher bytes in the list form; 0xFF + base-255 digits when a
// cipher byte is zero.
const std::vector<Vector>& DesVectors() {
  static const std::vector<Vector> v = {
      {"one block, empty key", "12345678", "", "0101D8CE8B7015132215"},
      {"nine bytes, two blocks", "123456789", "k0", "0101B6A5E5837FF422037A431CF67645C0CE"},
      {"GB2312 text and key", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7", "\xC3\xDC\xD4\xBF",
       "01010F754C43C7C62C1F"},
      {"key of 7 characters", "Hello, world!", "1234567", "0101D824088C7C2DB07E6603E83FC27F5BA0"},
      {"a zero cipher byte inside", "text 8", "key", "FF02064C0619E537A718"},
      {"the first cipher byte zero", "text 365", "key", "FF01014789A0C9A51147"},
      {"two zero cipher bytes in six blocks", "The quick brown fox jumps over the lazy dog", "k5",
       "FF01C34350326A29909CB6E6C5567EF066B75CB9D4363C92D2B4D88CB93AAF36D44754EEED63C73CA9AC96D5"
       "C28CFBA30992"},
  };
  return v;
}

TEST(DesCipher, EncryptWritesTheKnownCipherTextsWithinTheirRoom) {
  for (const Vector& v : DesVectors()) {
    SCOPED_TRACE(v.what);
    // Whole blocks, two more bytes and the terminator: nine plain bytes need 16 + 3 = 19. The
    // digit form is no longer: "text 8" gives 0xFF and nine digits, ten bytes like the list form
    // of one block.
    Buffer out(RoundUp8(v.plain.size()) + 3);
    ASSERT_TRUE(dll::Encrypt(v.plain.c_str(), out.data(), v.key.c_str()));
    EXPECT_EQ(Hex(out.Text()), v.cipher_hex);
    EXPECT_TRUE(out.GuardIntact());
  }
}

TEST(DesCipher, DecryptGivesBackThePlainTextsOfTheKnownCipherTexts) {
  for (const Vector& v : DesVectors()) {
    SCOPED_TRACE(v.what);
    std::string cipher = Unhex(v.cipher_hex);
    // Taking off the two extra bytes leaves the whole blocks: an 18-byte cipher text gives 16,
    // plus the terminator. Text() stops at the first zero, so whatever fills the last block after
    // the plain text is not compared.
    Buffer out(RoundUp8(cipher.size() - 2) + 1);
    ASSERT_TRUE(dll::Decrypt(cipher.c_str(), out.data(), v.key.c_str()));
    EXPECT_EQ(out.Text(), v.plain);
    EXPECT_TRUE(out.GuardIntact());
  }
}

TEST(DesCipher, EveryTextUpTo1016BytesComesBackUnderEveryKeyEncryptTakes) {
  // At most seven characters each, because Encrypt refuses eight. The last two keys have bytes
  // with the top bit set.
  std::vector<std::string> keys = {"", "k", "1234567", "\xC3\xDC\xD4\xBF", "\xFF\xFE\x80\x7F"};
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    keys.push_back(TextBytes(seed % 8, seed));  // 0 to 7 random bytes
  }
  int digit_forms = 0;
  int cases = 0;
  // The lengths sit on and around block edges; 1016, or 127 blocks, is the longest text Encrypt
  // takes.
  for (std::size_t length : {1u, 7u, 8u, 9u, 63u, 64u, 255u, 256u, 500u, 1015u, 1016u}) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      SCOPED_TRACE("length " + std::to_string(length) + ", key " + Hex(keys[k]));
      // There are 25 keys, fewer than 100, so no two cases share a seed: length 7 uses 700 to 724,
      // length 8 uses 800 to 824.
      std::string plain = TextBytes(length, static_cast<std::uint32_t>(length * 100 + k));
      Buffer cipher(RoundUp8(length) + 3);
      ASSERT_TRUE(dll::Encrypt(plain.c_str(), cipher.data(), keys[k].c_str()));
      ASSERT_TRUE(cipher.GuardIntact());
      std::string text = cipher.Text();
      // Text() ends at the first zero byte, so the full length also shows that no zero got into
      // the cipher text, which hosts pass on as a C string.
      ASSERT_EQ(text.size(), RoundUp8(length) + 2);
      if (static_cast<unsigned char>(text[0]) == 0xFF) ++digit_forms;

      Buffer back(RoundUp8(length) + 1);
      ASSERT_TRUE(dll::Decrypt(text.c_str(), back.data(), keys[k].c_str()));
      ASSERT_EQ(back.Text(), plain);
      ASSERT_TRUE(back.GuardIntact());
      ++cases;
    }
  }
  // Most long cipher texts hold a zero byte somewhere: both forms were met.
  EXPECT_GT(digit_forms, 0);
  // If all cases took the digit form, the list form would have gone untested.
  EXPECT_LT(digit_forms, cases);
}

// What Encrypt does with what it cannot or need not encrypt.
TEST(DesCipher, EncryptRefusals) {
  std::string longest(1016, 'x');
  std::string too_long(1017, 'x');
  struct Case {
    const char* what;
    const char* plain;
    const char* key;
    bool result;
    enum { kUntouched, kEmpty, kWritten } output;
  } cases[] = {
      {"missing text", nullptr, "k", false, Case::kEmpty},
      {"missing key", "abc", nullptr, false, Case::kEmpty},
      {"key of 8 characters", "abc", "12345678", false, Case::kUntouched},
      {"key of 9 characters", "abc", "123456789", false, Case::kUntouched},
      {"empty text", "", "k", true, Case::kEmpty},
      {"text of 1017 bytes", too_long.c_str(), "k", false, Case::kUntouched},
      {"text of 1016 bytes", longest.c_str(), "k", true, Case::kWritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer out(1016 + 3);
    EXPECT_EQ(dll::Encrypt(c.plain, out.data(), c.key), c.result);
    switch (c.output) {
      case Case::kUntouched:
        EXPECT_TRUE(out.Untouched());
        break;
      case Case::kEmpty:
        EXPECT_EQ(out.data()[0], '\0');
        break;
      case Case::kWritten:
        EXPECT_EQ(out.Text().size(), 1016u + 2);
        break;
    }
    EXPECT_TRUE(out.GuardIntact());
  }
}

TEST(DesCipher, DecryptRefusals) {
  std::string valid = Unhex("0101D8CE8B7015132215");
  std::string too_many = "\x01\x01" + std::string(1024, 'x');
  struct Case {
    const char* what;
    const char* cipher;
    const char* key;
    bool result;
    bool empty_output;  // else untouched
  } cases[] = {
      {"missing cipher text", nullptr, "k", true, true},
      {"empty cipher text", "", "k", true, true},
      {"missing key", valid.c_str(), nullptr, false, false},
      {"two bytes", "\x01\x01", "k", false, false},
      {"three bytes",
       "\x01\x01"
       "A",
       "k", false, false},
      {"cipher bytes would start past the end",
       "\x09\x01"
       "ABCDEF",
       "k", false, false},
      {"no cipher bytes after the lists",
       "\x03\x01"
       "AB",
       "k", false, false},
      {"digit form too large for its bytes", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "k", false,
       false},
      {"digit form of no whole block", "\xFF\x01\x01\x01\x01\x01", "k", false, false},
      {"1024 cipher bytes", too_many.c_str(), "k", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer out(1024 + 1);
    EXPECT_EQ(dll::Decrypt(c.cipher, out.data(), c.key), c.result);
    if (c.empty_output) {
      EXPECT_EQ(out.data()[0], '\0');
    } else {
      EXPECT_TRUE(out.Untouched());
    }
    EXPECT_TRUE(out.GuardIntact());
  }
}

TEST(DesCipher, KeysThatDifferOnlyInTheTopBitOfACharacterAreTheSameKey) {
  Buffer a(19), b(19);
  ASSERT_TRUE(dll::Encrypt("abcdefgh", a.data(), "abc"));
  ASSERT_TRUE(dll::Encrypt("abcdefgh", b.data(),
                           "\xE1"
                           "bc"));
  EXPECT_EQ(Hex(a.Text()), "0101B271D2383414046A");
  EXPECT_EQ(Hex(b.Text()), "0101B271D2383414046A");
}

TEST(DesCipher, DecryptUsesTheFirstEightBytesOfALongerKey) {
  std::string cipher = Unhex("0101D8CE8B7015132215");
  // Encrypt refuses keys of eight characters, so no cipher text exists for these; the test
  // compares what Decrypt makes of one block under each key. 'h' and 'i' differ only in the lowest
  // bit of the eighth byte, which must count.
  Buffer eight(9), longer(9), other(9);
  ASSERT_TRUE(dll::Decrypt(cipher.c_str(), eight.data(), "abcdefgh"));
  ASSERT_TRUE(dll::Decrypt(cipher.c_str(), longer.data(), "abcdefghXYZ"));
  ASSERT_TRUE(dll::Decrypt(cipher.c_str(), other.data(), "abcdefgi"));
  // Raw bytes rather than Text(): a block deciphered under another key may hold a zero anywhere.
  std::string e(eight.data(), 8), l(longer.data(), 8), o(other.data(), 8);
  EXPECT_EQ(l, e);
  EXPECT_NE(o, e);
}

// Cipher texts from writers that list the 0xFF and 0xFE cipher bytes
// (list A, list B) in place of carrying them.
TEST(DesCipher, DecryptRestoresListedBytes) {
  // Plain text and key are picked for their cipher text, which has 0xFF and 0xFE bytes where the
  // test needs them; the assertions below stop the test if that changes.
  const std::string plain = "The quick brown fox jumps over the lazy dog 8";
  Buffer out(48 + 3);
  ASSERT_TRUE(dll::Encrypt(plain.c_str(), out.data(), "fox"));
  std::string cipher = out.Text().substr(2);
  ASSERT_EQ(cipher.size(), 48u);
  ASSERT_EQ(cipher[41], '\xFF');
  ASSERT_EQ(cipher[42], '\xFF');
  ASSERT_EQ(cipher[47], '\xFE');
  // The 'x' bytes are placeholders that Decrypt must overwrite from the lists. Positions count
  // from one: 0x2A (42) in list A puts 0xFF back at cipher[41], and 0x30 (48) in list B puts 0xFE
  // back at cipher[47]. The entry 0xC8 (200) must be ignored, as there are only 48 cipher bytes.
  cipher[41] = cipher[42] = cipher[47] = 'x';
  // List A: 42, 43; list B: 48 and 200, which lies past the cipher bytes.
  std::string listed = std::string("\x03\x03", 2) + "\x2A\x2B" + "\x30\xC8" + cipher;
  Buffer back(48 + 1);
  ASSERT_TRUE(dll::Decrypt(listed.c_str(), back.data(), "fox"));
  EXPECT_EQ(back.Text(), plain);
}

TEST(DesCipher, DecryptCompletesAShortLastBlockWithinItsRoom) {
  struct Case {
    std::size_t cipher_bytes;
    // 11 cipher bytes become 16, plus one is 17; 1023 become 1024, plus one is 1025.
    std::size_t room;  // rounded up, plus the terminator
  } cases[] = {{11, 17}, {1023, 1025}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cipher_bytes) + " cipher bytes");
    std::string cipher = "\x01\x01" + TextBytes(c.cipher_bytes, 3);
    Buffer out(c.room);
    ASSERT_TRUE(dll::Decrypt(cipher.c_str(), out.data(), "k"));
    // The buffer starts out as kFill, so a zero here was written by the call. The deciphered bytes
    // are arbitrary and are not checked.
    EXPECT_EQ(out.data()[c.room - 1], '\0');
    EXPECT_TRUE(out.GuardIntact());
  }
}

// ---- Text stream cipher

std::string Take(const char* result) {
  // A null result is reported here and then replaced by a marker, since building a std::string
  // from null is undefined; the caller's comparison fails as well.
  EXPECT_NE(result, nullptr);
  return result ? std::string(result) : std::string("<null>");
}

TEST(StreamCipher, KnownHexTexts) {
  struct Case {
    const char* what;
    std::string plain;
    std::string key;
    const char* hex;
  } cases[] = {
      {"ASCII", "Hello", "key", "416527744D"},
      {"one byte", "a", "k", "74"},
      {"GB2312 text and key", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7", "\xC3\xDC\xD4\xBF",
       "EEA985D9F7C7A4B1"},
      {"bytes 0x0A 0xFF", "\x03\xFF", "key", "0AFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each byte is XORed with a keystream value, which for "key" starts 0x09, 0x00, 0x4B: 'H' 0x48
    // becomes 0x41, 'e' stays 0x65, 'l' 0x6C becomes 0x27.
    EXPECT_EQ(Take(dll::tenpt_1106(c.plain.c_str(), c.key.c_str())), c.hex);
    EXPECT_EQ(Take(dll::tdypt_1106(c.hex, c.key.c_str())), c.plain);
  }
}

TEST(StreamCipher, Tjm2DecryptsTextsOfTheStateOf169) {
  // The sixth byte shows the larger state: 0xB9 against ',' (0x2C) is a keystream value of 0x95,
  // or 149, which a state of 100 cannot give.
  EXPECT_EQ(Take(dll::tjm2_1106("4238047576B93F96BC4D0A", "key")), "Hello, 169!");
  // The same plain text ciphered with the state of 100 reads differently.
  EXPECT_EQ(Take(dll::tdypt_1106("416527744D6F042C6C3672", "key")), "Hello, 169!");
  EXPECT_NE(Take(dll::tjm2_1106("416527744D6F042C6C3672", "key")), "Hello, 169!");
}

TEST(StreamCipher, TextsOfEveryLengthComeBackAsTwiceAsManyUpperCaseHexDigits) {
  // 99, 100 and 101 lie around the state's size, and 1000 goes through it many times.
  for (std::size_t length : {1u, 2u, 99u, 100u, 101u, 1000u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::string plain = TextBytes(length, static_cast<std::uint32_t>(length));
    std::string hex = Take(dll::tenpt_1106(plain.c_str(), "some key"));
    ASSERT_EQ(hex.size(), 2 * length);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The keystream stays below 100: the top bit of every byte is kept.
    std::string cipher = Unhex(hex);
    for (std::size_t i = 0; i < length; ++i) {
      // Values below 100 (0x64) never set bit 0x80, so the XOR leaves it as it was.
      ASSERT_EQ(cipher[i] & 0x80, plain[i] & 0x80) << "byte " << i;
    }
    EXPECT_EQ(Take(dll::tdypt_1106(hex.c_str(), "some key")), plain);
  }
}

TEST(StreamCipher, AKeyLongerThanTheStateActsLikeItsFirstHundredBytes) {
  std::string key;
  // Characters from 33 to 126, so no zero byte cuts the key short.
  for (int i = 0; i < 150; ++i) key += static_cast<char>((i * 7 + 33) % 94 + 33);
  EXPECT_EQ(Take(dll::tenpt_1106("long key", key.c_str())), "264B2948134A2D42");
  EXPECT_EQ(Take(dll::tenpt_1106("long key", key.substr(0, 100).c_str())), "264B2948134A2D42");
  // Only the eighth byte differs, 0x75 for 0x42, which shows that the hundredth key byte still
  // counts.
  EXPECT_EQ(Take(dll::tenpt_1106("long key", key.substr(0, 99).c_str())), "264B2948134A2D75");
}

TEST(StreamCipher, AnEmptyKeyGivesACopyOfTheInput) {
  const char* plain = "plain \xC4\xE3";
  const char* result = dll::tenpt_1106(plain, "");
  // With an empty key the result is the plain bytes themselves, not hex digits.
  EXPECT_EQ(Take(result), plain);
  EXPECT_NE(result, plain);
  EXPECT_EQ(Take(dll::tdypt_1106("0AFF", "")), "0AFF");
  EXPECT_EQ(Take(dll::tjm2_1106("0AFF", "")), "0AFF");
  // The copy comes before the hex is checked; the length, before the copy.
  EXPECT_EQ(Take(dll::tdypt_1106("zz", "")), "zz");
  // An odd length gives an empty text even under an empty key.
  EXPECT_EQ(Take(dll::tdypt_1106("0AF", "")), "");
}

TEST(StreamCipher, MissingEmptyOrInvalidInputGivesAnEmptyText) {
  using Fn = char*(QM_CALL*)(const char*, const char*);
  struct Case {
    const char* what;
    Fn fn;
    const char* text;
    const char* key;
  } cases[] = {
      {"tenpt: missing text", qmtest::LoadedApi().tenpt_1106, nullptr, "k"},
      {"tenpt: empty text", qmtest::LoadedApi().tenpt_1106, "", "k"},
      {"tenpt: missing key", qmtest::LoadedApi().tenpt_1106, "abc", nullptr},
      {"tdypt: missing text", qmtest::LoadedApi().tdypt_1106, nullptr, "k"},
      {"tdypt: empty text", qmtest::LoadedApi().tdypt_1106, "", "k"},
      {"tdypt: missing key", qmtest::LoadedApi().tdypt_1106, "0AFF", nullptr},
      {"tdypt: odd length", qmtest::LoadedApi().tdypt_1106, "0AF", "k"},
      {"tdypt: lower-case digit", qmtest::LoadedApi().tdypt_1106, "0aFF", "k"},
      {"tdypt: letter past F", qmtest::LoadedApi().tdypt_1106, "0G", "k"},
      {"tdypt: space", qmtest::LoadedApi().tdypt_1106, "0A F", "k"},
      {"tdypt: prefix", qmtest::LoadedApi().tdypt_1106, "0x0A", "k"},
      {"tdypt: byte above 0x7F", qmtest::LoadedApi().tdypt_1106, "0\xC1", "k"},
      {"tjm2: missing key", qmtest::LoadedApi().tjm2_1106, "0AFF", nullptr},
      {"tjm2: odd length", qmtest::LoadedApi().tjm2_1106, "0AF", "k"},
      {"tjm2: lower-case digit", qmtest::LoadedApi().tjm2_1106, "0aff", "k"},
  };
  for (const Case& c : cases) {
    // A function the loaded library lacks stops the test here instead of crashing in the call
    // below.
    ASSERT_NE(c.fn, nullptr);
    // Take also fails on null, so bad input must yield a real, empty string.
    EXPECT_EQ(Take(c.fn(c.text, c.key)), "") << c.what;
  }
}

TEST(StreamCipher, ADecipheredZeroByteEndsTheText) {
  // Against the keystream 0x09, 0x00, 0x4B these bytes decipher to 'A', zero and 'B'.
  char* result = dll::tdypt_1106("480009", "key");
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result, "A");
  EXPECT_EQ(result[2], 'B');  // the bytes after it are there all the same
  EXPECT_EQ(result[3], '\0');
}

TEST(StreamCipher, EachResultIsItsOwnAndStaysValid) {
  char* first = dll::tenpt_1106("Hello", "key");
  char* second = dll::tenpt_1106("Hello", "key");
  char* empty1 = dll::tdypt_1106("", "key");
  char* empty2 = dll::tdypt_1106("", "key");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(empty1, nullptr);
  EXPECT_NE(first, second);
  // Empty results need storage of their own too, not one shared empty string.
  EXPECT_NE(empty1, empty2);
  // Enough later calls to overwrite the first results if they lay in a static buffer or a small
  // ring of them.
  for (int i = 0; i < 100; ++i) dll::tenpt_1106("other text", "other key");
  EXPECT_STREQ(first, "416527744D");
  EXPECT_STREQ(second, "416527744D");
}

}  // namespace
