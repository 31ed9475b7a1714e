// The serial port exports against a pseudo-terminal of the test's own.
//
// A pseudo-terminal has no modem-control lines. Natively the seam counts
// that as nothing to raise; under wine SetCommState does not fail for it
// either. So on both the open succeeds, and these tests show the rest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/pty_line.h"
#include "support/api.h"
#include "support/testenv.h"

namespace {

using qmtest::LineKind;
using qmtest::PtyLine;

constexpr int kReadBuffer = 1025;

struct Reading {
  int result = 0;
  std::string bytes;  // the buffer up to the terminator's place
  std::string buffer;
};

Reading ReadPort(int handle) {
  Reading r;
  r.buffer.assign(kReadBuffer + 16, 'g');
  r.result = dll::ReadComm(handle, &r.buffer[0]);
  if (r.result > 0) r.bytes = r.buffer.substr(0, static_cast<std::size_t>(r.result));
  return r;
}

class SerialPortTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(line_.Ready()) << line_.Error(); }
  void TearDown() override {
    if (handle_ > 0) dll::CloseComm(handle_);
  }
  int OpenLine(int baud = 9600) {
    handle_ = dll::OpenComm(line_.Name().c_str(), baud);
    return handle_;
  }

  PtyLine line_;
  int handle_ = -1;
};

TEST(SerialPortOpen, NamesThatAreNoDeviceAreRefused) {
  EXPECT_EQ(dll::OpenComm(nullptr, 9600), QM_SERIAL_ERR_FAILED);
  EXPECT_EQ(dll::OpenComm("qm-no-such-port", 9600), QM_SERIAL_ERR_FAILED);

  // A file opens but is not a port: refused, and not left open.
  std::string file = qmtest::TempDir() + "/plain.txt";
  ASSERT_TRUE(qmtest::WriteFile(file, "not a port"));
  EXPECT_EQ(dll::OpenComm(file.c_str(), 9600), QM_SERIAL_ERR_FAILED);
  EXPECT_TRUE(qmtest::NothingHoldsOpen(file));
}

TEST(SerialPortOpen, AFifoIsNotAPort) {
  PtyLine fifo(LineKind::kFifo);
  ASSERT_TRUE(fifo.Ready()) << fifo.Error();
  EXPECT_EQ(dll::OpenComm(fifo.Name().c_str(), 9600), QM_SERIAL_ERR_FAILED);
}

TEST_F(SerialPortTest, OpenSetsEightDataBitsNoParityOneStopBitAtTheGivenRate) {
  for (unsigned baud : {1200u, 9600u, 19200u, 115200u}) {
    SCOPED_TRACE(baud);
    int h = dll::OpenComm(line_.Name().c_str(), static_cast<int>(baud));
    ASSERT_GT(h, 0);
    qmtest::LineState s = qmtest::LineStateOf(h);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.baud, baud);
    EXPECT_EQ(s.data_bits, 8);
    EXPECT_FALSE(s.parity);
    EXPECT_FALSE(s.two_stop_bits);
    EXPECT_TRUE(s.raw);
    EXPECT_EQ(dll::CloseComm(h), 1);
  }
}

TEST_F(SerialPortTest, ASecondOpenOfAnOpenPortIsRefusedUntilItIsClosed) {
  ASSERT_GT(OpenLine(), 0);
  int second = dll::OpenComm(line_.Name().c_str(), 9600);
#if defined(_WIN32)
  // Windows' serial driver refuses a second open of a port. wine opens
  // the device it maps a port to as often as asked, so there the second
  // open succeeds: the library itself keeps no table of open ports.
  EXPECT_GT(second, 0);
  if (second > 0) dll::CloseComm(second);
#else
  EXPECT_EQ(second, QM_SERIAL_ERR_FAILED);
#endif
  ASSERT_EQ(dll::CloseComm(handle_), 1);
  handle_ = -1;
  int again = OpenLine();
  EXPECT_GT(again, 0) << "the closed port opens again";
}

TEST_F(SerialPortTest, AReadWithNothingArrivingReturnsZeroAfterItsTotalTimeOut) {
  ASSERT_GT(OpenLine(), 0);
  std::int64_t start = qmtest::NowMs();
  Reading r = ReadPort(handle_);
  std::int64_t elapsed = qmtest::NowMs() - start;
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.buffer[0], '\0');
  EXPECT_EQ(r.buffer[1], 'g') << "only the terminator is written";
  // 2 ms for each of the 1024 bytes asked for, plus 2 ms.
  EXPECT_GE(elapsed, 1500);
  EXPECT_LE(elapsed, 6000);
}

