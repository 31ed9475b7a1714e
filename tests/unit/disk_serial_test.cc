// GetLocalSerialID's paths over a fake disk (no machine here has a drive
// that answers IDENTIFY, and under wine the SMART requests fail), and the
// Linux seam's own answers on the devices this machine has.
#include "hostinfo/disk_serial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/posix/disk_linux.h"
#include "support/testenv.h"
#endif

namespace {

using qm::disk::AnswerBlock;
using qm::disk::CommandBlock;
using qm::disk::Device;
using qm::disk::DeviceKind;
using qm::disk::VersionBlock;
using qm::hostinfo::DiskSerial;

// An arbitrary handle value. FakeOpen hands it out and the later fakes check that they get the
// same one back.
constexpr Device kFakeDevice = 77;

// An ATA string as a drive stores it: two characters to a word, the first
// in the word's high byte.
void PutAtaString(std::uint8_t* words, const std::string& text) {
  // The step is two and needs a full pair, so the last character of an odd-length text is dropped.
  // "S3" is stored as '3', 'S'.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    words[i] = static_cast<std::uint8_t>(text[i + 1]);
    words[i + 1] = static_cast<std::uint8_t>(text[i]);
  }
}

// The first members set how the fake drive behaves; asked, command and closes record what the code
// under test did with it. The defaults describe a drive on which everything succeeds.
struct FakeDisk {
  int platform = qm::disk::kPlatformNt;
  bool opens = true;
  bool version_ok = true;
  std::uint32_t caps = qm::disk::kCapAtaIdentify;
  bool identify_ok = true;
  std::uint8_t identify[512] = {};

  std::vector<std::string> asked;
  CommandBlock command{};
  int closes = 0;
};

// The Api entries are plain function pointers and carry no state, so the fakes reach their disk
// through this pointer. It is valid only while RunSerial runs.
FakeDisk* g_disk = nullptr;

int FakePlatform() { return g_disk->platform; }

bool FakeOpen(DeviceKind kind, int drive, Device* device) {
  // The call is recorded before the outcome is decided, so a failed open still shows in the list.
  g_disk->asked.push_back((kind == DeviceKind::kSmartDriver ? "open smart " : "open drive ") +
                          std::to_string(drive));
  if (!g_disk->opens) return false;
  *device = kFakeDevice;
  return true;
}

bool FakeVersion(Device device, VersionBlock* block) {
  g_disk->asked.push_back("version");
  EXPECT_EQ(device, kFakeDevice);
  for (std::uint8_t b : *block) EXPECT_EQ(b, 0) << "the block is cleared before the request";
  if (!g_disk->version_ok) return false;
  // The capabilities go into bytes 4 to 7, lowest byte first: 0x06 gives 06 00 00 00.
  for (int i = 0; i < 4; ++i) (*block)[4 + i] = static_cast<std::uint8_t>(g_disk->caps >> (8 * i));
  return true;
}

bool FakeIdentify(Device device, const CommandBlock& command, AnswerBlock* answer) {
  g_disk->asked.push_back("identify");
  EXPECT_EQ(device, kFakeDevice);
  g_disk->command = command;
  if (!g_disk->identify_ok) return false;
  // The sector data starts 16 bytes into the answer, so the serial number at identify + 20 arrives
  // at answer byte 36.
  std::memcpy(answer->data() + 16, g_disk->identify, 512);
  return true;
}

void FakeClose(Device device) {
  EXPECT_EQ(device, kFakeDevice);
  g_disk->asked.push_back("close");
  ++g_disk->closes;
}

// The initializers are positional and must follow the order of the Api members.
constexpr qm::disk::Api kFakeApi = {FakePlatform, FakeOpen, FakeVersion, FakeIdentify, FakeClose};

struct SerialReading {
  int result;
  std::string out;  // the whole buffer
  std::vector<std::string> asked;
  CommandBlock command;
};

// The disk is taken by value, so each run starts with fresh records and the caller's copy stays as
// it was. The records are copied into the result before the parameter goes away.
SerialReading RunSerial(FakeDisk disk, int drive, const qm::disk::Api& api = kFakeApi) {
  g_disk = &disk;
  // Four bytes more than the 20 of a serial number, filled with '#', so that a terminator or any
  // write past the serial number shows up.
  char out[24];
  std::memset(out, '#', sizeof out);
  SerialReading r;
  r.result = DiskSerial(drive, out, api);
  r.out.assign(out, sizeof out);
  r.asked = disk.asked;
  r.command = disk.command;
  g_disk = nullptr;
  return r;
}

const std::string kUntouched(24, '#');

