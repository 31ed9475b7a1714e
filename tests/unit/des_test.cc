// The table-driven DES core against published vectors (standard form) and
// against a literal bit-array rendering of the cipher, in every mix of the
// three departures from the standard.
#include "crypto/des.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using qm::des::BlockCipher;
using qm::des::Variant;
using Block = std::array<std::uint8_t, 8>;

// Reads 16 hex digits, two to a byte. A string that ends before the last pair makes substr or
// stoul throw.
Block FromHex(const std::string& hex) {
  Block b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return b;
}

// Upper case, because the tests compare this text directly with the upper-case vectors below.
std::string ToHex(const Block& b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

// ---- The reference: the cipher step by step on arrays of bits numbered
// from 1, as the tables of FIPS 46-3 number them.
namespace reference {

const int kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                     62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                     57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                     61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const int kFp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                     38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                     36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                     34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
const int kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const int kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
const int kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                      35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                      46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const int kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                      26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                      51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
const int kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const int kS[8][4][16] = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
                           {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
                           {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
                           {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
                          {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
                           {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
                           {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
                           {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
                          {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
                           {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
                           {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
                           {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
                          {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
                           {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
                           {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
                           {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
                          {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
                           {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
                           {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
                           {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
                          {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
                           {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
                           {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
                           {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
                          {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
                           {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
                           {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
                           {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
                          {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
                           {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
                           {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
                           {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Index 0 unused: bit n is element n.
using Bits64 = std::array<int, 65>;
using Bits48 = std::array<int, 49>;
using Bits32 = std::array<int, 33>;

// Bit n is bit (n-1) mod 8 of byte (n-1) div 8, counted from the least or
// (standard) the most significant bit.
Bits64 ToBits(const Block& bytes, bool lsb_first) {
  // A first byte of 80 hex sets only bit 1 in the standard order, and only bit 8 when counting
  // from the least significant bit.
  Bits64 bits{};
  for (int n = 1; n <= 64; ++n) {
    int k = (n - 1) % 8;
    bits[n] = (bytes[(n - 1) / 8] >> (lsb_first ? k : 7 - k)) & 1;
  }
  return bits;
}

// Undoes ToBits when given the same lsb_first; with the other value each byte would come out
// bit-reversed.
Block ToBytes(const Bits64& bits, bool lsb_first) {
  Block bytes{};
  for (int n = 1; n <= 64; ++n) {
    int k = (n - 1) % 8;
    if (bits[n]) bytes[(n - 1) / 8] |= static_cast<std::uint8_t>(1 << (lsb_first ? k : 7 - k));
  }
  return bytes;
}

// The round function: expands r to 48 bits, xors in the subkey, sends each group of six through
// its S-box and permutes the 32 result bits. The flag changes only the order in which a box's four
// bits are laid down.
Bits32 F(const Bits32& r, const Bits48& k, bool sbox_lsb_first) {
  Bits48 e{};
  for (int j = 1; j <= 48; ++j) e[j] = r[kE[j - 1]] ^ k[j];
  Bits32 s{};
  for (int box = 0; box < 8; ++box) {
    // Points one element before the group, so that b keeps the numbering from 1. For box 7 it
    // points at e[42], and b[1] to b[6] are e[43] to e[48].
    const int* b = &e[6 * box];  // b[1] .. b[6]
    // The outer two bits choose the row and the inner four the column. Input 011011 gives row 1
    // and column 13, where the first box holds 5.
    int row = 2 * b[1] + b[6];
    int column = 8 * b[2] + 4 * b[3] + 2 * b[4] + b[5];
    int value = kS[box][row][column];
    for (int t = 0; t < 4; ++t) {
      // The value 5 is laid down as 0, 1, 0, 1 in the standard order and as 1, 0, 1, 0 with the
      // least significant bit first.
      s[4 * box + 1 + t] = (value >> (sbox_lsb_first ? t : 3 - t)) & 1;
    }
  }
  Bits32 out{};
  for (int j = 1; j <= 32; ++j) out[j] = s[kP[j - 1]];
  return out;
}

Bits32 Xor(const Bits32& a, const Bits32& b) {
  Bits32 x{};
  for (int i = 1; i <= 32; ++i) x[i] = a[i] ^ b[i];
  return x;
}

// Builds all 16 subkeys, runs the rounds and applies the final permutation. The departures act in
// separate places: the bit order where bytes become bits and back, the S-box order inside F, and
// the unswapped output in how the halves are joined and, for decryption, taken apart.
Block Crypt(const Block& key, const Block& block, const Variant& v, bool decrypt) {
  Bits64 key_bits = ToBits(key, v.lsb_first_bits);
  std::array<int, 29> c{}, d{};
  for (int i = 1; i <= 28; ++i) {
    c[i] = key_bits[kPc1[i - 1]];
    d[i] = key_bits[kPc1[27 + i]];
  }
  std::array<Bits48, 17> subkeys{};
  for (int round = 1; round <= 16; ++round) {
    // The rotations build up from round to round, so c and d must not be reset and the rounds must
    // be worked out in order.
    for (int s = 0; s < kShifts[round - 1]; ++s) {
      // The first bits are saved because the shift to the left overwrites them; they come back in
      // at position 28.
      int c1 = c[1], d1 = d[1];
      for (int i = 1; i < 28; ++i) {
        c[i] = c[i + 1];
        d[i] = d[i + 1];
      }
      c[28] = c1;
      d[28] = d1;
    }
    for (int j = 1; j <= 48; ++j) {
      int source = kPc2[j - 1];
      // Entry 25 of the table is 41, for example, so subkey bit 25 is d[13].
      subkeys[round][j] = source <= 28 ? c[source] : d[source - 28];
    }
  }

  Bits64 in = ToBits(block, v.lsb_first_bits);
  Bits32 l{}, r{};
  for (int i = 1; i <= 32; ++i) {
    l[i] = in[kIp[i - 1]];
    r[i] = in[kIp[31 + i]];
  }
  Bits32 first, second;  // the halves the inverse permutation is applied to, in order
  if (!decrypt) {
    for (int i = 1; i <= 16; ++i) {
      Bits32 next = Xor(l, F(r, subkeys[i], v.sbox_lsb_first));
      l = r;
      r = next;
    }
    // Here l and r are L16 and R16. The standard joins them as R16 L16, which is what lets
    // decryption reuse the encryption rounds; the departure keeps L16 R16.
    first = v.unswapped_output ? l : r;
    second = v.unswapped_output ? r : l;
  } else if (v.unswapped_output) {
    // (L, R) becomes (R xor f(L, K_i), L), i from 16 down to 1.
    for (int i = 16; i >= 1; --i) {
      // The halves arrive as L16 and R16. L16 is R15, and R16 is L15 xor f(R15, K16), so xoring
      // f(l) into r gives L15 back while l becomes the new r. Each further pass steps one round
      // back.
      Bits32 next_l = Xor(r, F(l, subkeys[i], v.sbox_lsb_first));
      r = l;
      l = next_l;
    }
    // The loop ends with l = L0 and r = R0, already in the order the initial permutation gave, so
    // no exchange follows.
    first = l;
    second = r;
  } else {
    // The standard: encryption with the subkeys in reverse order.
    for (int i = 16; i >= 1; --i) {
      Bits32 next = Xor(l, F(r, subkeys[i], v.sbox_lsb_first));
      l = r;
      r = next;
    }
    // The rounds started from R16 L16 and so end with L0 in r and R0 in l. Putting r first
    // restores the order.
    first = r;
    second = l;
  }
  Bits64 pre{};
  for (int i = 1; i <= 32; ++i) {
    pre[i] = first[i];
    pre[32 + i] = second[i];
  }
  Bits64 out{};
  for (int j = 1; j <= 64; ++j) out[j] = pre[kFp[j - 1]];
  return ToBytes(out, v.lsb_first_bits);
}

}  // namespace reference

// Runs the core through its single-block entry, with a new cipher object and so a new key set-up
// for each call.
Block FastEncrypt(const Block& key, const Block& in, const Variant& v) {
  Block out{};
  BlockCipher(key.data(), v).EncryptBlock(in.data(), out.data());
  return out;
}

Block FastDecrypt(const Block& key, const Block& in, const Variant& v) {
  Block out{};
  BlockCipher(key.data(), v).DecryptBlock(in.data(), out.data());
  return out;
}

// ---- Standard DES: published known answers (FIPS 46 worked example,
// FIPS 81 "Now is the time for all ", SP 800-17 single-bit tests).
struct KnownAnswer {
  // Each field holds 16 upper-case hex digits, eight bytes with the first byte leftmost.
  const char* key;
  const char* plain;
  const char* cipher;
};

// In a key of 01 bytes only bits that kPc1 drops are set, so the rounds see an all-zero key. The
// rows with that key thus test one plaintext bit at a time, and the last row tests a single key
// bit.
const KnownAnswer kKnownAnswers[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0123456789ABCDEF", "68652074696D6520", "6A271787AB8883F9"},
    {"0123456789ABCDEF", "666F7220616C6C20", "893D51EC4B563B53"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
};

TEST(DesStandard, TheCoreGivesThePublishedAnswers) {
  for (const KnownAnswer& k : kKnownAnswers) {
    SCOPED_TRACE(std::string("key ") + k.key + " plain " + k.plain);
    Block key = FromHex(k.key), plain = FromHex(k.plain);
    EXPECT_EQ(ToHex(FastEncrypt(key, plain, qm::des::kStandardVariant)), k.cipher);
    EXPECT_EQ(ToHex(FastDecrypt(key, FromHex(k.cipher), qm::des::kStandardVariant)), k.plain);
  }
}

// The tests of the departures take the reference's answers as the truth, so it must first prove
// itself on vectors from outside.
TEST(DesStandard, TheReferenceGivesThePublishedAnswers) {
  for (const KnownAnswer& k : kKnownAnswers) {
    SCOPED_TRACE(std::string("key ") + k.key + " plain " + k.plain);
    Block key = FromHex(k.key), plain = FromHex(k.plain);
    EXPECT_EQ(ToHex(reference::Crypt(key, plain, qm::des::kStandardVariant, false)), k.cipher);
    EXPECT_EQ(ToHex(reference::Crypt(key, FromHex(k.cipher), qm::des::kStandardVariant, true)),
              k.plain);
  }
}

// ---- The departures, one by one and together.
std::string Describe(const Variant& v) {
  return std::string("lsb_first_bits=") + (v.lsb_first_bits ? "1" : "0") +
         " sbox_lsb_first=" + (v.sbox_lsb_first ? "1" : "0") +
         " unswapped_output=" + (v.unswapped_output ? "1" : "0");
}

TEST(DesVariants, TheCoreMatchesTheReferenceInEveryMixOfDepartures) {
  // A fixed seed makes the same keys and blocks come up on every run, so a failure can be
  // repeated.
  std::mt19937 random(20241106);
  for (int mix = 0; mix < 8; ++mix) {
    // Each bit of mix switches one departure: mix 0 is the standard form, and mix 5, binary 101,
    // turns on lsb_first_bits and unswapped_output but not sbox_lsb_first.
    Variant v{(mix & 1) != 0, (mix & 2) != 0, (mix & 4) != 0};
    SCOPED_TRACE(Describe(v));
    for (int trial = 0; trial < 150; ++trial) {
      Block key{}, block{};
      for (auto& b : key) b = static_cast<std::uint8_t>(random());
      for (auto& b : block) b = static_cast<std::uint8_t>(random());
      Block expected = reference::Crypt(key, block, v, false);
      ASSERT_EQ(ToHex(FastEncrypt(key, block, v)), ToHex(expected))
          << "key " << ToHex(key) << " block " << ToHex(block);
      // Shows that the reference's own decryption branch undoes its encryption, so a failure here
      // points at the reference and not at the core.
      ASSERT_EQ(ToHex(reference::Crypt(key, expected, v, true)), ToHex(block));
      ASSERT_EQ(ToHex(FastDecrypt(key, expected, v)), ToHex(block));
    }
  }
}

// Texts go through the rounds several blocks side by side: every count of
// blocks, in every mix of departures, gives each block's own answer.
TEST(DesVariants, BlocksSideBySideGiveEachBlocksOwnAnswer) {
  std::mt19937 random(8);
  for (int mix = 0; mix < 8; ++mix) {
    Variant v{(mix & 1) != 0, (mix & 2) != 0, (mix & 4) != 0};
    SCOPED_TRACE(Describe(v));
    for (std::size_t blocks = 1; blocks <= 11; ++blocks) {
      Block key{};
      for (auto& b : key) b = static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> text(8 * blocks);
      for (auto& b : text) b = static_cast<std::uint8_t>(random());
      BlockCipher des(key.data(), v);
      std::vector<std::uint8_t> together(text.size()), back(text.size());
      des.EncryptBlocks(text.data(), together.data(), blocks);
      des.DecryptBlocks(together.data(), back.data(), blocks);
      ASSERT_EQ(back, text) << blocks << " blocks";
      for (std::size_t i = 0; i < blocks; ++i) {
        Block in{}, expected{};
        std::copy(text.begin() + static_cast<long>(8 * i),
                  text.begin() + static_cast<long>(8 * i + 8), in.begin());
        expected = reference::Crypt(key, in, v, false);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(),
                               together.begin() + static_cast<long>(8 * i)))
            << "block " << i << " of " << blocks;
      }
    }
  }
}

// Bit i moves to bit 7 - i, so 01 hex becomes 80 and 13 becomes C8. Doing it twice gives the byte
// back.
std::uint8_t Reversed(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | ((b >> i) & 1) << (7 - i));
  return r;
}

// The bytes keep their places; only the bits within each byte are turned round.
Block Reversed(const Block& b) {
  Block r{};
  for (int i = 0; i < 8; ++i) r[i] = Reversed(b[i]);
  return r;
}

// Two departures have plain meanings outside the cipher; the core must
// agree with them, independently of the reference.
TEST(DesVariants, LsbFirstBitsIsStandardDesOnBitReversedBytes) {
  Variant v{true, false, false};
  for (const KnownAnswer& k : kKnownAnswers) {
    Block key = FromHex(k.key), plain = FromHex(k.plain);
    // Reversing the bytes cancels the changed bit numbering, so the rounds see the same bits as in
    // the standard case. The result is written with the same numbering, which is why the expected
    // cipher text is reversed too.
    EXPECT_EQ(ToHex(FastEncrypt(Reversed(key), Reversed(plain), v)),
              ToHex(Reversed(FromHex(k.cipher))));
  }
}

// Standard bit order: IP of a block, as bytes.
Block InitialPermutation(const Block& b) {
  // Applied to cipher text, this undoes the final permutation and lays bare the two halves as the
  // last round left them, four bytes each.
  reference::Bits64 in = reference::ToBits(b, false), out{};
  for (int j = 1; j <= 64; ++j) out[j] = in[reference::kIp[j - 1]];
  return reference::ToBytes(out, false);
}

TEST(DesVariants, UnswappedOutputExchangesTheHalvesBeforeTheFinalPermutation) {
  Variant unswapped{false, false, true};
  for (const KnownAnswer& k : kKnownAnswers) {
    SCOPED_TRACE(std::string("key ") + k.key + " plain " + k.plain);
    Block key = FromHex(k.key), plain = FromHex(k.plain);
    Block a = InitialPermutation(FastEncrypt(key, plain, unswapped));  // L16 R16
    Block b = InitialPermutation(FromHex(k.cipher));                   // R16 L16
    Block b_swapped{};
    for (int i = 0; i < 4; ++i) {
      b_swapped[i] = b[4 + i];
      b_swapped[4 + i] = b[i];
    }
    EXPECT_EQ(ToHex(a), ToHex(b_swapped));
  }
}

TEST(DesLibraryVariant, KeyBitsThatPcOneDropsAreTheMostSignificantBitsOfTheKeyBytes) {
  // The last key byte is FF, so flipping its top bit clears it, while in the other bytes the flip
  // sets it. Both directions must leave the result alone.
  Block key = FromHex("6B657931323334FF");
  Block block = FromHex("0011223344556677");
  std::string base = ToHex(FastEncrypt(key, block, qm::des::kLibraryVariant));
  for (int i = 0; i < 8; ++i) {
    Block msb = key, lsb = key;
    // Counted from the least significant bit, 80 hex is the eighth bit of its byte, a position
    // that kPc1 does not list. 01 hex is the first, which enters the subkeys and must change the
    // result.
    msb[i] ^= 0x80;
    lsb[i] ^= 0x01;
    EXPECT_EQ(ToHex(FastEncrypt(msb, block, qm::des::kLibraryVariant)), base) << "byte " << i;
    EXPECT_NE(ToHex(FastEncrypt(lsb, block, qm::des::kLibraryVariant)), base) << "byte " << i;
  }
}

TEST(DesLibraryVariant, GivesItsOwnAnswerToTheWorkedExample) {
  // The same key and block as the first known answer, whose standard result is 85E813540F0AB405. A
  // fixed value also catches a change that the core and the reference might share.
  Block key = FromHex("133457799BBCDFF1"), plain = FromHex("0123456789ABCDEF");
  // Worked out once, apart from this suite's reference.
  EXPECT_EQ(ToHex(FastEncrypt(key, plain, qm::des::kLibraryVariant)), "D172A2135BDCCB97");
}

}  // namespace
