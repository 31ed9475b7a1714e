#include "crypto/stream_cipher.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "frame/export.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  std::size_t used =
      key_length < static_cast<std::size_t>(n_) ? key_length : static_cast<std::size_t>(n_);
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
  for (int d = 0; d < 16; ++d)
    t.value[static_cast<unsigned char>(kHexDigits[d])] = static_cast<std::int8_t>(d);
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

constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;

// Eight hex characters at once, as the bytes of a word (the first in the
// low byte): their four bytes in the low half of the result, the first
// byte lowest; *invalid gets the top bit of every byte that is not 0-9 or
// A-F. Each byte is compared with the bounds of both ranges by adding to
// it, the other bytes untouched: a byte below 0x80 plus at most 0x50 does
// not carry.
std::uint32_t DecodeEight(std::uint64_t x, std::uint64_t* invalid) {
  const std::uint64_t top = 0x80 * kEveryByte;
  std::uint64_t low7 = x & ~top;
  auto at_least = [=](unsigned bound) { return (low7 + (0x80 - bound) * kEveryByte) & top; };
  std::uint64_t digit = at_least('0') & ~at_least('9' + 1);
  std::uint64_t letter = at_least('A') & ~at_least('F' + 1);
  *invalid |= ~(digit | letter) & top;
  *invalid |= x & top;
  // '0'-'9' are 0x30-0x39, 'A'-'F' 0x41-0x46: the low four bits, plus 9
  // for a letter (bit 6).
  std::uint64_t v = (x & 0x0F * kEveryByte) + 9 * ((x >> 6) & kEveryByte);
  std::uint64_t pairs = ((v << 4) | (v >> 8)) & 0x00FF00FF00FF00FFull;  // pair k in byte 2k
  pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFull;
  return static_cast<std::uint32_t>(pairs | (pairs >> 16));
}

#if defined(__SSE2__)
// Sixteen hex characters into eight bytes; false when one is not 0-9 or
// A-F (bytes from 0x80 compare as negative and fail too).
bool DecodeSixteen(const unsigned char* in, std::uint8_t* out) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  auto between = [x](char low, char high) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(low - 1))),
                         _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(high + 1)), x));
  };
  __m128i letter = between('A', 'F');
  if (_mm_movemask_epi8(_mm_or_si128(between('0', '9'), letter)) != 0xFFFF) return false;
  __m128i v =
      _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
  // Each 16-bit lane holds a pair, the first character low: first << 4 | second.
  __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), 4),
                               _mm_srli_epi16(v, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
  return true;
}

// Eight bytes into sixteen hex characters.
void EncodeEight(const std::uint8_t* in, char* out) {
  __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
  __m128i mask = _mm_set1_epi8(0x0F);
  __m128i high = _mm_and_si128(_mm_srli_epi16(b, 4), mask);
  __m128i low = _mm_and_si128(b, mask);
  __m128i nibbles = _mm_unpacklo_epi8(high, low);  // high half first
  // '0' + n, and 'A' - 10 + n (7 more) from 10 up.
  __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8(7));
  __m128i chars = _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
}
#endif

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
  std::size_t t = 0;
#if defined(__SSE2__)
  // Sixteen characters written from each eight bytes read: the writes end
  // at 2t + 16 <= length + t + 8, where the bytes not yet read begin.
  for (; t + 8 <= length; t += 8) EncodeEight(bytes + t, result + 2 * t);
#endif
  for (; t < length; ++t) {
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

  // Decoded and checked in one pass, eight characters a step: the marks of
  // invalid characters (and the -1 of the table for the tail) are ORed
  // together.
  std::size_t count = length / 2;
  char* result = NewResult(count + 1);
  auto* bytes = reinterpret_cast<std::uint8_t*>(result);
  const auto* hex = reinterpret_cast<const unsigned char*>(hex_text);
  std::uint64_t marks = 0;
  std::size_t t = 0;
#if defined(__SSE2__)
  for (; t + 8 <= count; t += 8) {
    if (!DecodeSixteen(hex + 2 * t, bytes + t)) marks = 1;
  }
#endif
  for (; t + 4 <= count; t += 4) {
    std::uint64_t x = 0;
    for (int k = 0; k < 8; ++k) x |= std::uint64_t{hex[2 * t + k]} << (8 * k);
    std::uint32_t four = DecodeEight(x, &marks);
    for (int k = 0; k < 4; ++k) bytes[t + k] = static_cast<std::uint8_t>(four >> (8 * k));
  }
  int invalid = 0;
  for (; t < count; ++t) {
    int high = HexValue(hex_text[2 * t]);
    int low = HexValue(hex_text[2 * t + 1]);
    invalid |= high | low;
    bytes[t] =
        static_cast<std::uint8_t>(static_cast<unsigned>(high) << 4 | static_cast<unsigned>(low));
  }
  if (invalid < 0 || marks != 0) {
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
  return qm::Guarded<char*>(
      g_no_result, [&] { return qm::stream::DecipherHex(hex_text, key, qm::stream::kStateSize); });
}

QM_API char* QM_CALL tjm2_1106(const char* hex_text, const char* key) {
  return qm::Guarded<char*>(g_no_result, [&] {
    return qm::stream::DecipherHex(hex_text, key, qm::stream::kOtherStateSize);
  });
}

}  // extern "C"
