#include "crypto/des.h"

#include <utility>

namespace qm::des {
namespace {

// The tables of FIPS 46-3, numbered from 1 as published.
constexpr std::uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr std::uint8_t kPermutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                            26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                            3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

constexpr std::uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::uint8_t kKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Row by row, 16 values each.
constexpr std::uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Where bit n (from 1) of a key or block sits in its byte.
int BitShift(int n, bool lsb_first) {
  int k = (n - 1) % 8;
  return lsb_first ? k : 7 - k;
}

std::uint32_t RotateRight(std::uint32_t x, int n) {
  n &= 31;
  return n == 0 ? x : (x >> n) | (x << (32 - n));
}

}  // namespace

// Inside the cipher a 64-bit block keeps bit n (from 1) at bit 64 - n of a
// word, so that L is the high half and R the low half, each with its bit n
// at bit 32 - n.
struct BlockCipher::Tables {
  Tables(bool lsb_first_bits, bool sbox_lsb_first);

  std::uint64_t initial[8][256];  // input byte position, value -> permuted bits
  std::uint64_t final[8][256];    // pre-output bits 8c+1..8c+8 -> output bytes, byte j at bits 8j
  std::uint32_t sp[8][64];        // S-box, six-bit input -> its bits after P
};

BlockCipher::Tables::Tables(bool lsb_first_bits, bool sbox_lsb_first)
    : initial(), final(), sp() {
  // The final permutation is the inverse of the initial one: output bit q is
  // pre-output bit m exactly when IP[m] = q.
  int ip_position_of[65] = {};  // input bit n -> the m with IP[m] = n
  for (int m = 1; m <= 64; ++m) ip_position_of[kInitialPermutation[m - 1]] = m;

  for (int pos = 0; pos < 8; ++pos) {
    for (int value = 0; value < 256; ++value) {
      std::uint64_t in = 0;
      std::uint64_t out = 0;
      for (int k = 0; k < 8; ++k) {
        int n = pos * 8 + k + 1;
        if ((value >> BitShift(n, lsb_first_bits)) & 1) {
          in |= std::uint64_t{1} << (64 - ip_position_of[n]);
        }
        // Pre-output bit n (chunk pos) lands on output bit IP[n].
        if ((value >> (7 - k)) & 1) {
          int q = kInitialPermutation[n - 1];
          out |= std::uint64_t{1} << (8 * ((q - 1) / 8) + BitShift(q, lsb_first_bits));
        }
      }
      initial[pos][value] = in;
      final[pos][value] = out;
    }
  }

  for (int box = 0; box < 8; ++box) {
    for (int v = 0; v < 64; ++v) {
      int row = ((v >> 4) & 2) | (v & 1);
      int column = (v >> 1) & 0xF;
      int s = kSBoxes[box][row * 16 + column];
      std::uint32_t word = 0;
      for (int j = 1; j <= 32; ++j) {
        int source = kPermutationP[j - 1] - 1 - 4 * box;  // output position of the box, 0..3
        if (source < 0 || source > 3) continue;
        int bit = sbox_lsb_first ? source : 3 - source;
        if ((s >> bit) & 1) word |= std::uint32_t{1} << (32 - j);
      }
      sp[box][v] = word;
    }
  }
}

namespace {

const BlockCipher::Tables& TablesFor(const Variant& v) {
  // Built on first use; the unswapped output needs no tables of its own.
  if (v.lsb_first_bits && v.sbox_lsb_first) {
    static const BlockCipher::Tables tables(true, true);
    return tables;
  }
  if (v.lsb_first_bits) {
    static const BlockCipher::Tables tables(true, false);
    return tables;
  }
  if (v.sbox_lsb_first) {
    static const BlockCipher::Tables tables(false, true);
    return tables;
  }
  static const BlockCipher::Tables tables(false, false);
  return tables;
}

}  // namespace

BlockCipher::BlockCipher(const std::uint8_t* key, Variant variant)
    : tables_(&TablesFor(variant)), unswapped_output_(variant.unswapped_output), subkeys_() {
  std::uint8_t bits[65] = {};
  for (int n = 1; n <= 64; ++n) {
    bits[n] = (key[(n - 1) / 8] >> BitShift(n, variant.lsb_first_bits)) & 1;
  }
  std::uint8_t c[28], d[28];
  for (int i = 0; i < 28; ++i) {
    c[i] = bits[kPermutedChoice1[i]];
    d[i] = bits[kPermutedChoice1[28 + i]];
  }
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kKeyShifts[round]; ++s) {
      std::uint8_t c0 = c[0], d0 = d[0];
      for (int i = 0; i < 27; ++i) {
        c[i] = c[i + 1];
        d[i] = d[i + 1];
      }
      c[27] = c0;
      d[27] = d0;
    }
    for (int group = 0; group < 8; ++group) {
      std::uint8_t six = 0;
      for (int b = 0; b < 6; ++b) {
        int source = kPermutedChoice2[group * 6 + b];  // 1..56 over C then D
        six = static_cast<std::uint8_t>(six << 1 | (source <= 28 ? c[source - 1] : d[source - 29]));
      }
      subkeys_[round][group] = six;
    }
  }
}

// f(R, K) = P(S(E(R) xor K)). E's six-bit group g is bits 4g .. 4g+5 of R
// (bit 0 being bit 32, bit 33 bit 1), which a rotation brings to the low
// bits of a word.
std::uint32_t BlockCipher::Round(std::uint32_t right, int round) const {
  const std::uint8_t* k = subkeys_[round];
  const auto& sp = tables_->sp;
  std::uint32_t f = 0;
  for (int g = 0; g < 8; ++g) f |= sp[g][(RotateRight(right, 27 - 4 * g) & 0x3F) ^ k[g]];
  return f;
}

namespace {

std::uint64_t Permute(const std::uint64_t (&table)[8][256], std::uint64_t bytes_or_bits,
                      bool from_bytes) {
  std::uint64_t out = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned chunk = from_bytes ? (bytes_or_bits >> (8 * i)) & 0xFF
                                : (bytes_or_bits >> (56 - 8 * i)) & 0xFF;
    out |= table[i][chunk];
  }
  return out;
}

std::uint64_t LoadBytes(const std::uint8_t* in) {
  std::uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x |= std::uint64_t{in[i]} << (8 * i);
  return x;
}

void StoreBytes(std::uint64_t x, std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(x >> (8 * i));
}

}  // namespace

void BlockCipher::EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  std::uint64_t x = Permute(tables_->initial, LoadBytes(in), true);
  std::uint32_t l = static_cast<std::uint32_t>(x >> 32);
  std::uint32_t r = static_cast<std::uint32_t>(x);
  for (int i = 0; i < 16; ++i) {
    std::uint32_t next = l ^ Round(r, i);
    l = r;
    r = next;
  }
  if (!unswapped_output_) std::swap(l, r);
  StoreBytes(Permute(tables_->final, std::uint64_t{l} << 32 | r, false), out);
}

void BlockCipher::DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  std::uint64_t x = Permute(tables_->initial, LoadBytes(in), true);
  std::uint32_t l = static_cast<std::uint32_t>(x >> 32);
  std::uint32_t r = static_cast<std::uint32_t>(x);
  // The standard's swap at the end of encryption makes its decryption the
  // same walk with the subkeys reversed; without that swap, swap first.
  if (unswapped_output_) std::swap(l, r);
  for (int i = 15; i >= 0; --i) {
    std::uint32_t next = l ^ Round(r, i);
    l = r;
    r = next;
  }
  StoreBytes(Permute(tables_->final, std::uint64_t{r} << 32 | l, false), out);
}

}  // namespace qm::des
