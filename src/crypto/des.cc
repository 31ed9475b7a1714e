#include "crypto/des.h"

#include <utility>

namespace qm::des {
namespace {

// The tables of FIPS 46-3, numbered from 1 as published.
constexpr std::uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

constexpr std::uint8_t kPermutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                            26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                            3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

constexpr std::uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::uint8_t kKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Row by row, 16 values each.
constexpr std::uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Where bit n (from 1) of a key or block sits in its byte.
constexpr int BitShift(int n, bool lsb_first) {
  int k = (n - 1) % 8;
  return lsb_first ? k : 7 - k;
}

constexpr std::uint32_t RotateRight(std::uint32_t x, int n) {
  n &= 31;
  return n == 0 ? x : (x >> n) | (x << (32 - n));
}

}  // namespace

// Inside the cipher a 64-bit block keeps bit n (from 1) at bit 64 - n of a
// word, so that L is the high half and R the low half, each with its bit n
// at bit 32 - n. The key's C and D halves after PC-1 lie in one 56-bit word
// the same way: bit s (from 1, C then D) at bit 56 - s.
//
// Every permutation is a table per nibble of its input: sixteen look-ups
// whose tables (2 KB each) stay in the first-level cache beside the S-boxes.
struct BlockCipher::Tables {
  std::uint64_t initial[16][16];  // nibble c of the 8 input bytes (byte c/2) -> permuted bits
  std::uint64_t final[16][16];    // pre-output bits 4c+1..4c+4 -> output bytes, byte j at bits 8j
  std::uint32_t sp[8][64];        // S-box, six-bit input -> its bits after P
  std::uint64_t pc1[16][16];      // nibble c of the 8 key bytes -> C and D bits
  std::uint64_t pc2[14][16];      // bits 4c..4c+3 of C and D -> subkey groups, group g in byte g
};

namespace {

constexpr BlockCipher::Tables MakeTables(bool lsb_first_bits, bool sbox_lsb_first) {
  BlockCipher::Tables t{};
  // The final permutation is the inverse of the initial one: output bit q is
  // pre-output bit m exactly when IP[m] = q.
  int ip_position_of[65] = {};  // input bit n -> the m with IP[m] = n
  for (int m = 1; m <= 64; ++m) ip_position_of[kInitialPermutation[m - 1]] = m;
  int pc1_position_of[65] = {};  // key bit n -> the s with PC-1[s] = n, 0 when dropped
  for (int s = 1; s <= 56; ++s) pc1_position_of[kPermutedChoice1[s - 1]] = s;

  for (int c = 0; c < 16; ++c) {
    for (int value = 0; value < 16; ++value) {
      std::uint64_t in = 0, out = 0, key = 0;
      for (int k = 0; k < 4; ++k) {
        // Input bits: the byte bit 4 (c % 2) + k of byte c / 2.
        int byte_bit = 4 * (c % 2) + k;
        for (int n = 8 * (c / 2) + 1; n <= 8 * (c / 2) + 8; ++n) {
          if (BitShift(n, lsb_first_bits) != byte_bit || ((value >> k) & 1) == 0) continue;
          in |= std::uint64_t{1} << (64 - ip_position_of[n]);
          if (pc1_position_of[n] != 0) key |= std::uint64_t{1} << (56 - pc1_position_of[n]);
        }
        // Pre-output bit n = 4c + 4 - k (the nibble's bits, most significant
        // first) lands on output bit IP[n].
        if ((value >> k) & 1) {
          int n = 4 * c + 4 - k;
          int q = kInitialPermutation[n - 1];
          out |= std::uint64_t{1} << (8 * ((q - 1) / 8) + BitShift(q, lsb_first_bits));
        }
      }
      t.initial[c][value] = in;
      t.final[c][value] = out;
      t.pc1[c][value] = key;
    }
  }

  for (int c = 0; c < 14; ++c) {
    for (int value = 0; value < 16; ++value) {
      std::uint64_t groups = 0;
      for (int i = 0; i < 48; ++i) {
        int bit = 56 - kPermutedChoice2[i];  // where PC-2's source lies in the word
        if (bit / 4 != c || ((value >> (bit % 4)) & 1) == 0) continue;
        int g = i / 6, b = i % 6;  // b = 0 is the group's most significant bit
        groups |= std::uint64_t{1} << (8 * g + 5 - b);
      }
      t.pc2[c][value] = groups;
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
      t.sp[box][v] = word;
    }
  }
  return t;
}

// Made by the compiler; the unswapped output needs no tables of its own.
constexpr BlockCipher::Tables kTables[2][2] = {{MakeTables(false, false), MakeTables(false, true)},
                                               {MakeTables(true, false), MakeTables(true, true)}};

std::uint64_t LoadBytes(const std::uint8_t* in) {
  std::uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x |= std::uint64_t{in[i]} << (8 * i);
  return x;
}

void StoreBytes(std::uint64_t x, std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// Nibble c of the bytes is bits 4c..4c+3 of their little-endian word.
std::uint64_t PermuteBytes(const std::uint64_t (&table)[16][16], std::uint64_t bytes) {
  std::uint64_t out = 0;
  for (int c = 0; c < 16; ++c) out |= table[c][(bytes >> (4 * c)) & 0xF];
  return out;
}

std::uint32_t Rotate28(std::uint32_t x, int n) { return ((x << n) | (x >> (28 - n))) & 0xFFFFFFFu; }

}  // namespace

BlockCipher::BlockCipher(const std::uint8_t* key, Variant variant)
    : tables_(&kTables[variant.lsb_first_bits][variant.sbox_lsb_first]),
      unswapped_output_(variant.unswapped_output),
      subkeys_() {
  std::uint64_t cd = PermuteBytes(tables_->pc1, LoadBytes(key));
  std::uint32_t c = static_cast<std::uint32_t>(cd >> 28);
  std::uint32_t d = static_cast<std::uint32_t>(cd & 0xFFFFFFFu);
  for (int round = 0; round < 16; ++round) {
    c = Rotate28(c, kKeyShifts[round]);
    d = Rotate28(d, kKeyShifts[round]);
    std::uint64_t word = std::uint64_t{c} << 28 | d;
    std::uint64_t groups = 0;
    for (int n = 0; n < 14; ++n) groups |= tables_->pc2[n][(word >> (4 * n)) & 0xF];
    auto group = [groups](int g) { return static_cast<std::uint32_t>(groups >> (8 * g)) & 0x3F; };
    subkeys_[round][0] = group(6) | group(4) << 8 | group(2) << 16 | group(0) << 24;
    subkeys_[round][1] = group(5) | group(3) << 8 | group(1) << 16 | group(7) << 24;
  }
}

// f(R, K) = P(S(E(R) xor K)). E's six-bit group g is bits 4g .. 4g+5 of R
// (bit 0 being bit 32, bit 33 bit 1), that is the low six bits of R rotated
// right by 27 - 4g: two rotations line up four groups each, a byte apart,
// and one XOR each adds their subkey groups.
std::uint32_t BlockCipher::Round(std::uint32_t right, int round) const {
  const auto& sp = tables_->sp;
  std::uint32_t even = RotateRight(right, 3) ^ subkeys_[round][0];
  std::uint32_t odd = RotateRight(right, 7) ^ subkeys_[round][1];
  return sp[6][even & 0x3F] | sp[4][(even >> 8) & 0x3F] | sp[2][(even >> 16) & 0x3F] |
         sp[0][(even >> 24) & 0x3F] | sp[5][odd & 0x3F] | sp[3][(odd >> 8) & 0x3F] |
         sp[1][(odd >> 16) & 0x3F] | sp[7][(odd >> 24) & 0x3F];
}

namespace {

// The pre-output block as bytes: bits 1..8 (the top byte of the word) are
// nibbles 0 and 1, most significant first.
std::uint64_t FinalPermutation(const BlockCipher::Tables& t, std::uint64_t bits) {
  std::uint64_t out = 0;
  for (int c = 0; c < 16; ++c) out |= t.final[c][(bits >> (60 - 4 * c)) & 0xF];
  return out;
}

}  // namespace

// A block's rounds are one chain of dependent look-ups; blocks of a text
// are independent, so several go through the rounds side by side and the
// processor overlaps their chains.
template <int kWays>
void BlockCipher::CryptBlocks(const std::uint8_t* in, std::uint8_t* out, bool decrypt) const {
  std::uint32_t l[kWays], r[kWays];
  for (int w = 0; w < kWays; ++w) {
    std::uint64_t x = PermuteBytes(tables_->initial, LoadBytes(in + kBlockBytes * w));
    l[w] = static_cast<std::uint32_t>(x >> 32);
    r[w] = static_cast<std::uint32_t>(x);
    // The standard's swap at the end of encryption makes its decryption the
    // same walk with the subkeys reversed; without that swap, swap first.
    if (decrypt && unswapped_output_) std::swap(l[w], r[w]);
  }
  for (int n = 0; n < 16; ++n) {
    int round = decrypt ? 15 - n : n;
    for (int w = 0; w < kWays; ++w) {
      std::uint32_t next = l[w] ^ Round(r[w], round);
      l[w] = r[w];
      r[w] = next;
    }
  }
  for (int w = 0; w < kWays; ++w) {
    bool l_first = decrypt ? false : unswapped_output_;
    std::uint64_t bits =
        l_first ? std::uint64_t{l[w]} << 32 | r[w] : std::uint64_t{r[w]} << 32 | l[w];
    StoreBytes(FinalPermutation(*tables_, bits), out + kBlockBytes * w);
  }
}

void BlockCipher::EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  CryptBlocks<1>(in, out, false);
}

void BlockCipher::DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  CryptBlocks<1>(in, out, true);
}

namespace {
constexpr int kWays = 4;
}  // namespace

void BlockCipher::EncryptBlocks(const std::uint8_t* in, std::uint8_t* out,
                                std::size_t blocks) const {
  for (; blocks >= kWays; blocks -= kWays, in += kWays * kBlockBytes, out += kWays * kBlockBytes) {
    CryptBlocks<kWays>(in, out, false);
  }
  for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes)
    CryptBlocks<1>(in, out, false);
}

void BlockCipher::DecryptBlocks(const std::uint8_t* in, std::uint8_t* out,
                                std::size_t blocks) const {
  for (; blocks >= kWays; blocks -= kWays, in += kWays * kBlockBytes, out += kWays * kBlockBytes) {
    CryptBlocks<kWays>(in, out, true);
  }
  for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) CryptBlocks<1>(in, out, true);
}

}  // namespace qm::des
