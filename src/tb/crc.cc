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
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<T>((c >> 1) ^ polynomial) : static_cast<T>(c >> 1);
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

// x times the two constants of k, folded onto the next 16 bytes.
QM_FOLD_ISA inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// Folding by carry-less multiplication (Gopal et al., "Fast CRC Computation
// for Generic Polynomials Using PCLMULQDQ"): four lanes of 16 bytes are
// folded forward over 64 bytes at a time, then into one lane, reduced to 64
// bits and to the 32-bit register by Barrett reduction. The constants are
// x^k mod P for the reflected polynomial, and P and its quotient.
// REQUIRES: size >= 64 and a multiple of 16.
QM_FOLD_TARGET std::uint32_t Crc32Fold(std::uint32_t crc, const unsigned char* p,
                                       std::size_t size) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124LL);
  const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
  __m128i x1 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load128(p + 16);
  __m128i x3 = Load128(p + 32);
  __m128i x4 = Load128(p + 48);
  p += 64;
  size -= 64;
  while (size >= 64) {
    x1 = Fold(x1, k1k2, Load128(p));
    x2 = Fold(x2, k1k2, Load128(p + 16));
    x3 = Fold(x3, k1k2, Load128(p + 32));
    x4 = Fold(x4, k1k2, Load128(p + 48));
    p += 64;
    size -= 64;
  }
  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  while (size >= 16) {
    x1 = Fold(x1, k3k4, Load128(p));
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

bool Crc32Folds() {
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
  if (size >= 64 && crc_detail::Crc32Folds()) {
    std::size_t folded = size & ~std::size_t{15};
    crc = Crc32Fold(crc, p, folded);
    p += folded;
    size -= folded;
  }
#endif
  return Crc32Slices(crc, p, size) ^ 0xFFFFFFFFu;
}

std::uint16_t Crc16Modbus(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  const auto& t = kCrc16.t;
  std::uint32_t crc = 0xFFFF;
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

}  // namespace qm::tb
