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

// Apply (the exports' path) against Next, byte for byte, across the state
// sizes, keys of several lengths and calls that continue one stream.
TEST(Keystream, ApplyGivesTheBytesOfNext) {
  std::mt19937 random(11);
  for (int n : {1, 2, 7, qm::stream::kStateSize, qm::stream::kOtherStateSize, 256}) {
    for (std::size_t key_length : {1u, 5u, 100u, 300u}) {
      std::vector<std::uint8_t> key(key_length);
      for (auto& b : key) b = static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> data(700);
      for (auto& b : data) b = static_cast<std::uint8_t>(random());
      Keystream by_byte(n, key.data(), key.size());
      Keystream applied(n, key.data(), key.size());
      std::vector<std::uint8_t> out(data.size());
      applied.Apply(data.data(), out.data(), 300);
      applied.Apply(data.data() + 300, out.data() + 300, data.size() - 300);
      for (std::size_t t = 0; t < data.size(); ++t) {
        ASSERT_EQ(out[t], data[t] ^ by_byte.Next()) << "n " << n << " key " << key_length << " byte " << t;
      }
    }
  }
}

}  // namespace
