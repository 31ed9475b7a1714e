// The checksums of the datagram packets: CRC-16/MODBUS and the CRC-32 of
// IEEE 802.3. Both sides compute the checksum of every block of a file
// transfer on its critical path, so both fold sixteen bytes at a time with
// the carry-less multiply where the processor has one; the tables serve
// other processors and the short tails.
#ifndef QM_TB_CRC_H_
#define QM_TB_CRC_H_

#include <cstddef>
#include <cstdint>

namespace qm::tb {

// Reflected 0xA001, initial value 0xFFFF, no final XOR.
std::uint16_t Crc16Modbus(const void* data, std::size_t size);
// Reflected 0xEDB88320, initial value and final XOR 0xFFFFFFFF.
std::uint32_t Crc32(const void* data, std::size_t size);

namespace crc_detail {
// The table-driven checksums alone, whatever the processor.
std::uint32_t Crc32Tables(const void* data, std::size_t size);
std::uint16_t Crc16Tables(const void* data, std::size_t size);
// Whether the checksums fold by the carry-less multiply on this processor.
bool Folds();
}  // namespace crc_detail

}  // namespace qm::tb

#endif  // QM_TB_CRC_H_
