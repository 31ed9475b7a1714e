// Checks shared by the two datagram targets: the checksum kernels against
// the bitwise definitions of CRC-16/MODBUS and CRC-32, in both widths.
#ifndef QM_FUZZ_TB_CHECKS_H_
#define QM_FUZZ_TB_CHECKS_H_

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "tb/packet.h"

namespace qmfuzz {

inline std::uint32_t BitwiseCrc(const char* data, std::size_t size, int width) {
  if (width == 16) {
    std::uint16_t c = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
      c ^= static_cast<unsigned char>(data[i]);
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
    }
    return c;
  }
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    c ^= static_cast<unsigned char>(data[i]);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

// The packet's checksum digits in both widths equal the definitions written
// as 12 digits; a stamped packet carries them; and changing any one data
// byte changes them (a CRC of either width sees every error of one byte).
inline void CheckChecksums(const qm::tb::TbPacket& decoded) {
  qm::tb::TbPacket p = decoded;
  for (int width : {16, 32}) {
    char digits[13];
    std::snprintf(digits, sizeof digits, "%012lu",
                  static_cast<unsigned long>(BitwiseCrc(p.data, p.length, width)));
    char ours[12];
    qm::tb::ChecksumDigits(p, static_cast<std::uint16_t>(width), ours);
    FUZZ_CHECK(std::memcmp(ours, digits, 12) == 0);
    qm::tb::StampChecksum(&p, static_cast<std::uint16_t>(width));
    FUZZ_CHECK(std::memcmp(p.checksum, digits, 12) == 0);
    if (p.length > 0) {
      std::size_t at = p.length / 2;
      p.data[at] = static_cast<char>(p.data[at] ^ 0x5A);
      qm::tb::ChecksumDigits(p, static_cast<std::uint16_t>(width), ours);
      FUZZ_CHECK(std::memcmp(ours, digits, 12) != 0);
      p.data[at] = static_cast<char>(p.data[at] ^ 0x5A);
    }
  }
}

}  // namespace qmfuzz

#endif  // QM_FUZZ_TB_CHECKS_H_
