// The serial number of an ATA disk, from its IDENTIFY DEVICE data.
#ifndef QM_HOSTINFO_DISK_SERIAL_H_
#define QM_HOSTINFO_DISK_SERIAL_H_

#include "platform/disk.h"

namespace qm::hostinfo {

// Characters that GetLocalSerialID writes (no terminator follows).
constexpr int kDiskSerialLength = 20;

enum DiskSerialCode : int {
  kDiskSerialOk = 1,
  kDiskOtherPlatform = 0,
  kDiskOpenFailed = -1,
  kDiskVersionFailed = -2,
  kDiskNoIdentify = -3,
  kDiskRefused = -4,
  kDiskIdentifyFailed = -5,
  kDiskWin32s = -9,
};

// The SMART command block that asks drive `drive` for IDENTIFY DEVICE.
disk::CommandBlock IdentifyCommand(int drive);

// Whether the capability flags refuse the drive before IDENTIFY is sent:
// the bit 0x10 >> drive, for drives 0 to 4 (bits 4 to 0); never for others.
bool RefusesDrive(std::uint32_t capabilities, int drive);

// GetLocalSerialID over `disks`. Writes out[0..19] only when it returns 1.
int DiskSerial(int drive, char* out, const disk::Api& disks = disk::System());

}  // namespace qm::hostinfo

#endif  // QM_HOSTINFO_DISK_SERIAL_H_