FakeDisk DiskWithSerial(const std::string& serial) {
  FakeDisk d;
  // Words are two bytes, so word 10 starts at byte 20 and the 20 characters end just before byte
  // 40, where word 20 starts.
  PutAtaString(d.identify + 20, serial);
  // Words 9 and 20, beside the serial number, must not leak into it.
  PutAtaString(d.identify + 18, "<<");
  PutAtaString(d.identify + 40, ">>");
  return d;
}

TEST(DiskSerial, TheSerialNumberIsWordsTenToNineteenInReadingOrder) {
  SerialReading r = RunSerial(DiskWithSerial("     WD-WCC4N1234567"), 0);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out, "     WD-WCC4N1234567####")
      << "20 characters with the drive's fill, and no terminator";
}

// The kinds without a device path give their result before any open, so their call list is empty
// and the buffer keeps its fill.
TEST(DiskSerial, ThePlatformChoosesTheDeviceOrTheResult) {
  struct Case {
    int platform;
    int result;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {0, -9, {}},
      {1, 1, {"open smart 3", "version", "identify", "close"}},
      {2, 1, {"open drive 3", "version", "identify", "close"}},
      {3, 0, {}},
      {-1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    FakeDisk d = DiskWithSerial("S3R1ALNUMB3R00000001");
    d.platform = c.platform;
    SerialReading r = RunSerial(d, 3);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.asked, c.asked);
    EXPECT_EQ(r.out, c.result == 1 ? "S3R1ALNUMB3R00000001####" : kUntouched);
  }
}

// Each row lets the sequence get one step further before it fails. A device that never opened must
// not be closed; after a successful open, exactly one close must come last.
TEST(DiskSerial, EachFailureHasItsCodeLeavesTheBufferAndClosesTheDevice) {
  struct Case {
    const char* what;
    bool opens, version_ok;
    std::uint32_t caps;
    bool identify_ok;
    int result;
    int closes;
  };
  const Case cases[] = {
      {"the device does not open", false, true, 1, true, -1, 0},
      {"the version request fails", true, false, 1, true, -2, 1},
      {"no IDENTIFY capability", true, true, 0x00, true, -3, 1},
      {"other capabilities only", true, true, 0x06, true, -3, 1},
      {"the IDENTIFY request fails", true, true, 1, false, -5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDisk d = DiskWithSerial("ABCDEFGHIJKLMNOPQRST");
    d.opens = c.opens;
    d.version_ok = c.version_ok;
    d.caps = c.caps;
    d.identify_ok = c.identify_ok;
    SerialReading r = RunSerial(d, 0);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.out, kUntouched);
    EXPECT_EQ(std::count(r.asked.begin(), r.asked.end(), "close"), c.closes);
    if (c.closes) {
      EXPECT_EQ(r.asked.back(), "close");
    }
  }
}

