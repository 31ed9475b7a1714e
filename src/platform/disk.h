// Disks: the SMART interface that sends IDENTIFY DEVICE to an ATA drive.
//
// The blocks are the system's own layouts, byte for byte (little-endian):
//   version block  GETVERSIONINPARAMS, 24 bytes: bVersion, bRevision,
//                  bReserved, bIDEDeviceMap, fCapabilities (DWORD at 4), ...
//   command block  SENDCMDINPARAMS without its data byte, 32 bytes:
//                  cBufferSize (DWORD at 0), the eight IDE registers at 4..11
//                  (features, sector count, sector number, cylinder low,
//                  cylinder high, drive/head, command, reserved),
//                  bDriveNumber at 12, reserved to 31.
//   answer block   SENDCMDOUTPARAMS with 512 data bytes, 528 bytes:
//                  cBufferSize, DRIVERSTATUS (12 bytes), then the data at 16.
//
// Windows: the platform is what GetVersionExA reports; the SMART driver is
// "\\.\Smartvsd " (the 95/98 family) and drive N is "\\.\PhysicalDriveN "
// (the NT family); the requests are DeviceIoControl SMART_GET_VERSION and
// SMART_RCV_DRIVE_DATA.
//
// Linux has neither device. It reports the NT platform; drive N is the
// block device /dev/sdX or else /dev/hdX, X being the kernel's name for
// index N (a..z, aa..zz, aaa...), opened read-only. The version request
// succeeds for a block device and sets the IDENTIFY capability (bit 0) when
// the device takes ATA commands (SCSI generic ioctls or the IDE identity
// ioctl); the drive data request sends the command block's registers as an
// ATA PASS-THROUGH(16) command (SG_IO) or, where that is not offered, reads
// the kernel's copy of the IDENTIFY data (HDIO_GET_IDENTITY).
//
// The functions are reached through a table so that tests can put a fake
// device in its place.
#ifndef QM_PLATFORM_DISK_H_
#define QM_PLATFORM_DISK_H_

#include <array>
#include <cstdint>

namespace qm::disk {

// Platform identifiers as GetVersionExA reports them.
enum Platform : int {
  kPlatformWin32s = 0,
  kPlatformWindows = 1,  // the 95/98 family
  kPlatformNt = 2,
};

enum class DeviceKind {
  kSmartDriver,    // one device for all drives; the command block selects
  kPhysicalDrive,  // one device per drive number
};

using Device = std::intptr_t;

using VersionBlock = std::array<std::uint8_t, 24>;
using CommandBlock = std::array<std::uint8_t, 32>;
using AnswerBlock = std::array<std::uint8_t, 528>;

// Capability flags of the version block (fCapabilities).
constexpr std::uint32_t kCapAtaIdentify = 0x01;

struct Api {
  // The platform identifier; that of a failed query is 0.
  int (*platform)();
  // Opens the device of `kind` (and `drive`, for a physical drive).
  bool (*open)(DeviceKind kind, int drive, Device* device);
  // SMART_GET_VERSION into `block`.
  bool (*get_version)(Device device, VersionBlock* block);
  // SMART_RCV_DRIVE_DATA: `command` in, `answer` out.
  bool (*receive_drive_data)(Device device, const CommandBlock& command, AnswerBlock* answer);
  void (*close)(Device device);
};

// The system's disks. Thread-safe: each call works on its own device.
const Api& System();

}  // namespace qm::disk

#endif  // QM_PLATFORM_DISK_H_
