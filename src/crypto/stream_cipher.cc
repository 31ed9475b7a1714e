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

Keystream::Keystream(int state_size, const std::uint8_t* key, std::size_t key_length)
    : n_(state_size), s_() {
  for (int i = 0; i < n_; ++i) s_[i] = static_cast<std::uint8_t>(i);
  int j = 0;
  for (int i = 0; i < n_; ++i) {
    j = (j + key[static_cast<std::size_t>(i) % key_length] + s_[i]) % n_;
    std::swap(s_[i], s_[j]);
  }
}

std::uint8_t Keystream::Next() {
  i_ = (i_ + 1) % n_;
  j_ = (j_ + s_[i_]) % n_;
  std::swap(s_[i_], s_[j_]);
  return s_[(s_[i_] + s_[j_]) % n_];
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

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

// 0-9 and A-F only; -1 for anything else, lower-case letters included.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  for (std::size_t t = 0; t < length; ++t) {
    unsigned byte = static_cast<std::uint8_t>(plain_text[t]) ^ keystream.Next();
    result[2 * t] = kHexDigits[byte >> 4];
    result[2 * t + 1] = kHexDigits[byte & 0xF];
  }
  result[2 * length] = '\0';
  return result;
}

char* DecipherHex(const char* hex_text, const char* key, int state_size) {
  if (hex_text == nullptr || hex_text[0] == '\0' || key == nullptr) return EmptyResult();
  std::size_t length = std::strlen(hex_text);
  if (length % 2 != 0) return EmptyResult();
  if (key[0] == '\0') return CopyResult(hex_text, length);
  for (std::size_t t = 0; t < length; ++t) {
    if (HexValue(hex_text[t]) < 0) return EmptyResult();
  }

  std::size_t count = length / 2;
  char* result = NewResult(count + 1);
  Keystream keystream = KeystreamFor(state_size, key);
  for (std::size_t t = 0; t < count; ++t) {
    int byte = HexValue(hex_text[2 * t]) << 4 | HexValue(hex_text[2 * t + 1]);
    result[t] = static_cast<char>(byte ^ keystream.Next());
  }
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