TEST(DiskSerial, TheCapabilityBitOfTheDriveRefusesItBeforeIdentify) {
  struct Case {
    std::uint32_t caps;
    int drive;
    int result;
  };
  const Case cases[] = {
      {0x01 | 0x10, 0, -4},
      {0x01 | 0x08, 1, -4},
      {0x01 | 0x04, 2, -4},
      {0x01 | 0x02, 3, -4},
      // Drive 4's bit is bit 0, which IDENTIFY itself needs.
      {0x01, 4, -4},
      {0x01, 0, 1},
      {0x01, 1, 1},
      {0x01, 2, 1},
      {0x01, 3, 1},
      {0x1F, 5, 1},
      {0x1F, 6, 1},
      {0x1F, 100, 1},
      {0x1F, -1, 1},
      // Only the drive's own bit counts.
      {0x01 | 0x08, 0, 1},
      {0x01 | 0x10, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("caps " + std::to_string(c.caps) + " drive " + std::to_string(c.drive));
    FakeDisk d = DiskWithSerial("ABCDEFGHIJKLMNOPQRST");
    d.caps = c.caps;
    SerialReading r = RunSerial(d, c.drive);
    EXPECT_EQ(r.result, c.result);
    bool sent = std::find(r.asked.begin(), r.asked.end(), "identify") != r.asked.end();
    EXPECT_EQ(sent, c.result == 1);
    EXPECT_EQ(r.asked.back(), "close");
  }
}

// The drive/head byte depends only on whether the drive number is odd: 0xA0 for even, 0xB0 for
// odd. The number itself is cut to its low byte, so 258 becomes 2 and -1 becomes 0xFF.
TEST(DiskSerial, TheCommandBlockAsksTheDriveForIdentifyDevice) {
  struct Case {
    int drive;
    std::uint8_t drive_head;
    std::uint8_t drive_number;
  };
  for (Case c : {Case{0, 0xA0, 0}, Case{1, 0xB0, 1}, Case{6, 0xA0, 6}, Case{258, 0xA0, 2},
                 Case{-1, 0xB0, 0xFF}}) {
    SCOPED_TRACE(c.drive);
    SerialReading r = RunSerial(DiskWithSerial("ABCDEFGHIJKLMNOPQRST"), c.drive);
    ASSERT_EQ(r.result, 1);
    CommandBlock expected{};
    // The size is a little-endian field at byte 0, so 0x02 in byte 1 means 0x200. Bytes not set
    // here are expected to be zero, as the whole block is compared.
    expected[1] = 0x02;  // cBufferSize 512
    expected[5] = 1;     // sector count
    expected[6] = 1;     // sector number
    expected[9] = c.drive_head;
    expected[10] = 0xEC;  // IDENTIFY DEVICE
    expected[12] = c.drive_number;
    EXPECT_EQ(r.command, expected);
  }
}

#if !defined(_WIN32)

namespace block = qm::disk::block;

// The letters count without a zero digit: 26 single letters cover 0 to 25, the 676 pairs cover 26
// to 701, and 702 starts the triples. A negative number gives an empty name.
TEST(LinuxDisks, DriveNumbersNameDisksAsTheKernelDoes) {
  struct Case {
    int drive;
    const char* letters;
  };
  for (Case c : {Case{0, "a"}, Case{1, "b"}, Case{25, "z"}, Case{26, "aa"}, Case{27, "ab"},
                 Case{701, "zz"}, Case{702, "aaa"}, Case{-1, ""}}) {
    EXPECT_EQ(block::DiskLetters(c.drive), c.letters) << c.drive;
  }
}

TEST(LinuxDisks, IdentifyGoesOutAsAnAtaPassThroughOfTheSameRegisters) {
  // Drive 1 is used so that the device register, 0xB0, differs from that of drive 0 and must be
  // carried over from the command block.
  std::array<std::uint8_t, 16> cdb = block::AtaPassThrough16(qm::hostinfo::IdentifyCommand(1));
  // Operation code; PIO data-in; from the device, counted in blocks of the
  // sector count; then features, sector count, LBA low (the sector
  // number), mid and high as 16-bit fields; device; command.
  const std::array<std::uint8_t, 16> expected = {0x85, 0x08, 0x0E, 0, 0, 0,    1,    0,
                                                 1,    0,    0,    0, 0, 0xB0, 0xEC, 0};
  EXPECT_EQ(cdb, expected);
}

// The real Linux seam, on a device of the test's choosing.
const char* g_device_path = nullptr;

// Ignores the kind and drive number that DiskSerial passes and opens g_device_path, which must be
// set beforehand.
bool OpenChosenPath(DeviceKind, int, Device* device) {
  return block::OpenPath(g_device_path, device);
}

int RealSeamOn(const char* path) {
  const qm::disk::Api& real = qm::disk::System();
  // Only open is replaced, and in a copy; the version, identify and close calls stay those of the
  // real seam.
  qm::disk::Api api = real;
  api.open = OpenChosenPath;
  g_device_path = path;
  char out[24];
  std::memset(out, '#', sizeof out);
  int result = DiskSerial(0, out, api);
  // Any result but 1 must leave the buffer as it was filled.
  if (result != 1) {
    EXPECT_EQ(std::string(out, 24), kUntouched);
  }
  return result;
}

// The null device and a regular file do open, so they get as far as the version request and give
// -2. The missing path already fails at the open and gives -1.
TEST(LinuxDisks, WhatIsNotABlockDeviceFailsTheVersionRequest) {
  std::string file = qmtest::TempDir() + "/disk.img";
  ASSERT_TRUE(qmtest::WriteFile(file, std::string(4096, '\0')));
  EXPECT_EQ(RealSeamOn("/dev/null"), -2);
  EXPECT_EQ(RealSeamOn(file.c_str()), -2);
  EXPECT_EQ(RealSeamOn("/nonexistent/sda"), -1);
}

TEST(LinuxDisks, ABlockDeviceWithoutAtaCommandsCannotIdentify) {
  if (geteuid() != 0) GTEST_SKIP() << "making a loop device needs root";
  std::string image = qmtest::TempDir() + "/disk.img";
  ASSERT_TRUE(qmtest::WriteFile(image, std::string(1 << 20, '\0')));
  std::string cmd =
      "PATH=\"$PATH:/usr/sbin:/sbin\" losetup --find --show '" + image + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char name[64] = {};
  bool got = std::fgets(name, sizeof name, p) != nullptr;
  pclose(p);
  if (!got) GTEST_SKIP() << "no loop devices here";
  std::string loop(name);
  loop.erase(loop.find_last_not_of("\n") + 1);
  int result = RealSeamOn(loop.c_str());
  std::system(("PATH=\"$PATH:/usr/sbin:/sbin\" losetup -d " + loop).c_str());
  EXPECT_EQ(result, -3) << loop;
}

#endif

}  // namespace
