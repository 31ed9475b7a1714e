// The keystream of the text stream cipher: with a state of 256 it must be
// RC4, which has published answers; with the library's sizes it keeps to
// the state.
#include "crypto/stream_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/hex.h"

namespace {

using qm::stream::Keystream;

std::string CipherHex(int state_size, const std::string& key, const std::string& data) {
  Keystream keystream(state_size, reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : data) {
    unsigned b = c ^ keystream.Next();
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

TEST(Keystream, WithAStateOf256ItIsRc4) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"},
  };
  for (const Case& c : cases) EXPECT_EQ(CipherHex(256, c.key, c.plain), c.cipher) << c.key;
}

TEST(Keystream, EveryByteLiesWithinTheState) {
  for (int n : {qm::stream::kStateSize, qm::stream::kOtherStateSize}) {
    const std::uint8_t key[] = {0xFF, 0x01, 0x80};
    Keystream keystream(n, key, sizeof key);
    int highest = 0;
    for (int i = 0; i < 20000; ++i) highest = std::max<int>(highest, keystream.Next());
    EXPECT_EQ(highest, n - 1) << "state size " << n;
  }
}

}  // namespace

namespace {

// The cipher as its definition reads, every sum reduced by %.
std::vector<std::uint8_t> ReferenceKeystream(int n, const std::vector<std::uint8_t>& key,
                                             std::size_t count) {
  std::vector<int> s(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) s[i] = i;
  for (int i = 0, j = 0; i < n; ++i) {
    j = (j + key[static_cast<std::size_t>(i) % key.size()] + s[i]) % n;
    std::swap(s[i], s[j]);
  }
  std::vector<std::uint8_t> out;
  for (int i = 0, j = 0; out.size() < count;) {
    i = (i + 1) % n;
    j = (j + s[i]) % n;
    std::swap(s[i], s[j]);
    out.push_back(static_cast<std::uint8_t>(s[(s[i] + s[j]) % n]));
  }
  return out;
}

// Next, and Apply (the exports' path) in two calls that continue one
// stream, against the definition: state sizes, keys shorter and longer than
// the state, key bytes above the state size.
TEST(Keystream, NextAndApplyFollowTheDefinition) {
  std::mt19937 random(11);
  for (int n : {1, 2, 7, qm::stream::kStateSize, qm::stream::kOtherStateSize, 256}) {
    for (std::size_t key_length : {1u, 5u, 100u, 300u}) {
      std::vector<std::uint8_t> key(key_length);
      for (auto& b : key) b = static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> data(700);
      for (auto& b : data) b = static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> expected = ReferenceKeystream(n, key, data.size());
      Keystream by_byte(n, key.data(), key.size());
      Keystream applied(n, key.data(), key.size());
      std::vector<std::uint8_t> out(data.size());
      applied.Apply(data.data(), out.data(), 300);
      applied.Apply(data.data() + 300, out.data() + 300, data.size() - 300);
      for (std::size_t t = 0; t < data.size(); ++t) {
        ASSERT_EQ(by_byte.Next(), expected[t])
            << "n " << n << " key " << key_length << " byte " << t;
        ASSERT_EQ(out[t], data[t] ^ expected[t])
            << "n " << n << " key " << key_length << " byte " << t;
      }
    }
  }
}

}  // namespace

namespace {

std::string Ciphered(int n, const std::string& key, const std::string& data) {
  std::vector<std::uint8_t> k(key.begin(), key.end());
  std::vector<std::uint8_t> stream = ReferenceKeystream(n, k, data.size());
  std::string out = data;
  for (std::size_t t = 0; t < out.size(); ++t) out[t] = static_cast<char>(out[t] ^ stream[t]);
  return out;
}

std::string Taken(char* result) {
  std::string s(result);
  delete[] result;
  return s;
}

// The hex text of every length, short and long (the long ones go several
// characters a step), both ways.
TEST(StreamCipherHex, TextsOfEveryLengthGoToHexAndBack) {
  std::mt19937 random(3);
  const std::string key = "k\xE9y";
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 70; ++n) lengths.push_back(n);
  lengths.push_back(1016);
  for (std::size_t n : lengths) {
    std::string plain(n, '\0');
    for (char& c : plain) c = static_cast<char>(1 + random() % 255);
    std::string hex = qmtest::Hex(Ciphered(qm::stream::kStateSize, key, plain));
    ASSERT_EQ(Taken(qm::stream::EncipherToHex(plain.c_str(), key.c_str())), hex) << n;
    // A deciphered zero byte ends the text, so compare up to the first one.
    for (int state : {qm::stream::kStateSize, qm::stream::kOtherStateSize}) {
      std::string expected = Ciphered(state, key, Ciphered(qm::stream::kStateSize, key, plain));
      expected = expected.substr(0, expected.find('\0'));
      ASSERT_EQ(Taken(qm::stream::DecipherHex(hex.c_str(), key.c_str(), state)), expected)
          << n << " bytes, state " << state;
    }
  }
}

TEST(StreamCipherHex, ACharacterOtherThanZeroToNineAndAToFAnywhereGivesAnEmptyText) {
  std::string good = qmtest::Hex(std::string(60, '\x5A')) + "0123456789ABCDEF";
  ASSERT_FALSE(Taken(qm::stream::DecipherHex(good.c_str(), "key", qm::stream::kStateSize)).empty());
  const char bad[] = {'a', 'f', 'G', 'g', '/', ':', '@', '`', ' ', '\x80', '\xB0', '\xC1', '\xFF'};
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (char c : bad) {
      std::string text = good;
      text[at] = c;
      ASSERT_EQ(Taken(qm::stream::DecipherHex(text.c_str(), "key", qm::stream::kStateSize)), "")
          << "character " << static_cast<int>(static_cast<unsigned char>(c)) << " at " << at;
    }
  }
}

}  // namespace
