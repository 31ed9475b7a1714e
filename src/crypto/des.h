// The DES block cipher behind Encrypt and Decrypt. The library's cipher
// texts come from a variant of DES that departs from FIPS 46-3 in three
// points; the standard form is kept beside it so that the core can be
// checked against the published test vectors.
#ifndef QM_CRYPTO_DES_H_
#define QM_CRYPTO_DES_H_

#include <cstddef>
#include <cstdint>

namespace qm::des {

constexpr int kBlockBytes = 8;

// How a variant departs from standard DES.
struct Variant {
  // Bit n (from 1) of a key or block is bit (n-1) mod 8 of byte (n-1) div 8
  // counted from the least significant bit; the standard counts from the
  // most significant.
  bool lsb_first_bits;
  // An S-box's four-bit value fills its four output positions least
  // significant bit first.
  bool sbox_lsb_first;
  // Encryption applies the inverse initial permutation to L16 R16 instead
  // of R16 L16; decryption mirrors it.
  bool unswapped_output;
};

// The cipher of the library's stored cipher texts.
inline constexpr Variant kLibraryVariant{true, true, true};
inline constexpr Variant kStandardVariant{false, false, false};

// One key schedule: 16 subkeys, each kept as the eight six-bit groups that
// meet the eight S-boxes. Blocks are worked on with precomputed tables
// made by the compiler (initial and final permutations by nibble, S-boxes
// merged with P).
class BlockCipher {
 public:
  struct Tables;

  // key: 8 bytes, all 64 bits in the variant's order (PC-1 drops bits 8,
  // 16, ..., 64).
  explicit BlockCipher(const std::uint8_t* key, Variant variant = kLibraryVariant);

  // in and out hold kBlockBytes each and may be the same.
  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const;
  void DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const;
  // Electronic codebook: `blocks` blocks of kBlockBytes; in and out may be
  // the same.
  void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;
  void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;

 private:
  std::uint32_t Round(std::uint32_t right, int round) const;
  template <int kWays>
  void CryptBlocks(const std::uint8_t* in, std::uint8_t* out, bool decrypt) const;

  const Tables* tables_;
  bool unswapped_output_;
  // Per round the eight six-bit groups, each in a byte of one of two words
  // where the round finds its group of R: groups 6, 4, 2, 0 from the low
  // byte up in the first, 5, 3, 1, 7 in the second.
  std::uint32_t subkeys_[16][2];
};

}  // namespace qm::des

#endif  // QM_CRYPTO_DES_H_
