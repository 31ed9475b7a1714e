#include "tb/crc.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>

#include "platform/cpu.h"
#define QM_CRC_CAN_FOLD 1
#endif

namespace qm::tb {
namespace {

constexpr std::uint32_t kCrc32Polynomial = 0xEDB88320u;
constexpr std::uint16_t kCrc16Polynomial = 0xA001;

// t[k][b]: the register after byte b followed by k zero bytes, so that k+1
// bytes are taken in one step of independent look-ups (slicing).
template <typename T, int kSlices>
struct SliceTables {
  T t[kSlices][256];
};

template <typename T, int kSlices>
constexpr SliceTables<T, kSlices> MakeTables(T polynomial) {
  SliceTables<T, kSlices> tables{};
  for (unsigned i = 0; i < 256; ++i) {
    T c = static_cast<T>(i);
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? static_cast<T>((c >> 1) ^ polynomial) : static_cast<T>(c >> 1);
    tables.t[0][i] = c;
  }
  for (int s = 1; s < kSlices; ++s) {
    for (unsigned i = 0; i < 256; ++i) {
      T prev = tables.t[s - 1][i];
      tables.t[s][i] = static_cast<T>((prev >> 8) ^ tables.t[0][prev & 0xFF]);
    }
  }
  return tables;
}

constexpr auto kCrc32 = MakeTables<std::uint32_t, 16>(kCrc32Polynomial);
constexpr auto kCrc16 = MakeTables<std::uint16_t, 8>(kCrc16Polynomial);

inline std::uint32_t Load32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The register (before the final XOR) after `size` more bytes.
std::uint32_t Crc32Slices(std::uint32_t crc, const unsigned char* p, std::size_t size) {
  const auto& t = kCrc32.t;
  while (size >= 16) {
    std::uint32_t a = crc ^ Load32(p);
    std::uint32_t b = Load32(p + 4);
    std::uint32_t c = Load32(p + 8);
    std::uint32_t d = Load32(p + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    p += 16;
    size -= 16;
  }
  while (size-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

std::uint16_t Crc16Slices(std::uint32_t crc, const unsigned char* p, std::size_t size) {
  const auto& t = kCrc16.t;
  while (size >= 8) {
    std::uint32_t a = crc ^ Load32(p);
    std::uint32_t b = Load32(p + 4);
    crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
          t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return static_cast<std::uint16_t>(crc);
}

// The folding constants of a reflected CRC whose register fits 32 bits,
// from its polynomial P of degree 32: x^k mod P for the fold distances
// (four lanes of 128 bits, one lane, 64 bits), bit-reflected and shifted
// left by one, and P and floor(x^64 / P) reflected over 33 bits for the
// Barrett reduction. CRC-16/MODBUS folds as a CRC of P16 * x^16: its
// register is the 16-bit one, zero-extended.
struct FoldConstants {
  std::uint64_t k544, k480, k160, k96, k64, mu, p;
};

constexpr std::uint64_t Reflect(std::uint64_t v, int bits) {
  std::uint64_t r = 0;
  for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
  return r;
}

constexpr std::uint64_t XPowerMod(int n, std::uint64_t p) {
  std::uint64_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if (r >> 32 & 1) r ^= p;
  }
  return r;
}

constexpr std::uint64_t X64DividedBy(std::uint64_t p) {
  std::uint64_t q = 0, r = 0;
  for (int i = 64; i >= 0; --i) {
    r = r << 1 | (i == 64 ? 1 : 0);
    if (r >> 32 & 1) {
      r ^= p;
      q |= std::uint64_t{1} << i;
    }
  }
  return q;
}

constexpr FoldConstants MakeFoldConstants(std::uint64_t p) {
  auto k = [p](int n) { return Reflect(XPowerMod(n, p), 32) << 1; };
  return {k(544), k(480), k(160), k(96), k(64), Reflect(X64DividedBy(p), 33), Reflect(p, 33)};
}

constexpr FoldConstants kCrc32Fold = MakeFoldConstants(0x104C11DB7ull);
constexpr FoldConstants kCrc16Fold = MakeFoldConstants(0x180050000ull);
// The published constants of CRC-32 check the derivation.
static_assert(kCrc32Fold.k544 == 0x154442bd4 && kCrc32Fold.k480 == 0x1c6e41596 &&
                  kCrc32Fold.k160 == 0x1751997d0 && kCrc32Fold.k96 == 0x0ccaa009e &&
                  kCrc32Fold.k64 == 0x163cd6124 && kCrc32Fold.mu == 0x1f7011641 &&
                  kCrc32Fold.p == 0x1db710641,
              "CRC-32 folding constants");

#if defined(QM_CRC_CAN_FOLD)

// 32-bit Windows keeps its stack 4-byte aligned; the vector spills need 16.
#define QM_FOLD_ISA __attribute__((target("pclmul,sse4.1")))
#if defined(__i386__)
#define QM_FOLD_TARGET __attribute__((target("pclmul,sse4.1"), force_align_arg_pointer))
#else
#define QM_FOLD_TARGET QM_FOLD_ISA
#endif

QM_FOLD_ISA inline __m128i Load128(const unsigned char* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

QM_FOLD_ISA inline __m128i Pair(std::uint64_t high, std::uint64_t low) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// x times the two constants of k, folded onto the next 16 bytes.
QM_FOLD_ISA inline __m128i FoldLane(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// Folding by carry-less multiplication (Gopal et al., "Fast CRC Computation
// for Generic Polynomials Using PCLMULQDQ"): four lanes of 16 bytes are
// folded forward over 64 bytes at a time, then into one lane, reduced to 64
// bits and to the 32-bit register by Barrett reduction. Returns the
// register after the bytes.
// REQUIRES: size >= 64 and a multiple of 16.
QM_FOLD_TARGET std::uint32_t Fold(std::uint32_t crc, const unsigned char* p, std::size_t size,
                                  const FoldConstants& c) {
  const __m128i k1k2 = Pair(c.k480, c.k544);
  const __m128i k3k4 = Pair(c.k96, c.k160);
  const __m128i k5k0 = Pair(0, c.k64);
  const __m128i poly = Pair(c.mu, c.p);
  __m128i x1 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load128(p + 16);
  __m128i x3 = Load128(p + 32);
  __m128i x4 = Load128(p + 48);
  p += 64;
  size -= 64;
  while (size >= 64) {
    x1 = FoldLane(x1, k1k2, Load128(p));
    x2 = FoldLane(x2, k1k2, Load128(p + 16));
    x3 = FoldLane(x3, k1k2, Load128(p + 32));
    x4 = FoldLane(x4, k1k2, Load128(p + 48));
    p += 64;
    size -= 64;
  }
  x1 = FoldLane(x1, k3k4, x2);
  x1 = FoldLane(x1, k3k4, x3);
  x1 = FoldLane(x1, k3k4, x4);
  while (size >= 16) {
    x1 = FoldLane(x1, k3k4, Load128(p));
    p += 16;
    size -= 16;
  }

  // 128 bits to 64.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k5k0, 0x00),
                    _mm_srli_si128(x, 4));
  // Barrett reduction to 32 bits.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

bool ProcessorFolds() {
  cpu::Registers r = cpu::Cpuid(1);
  const std::uint32_t kPclmulqdq = 1u << 1;
  const std::uint32_t kSse41 = 1u << 19;
  return cpu::Cpuid(0).eax >= 1 && (r.ecx & kPclmulqdq) != 0 && (r.ecx & kSse41) != 0;
}

#endif  // QM_CRC_CAN_FOLD

}  // namespace

namespace crc_detail {

std::uint32_t Crc32Tables(const void* data, std::size_t size) {
  return Crc32Slices(0xFFFFFFFFu, static_cast<const unsigned char*>(data), size) ^ 0xFFFFFFFFu;
}

std::uint16_t Crc16Tables(const void* data, std::size_t size) {
  return Crc16Slices(0xFFFF, static_cast<const unsigned char*>(data), size);
}

bool Folds() {
#if defined(QM_CRC_CAN_FOLD)
  static const bool folds = ProcessorFolds();
  return folds;
#else
  return false;
#endif
}

}  // namespace crc_detail

std::uint32_t Crc32(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t crc = 0xFFFFFFFFu;
#if defined(QM_CRC_CAN_FOLD)
  if (size >= 64 && crc_detail::Folds()) {
    std::size_t folded = size & ~std::size_t{15};
    crc = Fold(crc, p, folded, kCrc32Fold);
    p += folded;
    size -= folded;
  }
#endif
  return Crc32Slices(crc, p, size) ^ 0xFFFFFFFFu;
}

std::uint16_t Crc16Modbus(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t crc = 0xFFFF;
#if defined(QM_CRC_CAN_FOLD)
  if (size >= 64 && crc_detail::Folds()) {
    std::size_t folded = size & ~std::size_t{15};
    crc = Fold(crc, p, folded, kCrc16Fold);
    p += folded;
    size -= folded;
  }
#endif
  return Crc16Slices(crc, p, size);
}

}  // namespace qm::tb
