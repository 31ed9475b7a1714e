#include "crypto/stream_cipher.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "frame/export.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qm::stream {

// Every index and state value lies below n, so sums are brought back into
// the state by subtraction: a division per step would cost more than the
// rest of the step.
Keystream::Keystream(int state_size, const std::uint8_t* key, std::size_t key_length)
    : n_(state_size), s_() {
  for (int i = 0; i < n_; ++i) s_[i] = static_cast<std::uint8_t>(i);
  // Only the first n key bytes are read, each once reduced: every sum of
  // the schedule is then below 2n.
  std::uint8_t reduced[kMaxStateSize];
  std::size_t used = key_length < static_cast<std::size_t>(n_) ? key_length : static_cast<std::size_t>(n_);
  for (std::size_t k = 0; k < used; ++k) reduced[k] = static_cast<std::uint8_t>(key[k] % n_);
  int j = 0;
  std::size_t k = 0;
  for (int i = 0; i < n_; ++i) {
    j += s_[i];
    j = j >= n_ ? j - n_ : j;
    j += reduced[k];
    j = j >= n_ ? j - n_ : j;
    if (++k == used) k = 0;
    std::swap(s_[i], s_[j]);
  }
}

std::uint8_t Keystream::Next() {
  if (++i_ == n_) i_ = 0;
  j_ += s_[i_];
  if (j_ >= n_) j_ -= n_;
  std::swap(s_[i_], s_[j_]);
  int t = s_[i_] + s_[j_];
  return s_[t >= n_ ? t - n_ : t];
}

void Keystream::Apply(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  // Word-sized state and unsigned compares let the wraps compile to
  // conditional moves: whether a sum wraps is as random as the keystream,
  // so a branch would be mispredicted half the time. S[i] of the next step
  // is loaded before this step's exchange (and mended when the exchange
  // wrote it), so that the next step does not wait for the stores.
  const unsigned size = static_cast<unsigned>(n_);
  unsigned i = static_cast<unsigned>(i_);
  unsigned j = static_cast<unsigned>(j_);
  std::uint32_t s[kMaxStateSize];
  for (unsigned x = 0; x < size; ++x) s[x] = s_[x];
  unsigned next_i = i + 1 == size ? 0 : i + 1;
  std::uint32_t si = s[next_i];
  for (std::size_t t = 0; t < n; ++t) {
    i = next_i;
    unsigned sum_j = j + si;
    j = sum_j >= size ? sum_j - size : sum_j;
    std::uint32_t sj = s[j];
    next_i = i + 1 == size ? 0 : i + 1;
    std::uint32_t next_si = s[next_i];
    s[i] = sj;
    s[j] = si;
    next_si = next_i == j ? si : next_si;
    unsigned sum = si + sj;
    sum = sum >= size ? sum - size : sum;
    out[t] = static_cast<std::uint8_t>(in[t] ^ s[sum]);
    si = next_si;
  }
  for (unsigned x = 0; x < size; ++x) s_[x] = static_cast<std::uint8_t>(s[x]);
  i_ = static_cast<int>(i);
  j_ = static_cast<int>(j);
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The two hex characters of every byte, and the value of every character
// (-1 for all but 0-9 and A-F: lower-case letters are not hex here).
struct HexTables {
  char pair[256][2];
  std::int8_t value[256];
};

constexpr HexTables MakeHexTables() {
  HexTables t{};
  for (int b = 0; b < 256; ++b) {
    t.pair[b][0] = kHexDigits[b >> 4];
    t.pair[b][1] = kHexDigits[b & 0xF];
    t.value[b] = -1;
  }
  for (int d = 0; d < 16; ++d) t.value[static_cast<unsigned char>(kHexDigits[d])] = static_cast<std::int8_t>(d);
  return t;
}

constexpr HexTables kHex = MakeHexTables();

// Hosts keep the results for as long as they like: each is allocated for
// its call and never released.
char* NewResult(std::size_t size) {
  char* result = new char[size];
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(result);
#endif
  return result;
}

char* EmptyResult() {
  char* result = NewResult(1);
  result[0] = '\0';
  return result;
}

char* CopyResult(const char* text, std::size_t length) {
  char* result = NewResult(length + 1);
  std::memcpy(result, text, length + 1);
  return result;
}

int HexValue(char c) { return kHex.value[static_cast<unsigned char>(c)]; }

// Keys longer than the state act like their first N bytes.
Keystream KeystreamFor(int state_size, const char* key) {
  std::size_t length = 0;
  while (length < static_cast<std::size_t>(state_size) && key[length] != '\0') ++length;
  return Keystream(state_size, reinterpret_cast<const std::uint8_t*>(key), length);
}

}  // namespace

