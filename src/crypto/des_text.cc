#include "crypto/des_text.h"

#include <cstring>

#include "crypto/des.h"
#include "frame/export.h"

namespace qm::des {
namespace {

constexpr std::uint8_t kListAByte = 0xFF;
constexpr std::uint8_t kListBByte = 0xFE;
constexpr std::size_t kKeyBytes = 8;

// The length of s, counting at most `limit` bytes: never reads past the
// terminator or the limit.
std::size_t LengthUpTo(const char* s, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return n;
}

std::size_t RoundUpToBlock(std::size_t n) {
  return (n + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

// The DES key: the first 8 bytes of the key text, zero-filled.
void KeyBytes(const char* key, std::uint8_t* out) {
  std::memset(out, 0, kKeyBytes);
  std::memcpy(out, key, LengthUpTo(key, kKeyBytes));
}

// The digit form's big number is worked on in machine words (limbs), a
// word's worth of base-255 digits at a time: eight in a 64-bit limb (255^8
// < 2^64), four in a 32-bit one where the compiler has no 128-bit type.
#if defined(__SIZEOF_INT128__)
using Limb = std::uint64_t;
using Wide = unsigned __int128;
constexpr int kDigitsPerLimb = 8;
#else
using Limb = std::uint32_t;
using Wide = std::uint64_t;
constexpr int kDigitsPerLimb = 4;
#endif
constexpr int kLimbBits = 8 * sizeof(Limb);
constexpr std::size_t kMaxLimbs = kMaxPlainText / sizeof(Limb);

constexpr Limb PowerOf255(int k) {
  Limb p = 1;
  for (int i = 0; i < k; ++i) p *= 255;
  return p;
}

// The divisor has its top bit set, so a quotient digit comes from one
// multiplication by its precomputed reciprocal (Moeller and Granlund,
// "Improved division by invariant integers"), not from a division.
constexpr Limb kBigDigit = PowerOf255(kDigitsPerLimb);
static_assert(kBigDigit >> (kLimbBits - 1) == 1, "the divisor must be normalised");
constexpr Limb kReciprocal = static_cast<Limb>(~Wide{0} / kBigDigit - (Wide{1} << kLimbBits));

// (high, low) / kBigDigit for high < kBigDigit: the quotient, and the
// remainder in *rest.
inline Limb DivideStep(Limb high, Limb low, Limb* rest) {
  // (q1, q0) = reciprocal * high + (high + 1, low), in single words.
  Wide product = Wide{kReciprocal} * high;
  Limb q0 = static_cast<Limb>(product) + low;
  Limb q1 = static_cast<Limb>(product >> kLimbBits) + high + 1 + (q0 < low);
  Limb r = low - q1 * kBigDigit;
  // The estimate is one too large about half the time: mend it without a
  // branch. Two too small is rare.
  Limb too_large = Limb{0} - static_cast<Limb>(r > q0);
  q1 += too_large;
  r += too_large & kBigDigit;
  if (r >= kBigDigit) {
    ++q1;
    r -= kBigDigit;
  }
  *rest = r;
  return q1;
}

// The n bytes (big-endian, n a multiple of 8) as limbs, least significant
// first.
std::size_t ToLimbs(const std::uint8_t* bytes, std::size_t n, Limb* limbs) {
  std::size_t count = n / sizeof(Limb);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* b = bytes + n - sizeof(Limb) * (i + 1);
    Limb v = 0;
    for (std::size_t k = 0; k < sizeof(Limb); ++k) v = v << 8 | b[k];
    limbs[i] = v;
  }
  return count;
}

void FromLimbs(const Limb* limbs, std::size_t count, std::uint8_t* bytes) {
  std::size_t n = count * sizeof(Limb);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* b = bytes + n - sizeof(Limb) * (i + 1);
    Limb v = limbs[i];
    for (std::size_t k = sizeof(Limb); k-- > 0;) {
      b[k] = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
  }
}

// n + 1 base-255 digits of the n-byte big-endian number, most significant
// first, each as digit + 1 (so none is zero). Each pass divides the number
// by 255^kDigitsPerLimb and yields that many digits; the digits above n + 1
// are zero, since 256^n < 255^(n+1) for n up to 1415.
//
// A pass is a chain of dependent divisions, so kLanes passes run at once in
// a wavefront: pass p + k works one limb behind pass p + k - 1, on the
// quotient limb that pass has just written, and the processor overlaps the
// independent chains.
// Four chains where the processor has only eight registers.
constexpr std::size_t kLanes = sizeof(void*) >= 8 ? 8 : 4;

void WriteDigits(const std::uint8_t* bytes, std::size_t n, std::uint8_t* out) {
  Limb limbs[kMaxLimbs];
  std::size_t top = ToLimbs(bytes, n, limbs);  // limbs at and above top are zero
  std::size_t digits = n + 1;
  std::size_t passes = (digits + kDigitsPerLimb - 1) / kDigitsPerLimb;
  for (std::size_t pass = 0; pass < passes; pass += kLanes) {
    while (top > 0 && limbs[top - 1] == 0) --top;
    std::size_t lanes = passes - pass < kLanes ? passes - pass : kLanes;
    Limb rest[kLanes] = {};
    // At step s, lane k divides limb top - 1 - (s - k), when there is one.
    auto step = [&](std::size_t s) {
      for (std::size_t k = 0; k < lanes; ++k) {
        if (s < k || s - k >= top) continue;
        std::size_t i = top - 1 - (s - k);
        limbs[i] = DivideStep(rest[k], limbs[i], &rest[k]);
      }
    };
    std::size_t steps = top + lanes - 1;
    std::size_t s = 0;
    for (; s < lanes - 1 && s < steps; ++s) step(s);
    if (lanes == kLanes) {  // every lane has a limb
      Limb r[kLanes];
      for (std::size_t k = 0; k < kLanes; ++k) r[k] = rest[k];
      for (; s < top; ++s) {
        std::size_t i = top - 1 - s;
#pragma GCC unroll 8
        for (std::size_t k = 0; k < kLanes; ++k)
          limbs[i + k] = DivideStep(r[k], limbs[i + k], &r[k]);
      }
      for (std::size_t k = 0; k < kLanes; ++k) rest[k] = r[k];
    }
    for (; s < steps; ++s) step(s);

    for (std::size_t k = 0; k < lanes; ++k) {
      std::size_t low = (pass + k) * kDigitsPerLimb;
      Limb r = rest[k];
      for (std::size_t d = low; d < low + kDigitsPerLimb && d < digits; ++d) {
        out[digits - 1 - d] = static_cast<std::uint8_t>(r % 255 + 1);
        r /= 255;
      }
    }
  }
}

// The inverse of WriteDigits for `digits` digit bytes (each 1..255) into
// digits - 1 bytes (a multiple of 8). False when the number does not fit
// those bytes.
bool ReadDigits(const std::uint8_t* in, std::size_t digits, std::uint8_t* bytes) {
  std::size_t n = digits - 1;
  std::size_t count = n / sizeof(Limb);
  Limb limbs[kMaxLimbs] = {};
  std::size_t used = 0;  // limbs in use, the rest are zero
  // Horner's rule a limb's worth of digits at a time, the odd few first.
  std::size_t i = 0;
  std::size_t chunk = digits % kDigitsPerLimb;
  if (chunk == 0) chunk = kDigitsPerLimb;
  while (i < digits) {
    Limb value = 0;
    for (std::size_t k = 0; k < chunk; ++k) value = value * 255 + (in[i + k] - 1u);
    Limb factor = chunk == kDigitsPerLimb ? kBigDigit : PowerOf255(static_cast<int>(chunk));
    i += chunk;
    chunk = kDigitsPerLimb;
    Limb carry = value;
    for (std::size_t j = 0; j < used; ++j) {
      Wide w = Wide{limbs[j]} * factor + carry;
      limbs[j] = static_cast<Limb>(w);
      carry = static_cast<Limb>(w >> kLimbBits);
    }
    if (carry != 0) {
      if (used == count) return false;
      limbs[used++] = carry;
    }
  }
  FromLimbs(limbs, count, bytes);
  return true;
}

std::size_t ReadDigitForm(const std::uint8_t* text, std::size_t length, std::uint8_t* cipher) {
  // Encrypt writes only whole blocks, at most kMaxPlainText bytes of them.
  if (length < 1 + kBlockBytes + 1) return 0;
  std::size_t n = length - 2;
  if (n % kBlockBytes != 0 || n > kMaxPlainText) return 0;
  return ReadDigits(text + 1, n + 1, cipher) ? n : 0;
}

std::size_t ReadListForm(const std::uint8_t* text, std::size_t length, std::uint8_t* cipher) {
  std::size_t list_a_end = std::size_t{text[0]} + 1;   // list A: text[2 .. list_a_end)
  std::size_t start = std::size_t{text[0]} + text[1];  // list B: text[list_a_end .. start)
  if (start > length) return 0;
  std::size_t n = length - start;
  if (n > kMaxCipherBytes) return 0;
  std::memcpy(cipher, text + start, n);
  // Positions past the cipher bytes are ignored.
  for (std::size_t i = 2; i < start; ++i) {
    std::size_t position = text[i];
    if (position < 1 || position > n) continue;
    cipher[position - 1] = i < list_a_end ? kListAByte : kListBByte;
  }
  return n;
}

}  // namespace

std::size_t WriteTextForm(const std::uint8_t* cipher, std::size_t n, char* out) {
  auto* o = reinterpret_cast<std::uint8_t*>(out);
  if (std::memchr(cipher, 0, n) == nullptr) {
    o[0] = 1;
    o[1] = 1;
    std::memcpy(o + 2, cipher, n);
  } else {
    o[0] = kDigitFormMark;
    WriteDigits(cipher, n, o + 1);
  }
  o[n + 2] = 0;
  return n + 2;
}

std::size_t ReadTextForm(const char* text, std::size_t length, std::uint8_t* cipher) {
  const auto* t = reinterpret_cast<const std::uint8_t*>(text);
  if (t[0] == kDigitFormMark) return ReadDigitForm(t, length, cipher);
  return ReadListForm(t, length, cipher);
}

bool EncryptText(const char* plain_text, char* output, const char* key) {
  if (output == nullptr) return false;
  if (plain_text == nullptr || key == nullptr) {
    output[0] = '\0';
    return false;
  }
  if (LengthUpTo(key, kKeyBytes) >= kKeyBytes) return false;
  if (plain_text[0] == '\0') {
    output[0] = '\0';
    return true;
  }
  std::size_t length = LengthUpTo(plain_text, kMaxPlainText + 1);
  if (length > kMaxPlainText) return false;

  // The terminator and zero bytes fill the last block.
  std::uint8_t blocks[kMaxPlainText] = {};
  std::memcpy(blocks, plain_text, length);
  std::size_t n = RoundUpToBlock(length);
  std::uint8_t key_bytes[kKeyBytes];
  KeyBytes(key, key_bytes);
  BlockCipher des(key_bytes);
  des.EncryptBlocks(blocks, blocks, n / kBlockBytes);
  WriteTextForm(blocks, n, output);
  return true;
}

bool DecryptText(const char* cipher_text, char* output, const char* key) {
  if (output == nullptr) return false;
  if (cipher_text == nullptr || cipher_text[0] == '\0') {
    output[0] = '\0';
    return true;
  }
  if (key == nullptr) return false;
  std::size_t length = LengthUpTo(cipher_text, kMaxCipherText + 1);
  if (length <= 3 || length > kMaxCipherText) return false;

  // Bytes past the cipher bytes complete a short last block with zeros.
  std::uint8_t blocks[kMaxCipherBytes + 1] = {};
  std::size_t n = ReadTextForm(cipher_text, length, blocks);
  if (n == 0) return false;
  std::size_t padded = RoundUpToBlock(n);
  std::uint8_t key_bytes[kKeyBytes];
  KeyBytes(key, key_bytes);
  BlockCipher des(key_bytes);
  auto* out = reinterpret_cast<std::uint8_t*>(output);
  des.DecryptBlocks(blocks, out, padded / kBlockBytes);
  out[padded] = 0;
  return true;
}

}  // namespace qm::des

extern "C" {

QM_API QM_BOOL QM_CALL Encrypt(const char* plain_text, char* output, const char* key) {
  return qm::Guarded<bool>(false, [&] { return qm::des::EncryptText(plain_text, output, key); });
}

QM_API QM_BOOL QM_CALL Decrypt(const char* cipher_text, char* output, const char* key) {
  return qm::Guarded<bool>(false, [&] { return qm::des::DecryptText(cipher_text, output, key); });
}

}  // extern "C"
