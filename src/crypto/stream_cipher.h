// The text stream cipher of tenpt_1106, tdypt_1106 and tjm2_1106: the RC4
// key schedule and keystream over a state of N elements instead of 256,
// with the cipher bytes carried as upper-case hexadecimal text.
#ifndef QM_CRYPTO_STREAM_CIPHER_H_
#define QM_CRYPTO_STREAM_CIPHER_H_

#include <cstddef>
#include <cstdint>

namespace qm::stream {

// State sizes: tenpt_1106 and tdypt_1106; tjm2_1106.
constexpr int kStateSize = 100;
constexpr int kOtherStateSize = 169;
constexpr int kMaxStateSize = 256;

// A keystream: built from the key by the key schedule, then one byte per
// Next(), each between 0 and N - 1. With N = 256 this is RC4.
class Keystream {
 public:
  // REQUIRES: 1 <= state_size <= kMaxStateSize, key_length >= 1. Only the
  // first state_size key bytes are read.
  Keystream(int state_size, const std::uint8_t* key, std::size_t key_length);
  std::uint8_t Next();
  // out[t] = in[t] xor Next() for n bytes; in and out may be the same.
  void Apply(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

 private:
  int n_;
  int i_ = 0;
  int j_ = 0;
  std::uint8_t s_[kMaxStateSize];
};

// The exports' logic; each returns a new allocation that is never freed.
char* EncipherToHex(const char* plain_text, const char* key);
char* DecipherHex(const char* hex_text, const char* key, int state_size);

}  // namespace qm::stream

#endif  // QM_CRYPTO_STREAM_CIPHER_H_
