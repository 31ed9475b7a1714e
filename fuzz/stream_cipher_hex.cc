// The hexadecimal input of the text stream cipher (tdypt_1106, tjm2_1106),
// and the round trip through tenpt_1106.
// Input: one byte whose low bit chooses the state size (100 or 169) and
// whose other bits give the key length, the key, then the text (up to its
// first zero byte).
// Properties: a hex text is taken only when it is of even length and all
// 0-9 and A-F; its bytes are deciphered with the keystream of the
// definition (RC4's steps over a state of N); an empty key gives the input
// back; tenpt_1106 writes upper-case hex twice as long as its text, which
// tdypt_1106 turns back into the text.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "crypto/stream_cipher.h"
#include "fuzz_support.h"

namespace {

// The definition, written out plainly.
std::string Keystream(int n, const std::string& key, std::size_t count) {
  unsigned char s[256];
  for (int i = 0; i < n; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < n; ++i) {
    j = (j + static_cast<unsigned char>(key[static_cast<std::size_t>(i) % key.size()]) + s[i]) % n;
    std::swap(s[i], s[j]);
  }
  std::string out;
  for (int t = 0, i = 0, j = 0; static_cast<std::size_t>(t) < count; ++t) {
    i = (i + 1) % n;
    j = (j + s[i]) % n;
    std::swap(s[i], s[j]);
    out.push_back(static_cast<char>(s[(s[i] + s[j]) % n]));
  }
  return out;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The library's results are never released for a host; here each is
// checked and freed, so that a long run does not grow.
std::string Take(char* result, std::size_t length) {
  std::string s(result, length);
  FUZZ_CHECK(result[length] == '\0');
  delete[] result;
  return s;
}

void CheckDecipher(const std::string& hex, const std::string& key, int n) {
  qmfuzz::ExactCopy hex_text(hex), key_text(key);
  char* result = qm::stream::DecipherHex(hex_text.get(), key_text.get(), n);
  bool valid = !hex.empty() && hex.size() % 2 == 0;
  for (char c : hex) valid = valid && Nibble(c) >= 0;
  if (!hex.empty() && hex.size() % 2 == 0 && key.empty()) {
    FUZZ_CHECK(Take(result, hex.size()) == hex);
    return;
  }
  if (!valid) {
    FUZZ_CHECK(Take(result, 0).empty());
    return;
  }
  // Only the first N key bytes count.
  std::string stream = Keystream(n, key.substr(0, static_cast<std::size_t>(n)), hex.size() / 2);
  std::string expected;
  for (std::size_t t = 0; t < hex.size() / 2; ++t) {
    int byte = Nibble(hex[2 * t]) << 4 | Nibble(hex[2 * t + 1]);
    expected.push_back(static_cast<char>(byte ^ static_cast<unsigned char>(stream[t])));
  }
  FUZZ_CHECK(Take(result, expected.size()) == expected);
}

void CheckRoundTrip(const std::string& plain, const std::string& key) {
  if (plain.empty()) return;
  qmfuzz::ExactCopy plain_text(plain), key_text(key);
  char* hex_result = qm::stream::EncipherToHex(plain_text.get(), key_text.get());
  if (key.empty()) {
    FUZZ_CHECK(Take(hex_result, plain.size()) == plain);
    return;
  }
  std::string hex = Take(hex_result, 2 * plain.size());
  for (char c : hex) FUZZ_CHECK(Nibble(c) >= 0);
  qmfuzz::ExactCopy hex_text(hex);
  char* back = qm::stream::DecipherHex(hex_text.get(), key_text.get(), qm::stream::kStateSize);
  FUZZ_CHECK(Take(back, plain.size()) == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  qmfuzz::Input input(data, size);
  std::uint8_t choice = input.Byte();
  int n = (choice & 1) ? qm::stream::kOtherStateSize : qm::stream::kStateSize;
  std::string key = qmfuzz::AsText(input.Bytes(choice >> 1));
  std::string text = qmfuzz::AsText(input.Rest());

  CheckDecipher(text, key, n);
  CheckRoundTrip(text, key);
  return 0;
}
