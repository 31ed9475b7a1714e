// Disks on Linux: IDENTIFY DEVICE through SCSI generic ATA pass-through, or
// the IDE identity ioctl (see platform/disk.h).
#include <fcntl.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/disk.h"
#include "platform/posix/disk_linux.h"

namespace qm::disk {
namespace block {
namespace {

constexpr int kIdentifyBytes = 512;
constexpr int kAnswerDataOffset = 16;
constexpr std::uint8_t kIdentifyDevice = 0xEC;
constexpr unsigned kPassThroughTimeoutMs = 10000;

int Fd(Device d) { return static_cast<int>(d); }

// The ioctl does not exist for this device (as opposed to failing on it).
bool Unsupported(int e) { return e == ENOTTY || e == EINVAL || e == ENOSYS; }

bool TakesScsiGeneric(int fd) {
  int version = 0;
  return ioctl(fd, SG_GET_VERSION_NUM, &version) == 0;
}

bool KernelIdentity(int fd, std::uint8_t* data) {
  static_assert(sizeof(hd_driveid) == kIdentifyBytes, "IDENTIFY data layout");
  return ioctl(fd, HDIO_GET_IDENTITY, data) == 0;
}

// 0 done, 1 the device does not take it, -1 failed.
int PassThrough(int fd, const CommandBlock& command, std::uint8_t* data) {
  std::array<std::uint8_t, 16> cdb = AtaPassThrough16(command);
  std::uint8_t sense[32] = {};
  sg_io_hdr_t io;
  std::memset(&io, 0, sizeof io);
  io.interface_id = 'S';
  io.cmd_len = static_cast<unsigned char>(cdb.size());
  io.cmdp = cdb.data();
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.dxferp = data;
  io.dxfer_len = kIdentifyBytes;
  io.sbp = sense;
  io.mx_sb_len = sizeof sense;
  io.timeout = kPassThroughTimeoutMs;
  if (ioctl(fd, SG_IO, &io) != 0) return Unsupported(errno) ? 1 : -1;
  return (io.info & SG_INFO_OK_MASK) == SG_INFO_OK ? 0 : -1;
}

}  // namespace

std::string DiskLetters(int drive) {
  std::string letters;
  for (long long n = drive; n >= 0; n = n / 26 - 1)
    letters.insert(letters.begin(), static_cast<char>('a' + n % 26));
  return letters;
}

bool OpenPath(const char* path, Device* device) {
  // Read access is enough for the requests; nothing is ever written.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  *device = fd;
  return true;
}

std::array<std::uint8_t, 16> AtaPassThrough16(const CommandBlock& c) {
  // Registers of the command block: features 4, sector count 5, sector
  // number 6, cylinder low 7, cylinder high 8, drive/head 9, command 10.
  std::array<std::uint8_t, 16> cdb{};
  cdb[0] = 0x85;                // ATA PASS-THROUGH(16)
  cdb[1] = 4 << 1;              // protocol: PIO data-in
  cdb[2] = 0x08 | 0x04 | 0x02;  // from the device, in blocks, length in sector count
  cdb[4] = c[4];
  cdb[6] = c[5];
  cdb[8] = c[6];
  cdb[10] = c[7];
  cdb[12] = c[8];
  cdb[13] = c[9];
  cdb[14] = c[10];
  return cdb;
}

}  // namespace block

namespace {

int PlatformId() { return kPlatformNt; }

bool Open(DeviceKind kind, int drive, Device* device) {
  if (kind != DeviceKind::kPhysicalDrive || drive < 0) return false;
  std::string letters = block::DiskLetters(drive);
  for (const char* prefix : {"/dev/sd", "/dev/hd"}) {
    if (block::OpenPath((prefix + letters).c_str(), device)) return true;
  }
  return false;
}

bool GetVersion(Device device, VersionBlock* version) {
  int fd = block::Fd(device);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  version->fill(0);
  (*version)[0] = 1;  // bVersion
  (*version)[1] = 1;  // bRevision
  std::uint8_t scratch[block::kIdentifyBytes];
  bool identifies = block::TakesScsiGeneric(fd) || block::KernelIdentity(fd, scratch);
  std::uint32_t caps = identifies ? kCapAtaIdentify : 0;
  for (int i = 0; i < 4; ++i) (*version)[4 + i] = static_cast<std::uint8_t>(caps >> (8 * i));
  return true;
}

bool ReceiveDriveData(Device device, const CommandBlock& command, AnswerBlock* answer) {
  int fd = block::Fd(device);
  std::uint8_t data[block::kIdentifyBytes] = {};
  int rc = block::PassThrough(fd, command, data);
  if (rc == 1) {
    // No pass-through: the kernel's own IDENTIFY data, for that command only.
    if (command[10] != block::kIdentifyDevice || !block::KernelIdentity(fd, data)) return false;
  } else if (rc != 0) {
    return false;
  }
  answer->fill(0);
  std::uint32_t size = block::kIdentifyBytes;
  for (int i = 0; i < 4; ++i) (*answer)[i] = static_cast<std::uint8_t>(size >> (8 * i));
  std::memcpy(answer->data() + block::kAnswerDataOffset, data, sizeof data);
  return true;
}

void Close(Device device) { close(block::Fd(device)); }

constexpr Api kSystem = {PlatformId, Open, GetVersion, ReceiveDriveData, Close};

}  // namespace

const Api& System() { return kSystem; }

}  // namespace qm::disk
