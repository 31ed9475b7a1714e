// The pieces of the Linux disk seam that tests reach directly.
#ifndef QM_PLATFORM_POSIX_DISK_LINUX_H_
#define QM_PLATFORM_POSIX_DISK_LINUX_H_

#include <array>
#include <cstdint>
#include <string>

#include "platform/disk.h"

namespace qm::disk::block {

// The kernel's disk name suffix for index `drive`: 0 "a", 25 "z", 26 "aa",
// 702 "aaa". Empty for a negative index.
std::string DiskLetters(int drive);

// Opens a block device by its path, as the drive path does.
bool OpenPath(const char* path, Device* device);

// The ATA PASS-THROUGH(16) command for the registers of a command block: a
// PIO data-in command of one block counted in the sector count register.
std::array<std::uint8_t, 16> AtaPassThrough16(const CommandBlock& command);

}  // namespace qm::disk::block

#endif  // QM_PLATFORM_POSIX_DISK_LINUX_H_
