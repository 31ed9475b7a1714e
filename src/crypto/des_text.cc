#include "crypto/des_text.h"

#include <cstring>

#include "crypto/des.h"
#include "frame/export.h"

namespace qm::des {
namespace {

constexpr std::uint8_t kListAByte = 0xFF;
constexpr std::uint8_t kListBByte = 0xFE;
constexpr std::size_t kKeyBytes = 8;

// Two base-255 digits at a time fit a 16-bit limb step in 32-bit words.
constexpr std::uint32_t kDigitPair = 255 * 255;
constexpr std::size_t kMaxLimbs = kMaxPlainText / 2;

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

// n + 1 base-255 digits of the n-byte big-endian number, most significant
// first, each as digit + 1 (so none is zero).
void WriteDigits(const std::uint8_t* bytes, std::size_t n, std::uint8_t* out) {
  std::uint16_t limbs[kMaxLimbs];  // least significant first
  std::size_t count = n / 2;
  for (std::size_t i = 0; i < count; ++i) {
    limbs[i] = static_cast<std::uint16_t>(bytes[n - 2 - 2 * i] << 8 | bytes[n - 1 - 2 * i]);
  }
  std::size_t digits = n + 1;
  std::size_t top = count;  // limbs above this are zero
  for (std::size_t pair = 0; 2 * pair < digits; ++pair) {
    std::uint32_t rest = 0;
    for (std::size_t i = top; i-- > 0;) {
      std::uint32_t cur = rest << 16 | limbs[i];
      limbs[i] = static_cast<std::uint16_t>(cur / kDigitPair);
      rest = cur % kDigitPair;
    }
    while (top > 0 && limbs[top - 1] == 0) --top;
    // n + 1 digits are an odd count: the last pair holds one digit more,
    // which is always zero (256^n < 255^(n+1) for n up to 1415) and dropped.
    std::size_t low = digits - 1 - 2 * pair;
    out[low] = static_cast<std::uint8_t>(rest % 255 + 1);
    if (low > 0) out[low - 1] = static_cast<std::uint8_t>(rest / 255 + 1);
  }
}

// The inverse of WriteDigits for `digits` digit bytes (each 1..255) into
// digits - 1 bytes. False when the number does not fit those bytes.
bool ReadDigits(const std::uint8_t* in, std::size_t digits, std::uint8_t* bytes) {
  std::size_t n = digits - 1;
  std::size_t count = n / 2;
  std::uint16_t limbs[kMaxLimbs] = {};
  auto multiply_add = [&](std::uint32_t factor, std::uint32_t addend) {
    std::uint32_t carry = addend;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t cur = limbs[i] * factor + carry;
      limbs[i] = static_cast<std::uint16_t>(cur & 0xFFFF);
      carry = cur >> 16;
    }
    return carry == 0;
  };
  std::size_t i = 0;
  if (digits % 2 == 1) {
    if (!multiply_add(255, in[0] - 1u)) return false;
    i = 1;
  }
  for (; i < digits; i += 2) {
    if (!multiply_add(kDigitPair, (in[i] - 1u) * 255 + (in[i + 1] - 1u))) return false;
  }
  for (std::size_t k = 0; k < count; ++k) {
    bytes[n - 2 - 2 * k] = static_cast<std::uint8_t>(limbs[k] >> 8);
    bytes[n - 1 - 2 * k] = static_cast<std::uint8_t>(limbs[k]);
  }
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
  std::size_t list_a_end = std::size_t{text[0]} + 1;  // list A: text[2 .. list_a_end)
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
  for (std::size_t i = 0; i < n; i += kBlockBytes) des.EncryptBlock(blocks + i, blocks + i);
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
  for (std::size_t i = 0; i < padded; i += kBlockBytes) des.DecryptBlock(blocks + i, out + i);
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
