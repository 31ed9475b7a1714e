#include "hostinfo/disk_serial.h"

#include <cstring>

#include "frame/export.h"

namespace qm::hostinfo {
namespace {

constexpr std::uint32_t kIdentifyBytes = 512;
constexpr std::uint8_t kIdentifyDevice = 0xEC;
constexpr std::uint8_t kMaster = 0xA0;
constexpr std::uint8_t kSlave = 0xB0;
// IDENTIFY words 10 to 19, behind the 16-byte header of the answer.
constexpr int kSerialOffset = 16 + 2 * 10;

// The flags lie little-endian in bytes 4 to 7: 01 00 00 00 gives 1.
std::uint32_t Capabilities(const disk::VersionBlock& v) {
  return static_cast<std::uint32_t>(v[4]) | static_cast<std::uint32_t>(v[5]) << 8 |
         static_cast<std::uint32_t>(v[6]) << 16 | static_cast<std::uint32_t>(v[7]) << 24;
}

// The requests on an open device; the caller closes it.
int Query(disk::Device device, int drive, char* out, const disk::Api& disks) {
  disk::VersionBlock version{};
  if (!disks.get_version(device, &version)) return kDiskVersionFailed;
  std::uint32_t caps = Capabilities(version);
  if (!(caps & disk::kCapAtaIdentify)) return kDiskNoIdentify;
  if (RefusesDrive(caps, drive)) return kDiskRefused;
  disk::AnswerBlock answer{};
  if (!disks.receive_drive_data(device, IdentifyCommand(drive), &answer))
    return kDiskIdentifyFailed;
  // Two characters to a word, the first in its high (second) byte.
  for (int i = 0; i < kDiskSerialLength; i += 2) {
    out[i] = static_cast<char>(answer[kSerialOffset + i + 1]);
    out[i + 1] = static_cast<char>(answer[kSerialOffset + i]);
  }
  return kDiskSerialOk;
}

}  // namespace

disk::CommandBlock IdentifyCommand(int drive) {
  disk::CommandBlock c{};
  // Little-endian: 512 is 0x200, so bytes 0 to 3 become 00 02 00 00.
  for (int i = 0; i < 4; ++i) c[i] = static_cast<std::uint8_t>(kIdentifyBytes >> (8 * i));
  c[5] = 1;                               // sector count
  c[6] = 1;                               // sector number
  // The lowest bit chooses: drives 0 and 2 give 0xA0, drives 1 and 3 give 0xB0.
  c[9] = (drive & 1) ? kSlave : kMaster;  // drive/head
  c[10] = kIdentifyDevice;                // command
  c[12] = static_cast<std::uint8_t>(drive);
  return c;
}

bool RefusesDrive(std::uint32_t capabilities, int drive) {
  // Checked before the shift, whose count must not be negative or reach the type's width. Drive 1
  // tests 0x08.
  if (drive < 0 || drive > 4) return false;
  return (capabilities & (0x10u >> drive)) != 0;
}

int DiskSerial(int drive, char* out, const disk::Api& disks) {
  disk::DeviceKind kind;
  switch (disks.platform()) {
    case disk::kPlatformWin32s:
      return kDiskWin32s;
    case disk::kPlatformWindows:
      kind = disk::DeviceKind::kSmartDriver;
      break;
    case disk::kPlatformNt:
      kind = disk::DeviceKind::kPhysicalDrive;
      break;
    default:
      return kDiskOtherPlatform;
  }
  disk::Device device = 0;
  if (!disks.open(kind, drive, &device)) return kDiskOpenFailed;
  // Query returns early on failure, so closing here covers each of its outcomes.
  int result = Query(device, drive, out, disks);
  disks.close(device);
  return result;
}

}  // namespace qm::hostinfo

extern "C" {

QM_API int QM_CALL GetLocalSerialID(int drive, char* output) {
  return qm::Guarded<int>(qm::hostinfo::kDiskOpenFailed,
                          [&] { return qm::hostinfo::DiskSerial(drive, output); });
}

}  // extern "C"
