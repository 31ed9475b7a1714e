// The keystream of the text stream cipher: with a state of 256 it must be
// RC4, which has published answers; with the library's sizes it keeps to
// the state.
#include "crypto/stream_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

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