TEST_F(SerialPortTest, AReadEndsAt1024BytesWithTheTerminatorBehindThem) {
  ASSERT_GT(OpenLine(115200), 0);
  std::string stream = qmtest::PatternBytes(3000, 11);
  ASSERT_TRUE(line_.Send(stream));
  ASSERT_TRUE(line_.WaitUntilQueued(stream.size()));

  Reading first = ReadPort(handle_);
  ASSERT_EQ(first.result, 1024);
  EXPECT_EQ(first.bytes, stream.substr(0, 1024));
  EXPECT_EQ(first.buffer[1024], '\0');
  EXPECT_EQ(first.buffer.substr(kReadBuffer), std::string(16, 'g'))
      << "nothing is written past the 1025 bytes";

  // The rest stays queued, in order, for the next reads.
  std::string rest;
  for (int i = 0; i < 5 && rest.size() < 3000 - 1024; ++i) rest += ReadPort(handle_).bytes;
  EXPECT_EQ(rest, stream.substr(1024));
}

TEST_F(SerialPortTest, AReadEndsSoonAfterTheLineFallsQuiet) {
  ASSERT_GT(OpenLine(), 0);
  ASSERT_TRUE(line_.Send("hello"));
  ASSERT_TRUE(line_.WaitUntilQueued(5));
  std::int64_t start = qmtest::NowMs();
  Reading r = ReadPort(handle_);
  std::int64_t elapsed = qmtest::NowMs() - start;
  EXPECT_EQ(r.result, 5);
  EXPECT_EQ(r.bytes, "hello");
  EXPECT_EQ(r.buffer[5], '\0');
  EXPECT_LT(elapsed, 1500) << "the gap after the last byte ends the read, not the total";
}

TEST_F(SerialPortTest, BytesCarryEveryValueUnchangedBothWays) {
  ASSERT_GT(OpenLine(19200), 0);
  // Every byte value, CR, LF, XON/XOFF and the control characters included.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);

  ASSERT_EQ(dll::WriteComm(handle_, all.data(), 256), 256);
  EXPECT_EQ(line_.Receive(256, 5000), all);

  ASSERT_TRUE(line_.Send(all));
  ASSERT_TRUE(line_.WaitUntilQueued(256));
  std::string got;
  for (int i = 0; i < 5 && got.size() < 256; ++i) got += ReadPort(handle_).bytes;
  EXPECT_EQ(got, all);
}

TEST_F(SerialPortTest, AWriteDiscardsInputThatWasNotRead) {
  ASSERT_GT(OpenLine(), 0);
  ASSERT_TRUE(line_.Send("stale input"));
  ASSERT_TRUE(line_.WaitUntilQueued(11));
  ASSERT_EQ(dll::WriteComm(handle_, "ping", 4), 4);
  EXPECT_EQ(line_.Receive(4, 5000), "ping");

  ASSERT_TRUE(line_.Send("fresh"));
  ASSERT_TRUE(line_.WaitUntilQueued(5));
  Reading r = ReadPort(handle_);
  EXPECT_EQ(r.bytes, "fresh");
}

TEST_F(SerialPortTest, WritesOfNothingAndOfANegativeCount) {
  ASSERT_GT(OpenLine(), 0);
  EXPECT_EQ(dll::WriteComm(handle_, "abc", 0), 0);
  EXPECT_EQ(dll::WriteComm(handle_, "abc", -1), QM_SERIAL_ERR_FAILED);
  EXPECT_EQ(line_.Receive(1, 500), "") << "nothing went out";
}

TEST_F(SerialPortTest, HandleZeroIsRefusedByEveryCall) {
  ASSERT_GT(OpenLine(), 0);
  std::string buf(kReadBuffer, 'x');
  EXPECT_EQ(dll::ReadComm(0, &buf[0]), QM_SERIAL_ERR_FAILED);
  EXPECT_EQ(buf[0], '\0') << "the buffer is emptied";
  EXPECT_EQ(buf[1], 'x');
  EXPECT_EQ(dll::WriteComm(0, "abc", 3), QM_SERIAL_ERR_FAILED);
  EXPECT_EQ(dll::CloseComm(0), QM_SERIAL_ERR_FAILED);
  EXPECT_EQ(line_.Receive(1, 300), "") << "nothing reached the open port";
}

TEST_F(SerialPortTest, AClosedHandleFailsInTheSystem) {
  int h = OpenLine();
  ASSERT_GT(h, 0);
  ASSERT_EQ(dll::CloseComm(h), 1);
  handle_ = -1;
  Reading r = ReadPort(h);
  EXPECT_EQ(r.result, QM_SERIAL_ERR_READ_FAILED);
  EXPECT_EQ(r.buffer[0], '\0');
  EXPECT_EQ(dll::WriteComm(h, "abc", 3), QM_SERIAL_ERR_FAILED);
  EXPECT_EQ(dll::CloseComm(h), 1) << "the close does not look at the system's answer";
}

}  // namespace
