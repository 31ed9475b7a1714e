// GetLocalSerialID through the export table, on the disks this machine
// really has (the codes of every path are reached through a fake disk in
// the unit tests).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "support/api.h"

namespace {

struct SerialReading {
  int result;
  std::string out;
};

SerialReading ReadSerial(int drive) {
  char out[24];
  std::memset(out, '#', sizeof out);
  SerialReading r;
  r.result = dll::GetLocalSerialID(drive, out);
  r.out.assign(out, sizeof out);
  return r;
}

const std::string kUntouched(24, '#');

TEST(GetLocalSerialId, ADriveNumberWithoutADiskCannotBeOpened) {
  for (int drive : {-1, 99, 100000, INT_MIN}) {
    SCOPED_TRACE(drive);
    SerialReading r = ReadSerial(drive);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.out, kUntouched);
  }
}

#if defined(_WIN32)

TEST(GetLocalSerialId, WinesFirstPhysicalDriveOpensButHasNoSmartInterface) {
  SerialReading r = ReadSerial(0);
  EXPECT_EQ(r.result, -2);
  EXPECT_EQ(r.out, kUntouched);
}

#else

TEST(GetLocalSerialId, TheFirstDiskGivesItsSerialNumberOrACodeWithTheBufferUntouched) {
  // What the first disk answers depends on the machine: none here, an ATA
  // disk elsewhere, a disk that takes no ATA commands...
  SerialReading r = ReadSerial(0);
  EXPECT_TRUE(r.result == 1 || (r.result <= -1 && r.result >= -5)) << r.result;
  if (r.result == 1) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_GE(r.out[i], 0x20) << i;
      EXPECT_LT(r.out[i], 0x7F) << i;
    }
    EXPECT_EQ(r.out.substr(20), "####") << "20 characters, no terminator";
  } else {
    EXPECT_EQ(r.out, kUntouched);
  }
}

#endif

}  // namespace