char* EncipherToHex(const char* plain_text, const char* key) {
  if (plain_text == nullptr || plain_text[0] == '\0' || key == nullptr) return EmptyResult();
  std::size_t length = std::strlen(plain_text);
  if (key[0] == '\0') return CopyResult(plain_text, length);
  if (length > (std::numeric_limits<std::size_t>::max() - 1) / 2) throw std::bad_alloc();

  char* result = NewResult(2 * length + 1);
  Keystream keystream = KeystreamFor(kStateSize, key);
  // Ciphered into the second half of the result, then spread into hex from
  // the front: the pair written for byte t ends before byte t + 1.
  auto* bytes = reinterpret_cast<std::uint8_t*>(result + length);
  keystream.Apply(reinterpret_cast<const std::uint8_t*>(plain_text), bytes, length);
  for (std::size_t t = 0; t < length; ++t) {
    const char* pair = kHex.pair[bytes[t]];
    result[2 * t] = pair[0];
    result[2 * t + 1] = pair[1];
  }
  result[2 * length] = '\0';
  return result;
}

char* DecipherHex(const char* hex_text, const char* key, int state_size) {
  if (hex_text == nullptr || hex_text[0] == '\0' || key == nullptr) return EmptyResult();
  std::size_t length = std::strlen(hex_text);
  if (length % 2 != 0) return EmptyResult();
  if (key[0] == '\0') return CopyResult(hex_text, length);

  // Decoded and checked in one pass: an invalid character has the value
  // -1, which the OR of all values keeps.
  std::size_t count = length / 2;
  char* result = NewResult(count + 1);
  auto* bytes = reinterpret_cast<std::uint8_t*>(result);
  int invalid = 0;
  for (std::size_t t = 0; t < count; ++t) {
    int high = HexValue(hex_text[2 * t]);
    int low = HexValue(hex_text[2 * t + 1]);
    invalid |= high | low;
    bytes[t] = static_cast<std::uint8_t>(static_cast<unsigned>(high) << 4 | static_cast<unsigned>(low));
  }
  if (invalid < 0) {
    delete[] result;  // never handed out
    return EmptyResult();
  }
  Keystream keystream = KeystreamFor(state_size, key);
  keystream.Apply(bytes, bytes, count);
  result[count] = '\0';
  return result;
}

}  // namespace qm::stream

namespace {

// The empty text of a call that could not allocate its own.
char g_no_result[1];

}  // namespace

extern "C" {

QM_API char* QM_CALL tenpt_1106(const char* plain_text, const char* key) {
  return qm::Guarded<char*>(g_no_result,
                            [&] { return qm::stream::EncipherToHex(plain_text, key); });
}

QM_API char* QM_CALL tdypt_1106(const char* hex_text, const char* key) {
  return qm::Guarded<char*>(g_no_result, [&] {
    return qm::stream::DecipherHex(hex_text, key, qm::stream::kStateSize);
  });
}

QM_API char* QM_CALL tjm2_1106(const char* hex_text, const char* key) {
  return qm::Guarded<char*>(g_no_result, [&] {
    return qm::stream::DecipherHex(hex_text, key, qm::stream::kOtherStateSize);
  });
}

}  // extern "C"
