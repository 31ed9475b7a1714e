// Encrypt and Decrypt: a zero-terminated text under a short text key, by
// the library's DES variant in electronic-codebook mode, and the text form
// that carries the cipher bytes.
//
// Text forms, both n + 3 bytes long for n cipher bytes (the terminator
// included):
//  - the list form, written when no cipher byte is zero:
//      byte 0      1 + entries of list A
//      byte 1      1 + entries of list B
//      list A      1-based positions of cipher bytes that are 0xFF
//      list B      1-based positions of cipher bytes that are 0xFE
//      the cipher bytes, then 0x00
//    Encrypt writes both lists empty (0x01 0x01); Decrypt reads any lists.
//  - the digit form, written when a cipher byte is zero (a zero-terminated
//    string could not carry it in the list form):
//      0xFF, then the n cipher bytes read as one big-endian number written
//      as n + 1 digits in base 255, most significant first, digit d as the
//      byte d + 1; then 0x00.
//    A list form never starts with 0xFF: that would be 254 positions of
//    0xFF bytes among the first 255 cipher bytes.
#ifndef QM_CRYPTO_DES_TEXT_H_
#define QM_CRYPTO_DES_TEXT_H_

#include <cstddef>
#include <cstdint>

namespace qm::des {

// The longest plain text that Encrypt takes: 127 blocks.
constexpr std::size_t kMaxPlainText = 1016;
// The most cipher bytes Decrypt takes from a list form (it decrypts them as
// 1024 bytes).
constexpr std::size_t kMaxCipherBytes = 1023;
// The longest cipher text Decrypt takes: full lists and kMaxCipherBytes.
constexpr std::size_t kMaxCipherText = 2 + 254 + 254 + kMaxCipherBytes;

constexpr std::uint8_t kDigitFormMark = 0xFF;

// Writes the text form of n cipher bytes (n a multiple of 8, 8 to
// kMaxPlainText) into out, which holds n + 3 bytes; returns the length
// written before the terminator.
std::size_t WriteTextForm(const std::uint8_t* cipher, std::size_t n, char* out);

// Reads the cipher bytes of a text form of `length` bytes (3 < length <=
// kMaxCipherText) into cipher, which holds kMaxCipherBytes + 1 bytes.
// Returns the count, or 0 when the text is not a form that carries any.
std::size_t ReadTextForm(const char* text, std::size_t length, std::uint8_t* cipher);

// The exports' logic; see include/quelmarn.h.
bool EncryptText(const char* plain_text, char* output, const char* key);
bool DecryptText(const char* cipher_text, char* output, const char* key);

}  // namespace qm::des

#endif  // QM_CRYPTO_DES_TEXT_H_
