// The serial port exports against a pseudo-terminal of the test's own.
//
// A pseudo-terminal has no modem-control lines. Natively the seam counts
// that as nothing to raise; under wine SetCommState does not fail for it
// either. So on both the open succeeds, and these tests show the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/pty_line.h"
#include "support/api.h"
#include "support/testenv.h"

namespace {

using qmtest::LineKind;
using qmtest::PtyLine;

// Checks the serial port calls by their results, the bytes that cross the line, the time a read
// takes and the settings the open port reports. Tests on the fixture open line_, send from its far
// side, wait until the bytes are queued and then read, because a gap in the arrival can end a read
// early. The first part covers the calls with fixed settings, the second those that take frame,
// flow control and time-outs from the caller, and the list of ports. Most tests leave the handle
// in handle_ for TearDown; those that close it themselves reset it to -1 or keep it in a local.
constexpr int kReadBuffer = 1025;

struct Reading {
  int result = 0;
  std::string bytes;  // the buffer up to the terminator's place
  std::string buffer;
};

Reading ReadPort(int handle) {
  Reading r;
  // The 1025 bytes that ReadComm may fill are followed by 16 guard bytes, so a write past the end
  // changes a 'g' instead of foreign memory.
  r.buffer.assign(kReadBuffer + 16, 'g');
  r.result = dll::ReadComm(handle, &r.buffer[0]);
  // Error codes are negative and must not reach the cast; bytes then stays empty, as it does after
  // a read of nothing.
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
  // The port is closed at the end of each turn, since natively a second open of an open port is
  // refused. A rate added here also needs an entry in the native table of LineStateOf, which
  // otherwise reports 0.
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
  // The nominal wait is 2 * 1024 + 2 = 2050 ms; the lower bound is 550 ms under it, and the upper
  // one allows for a slow machine.
  EXPECT_LE(elapsed, 6000);
}

TEST_F(SerialPortTest, AReadEndsAt1024BytesWithTheTerminatorBehindThem) {
  ASSERT_GT(OpenLine(115200), 0);
  std::string stream = qmtest::PatternBytes(3000, 11);
  ASSERT_TRUE(line_.Send(stream));
  // If the first read began while bytes were still arriving, a pause between them could end it
  // short of 1024.
  ASSERT_TRUE(line_.WaitUntilQueued(stream.size()));

  Reading first = ReadPort(handle_);
  ASSERT_EQ(first.result, 1024);
  EXPECT_EQ(first.bytes, stream.substr(0, 1024));
  EXPECT_EQ(first.buffer[1024], '\0');
  EXPECT_EQ(first.buffer.substr(kReadBuffer), std::string(16, 'g'))
      << "nothing is written past the 1025 bytes";

  // The rest stays queued, in order, for the next reads.
  std::string rest;
  // 1976 bytes are left, which is one read of 1024 and one of 952. The limit of five turns ends
  // the loop if bytes are missing, and the comparison below then shows the loss.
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
  // With 5 bytes in, waiting out the total would take about 2050 ms, so a time under 1500 ms can
  // only come from the gap.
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
  // The data holds a zero byte, so its length must come from the results of the reads and not from
  // a terminator. The loop joins the parts if a pause split them.
  for (int i = 0; i < 5 && got.size() < 256; ++i) got += ReadPort(handle_).bytes;
  EXPECT_EQ(got, all);
}

TEST_F(SerialPortTest, AWriteDiscardsInputThatWasNotRead) {
  ASSERT_GT(OpenLine(), 0);
  ASSERT_TRUE(line_.Send("stale input"));
  ASSERT_TRUE(line_.WaitUntilQueued(11));
  // The write drops the 11 queued bytes. A caller that still wants earlier input therefore has to
  // read it before its next write.
  ASSERT_EQ(dll::WriteComm(handle_, "ping", 4), 4);
  EXPECT_EQ(line_.Receive(4, 5000), "ping");

  ASSERT_TRUE(line_.Send("fresh"));
  ASSERT_TRUE(line_.WaitUntilQueued(5));
  Reading r = ReadPort(handle_);
  EXPECT_EQ(r.bytes, "fresh");
}

TEST_F(SerialPortTest, WritesOfNothingAndOfANegativeCount) {
  ASSERT_GT(OpenLine(), 0);
  // Zero is a write that succeeds with nothing sent; a negative count is an error. WriteLpt, by
  // contrast, refuses both.
  EXPECT_EQ(dll::WriteComm(handle_, "abc", 0), 0);
  EXPECT_EQ(dll::WriteComm(handle_, "abc", -1), QM_SERIAL_ERR_FAILED);
  EXPECT_EQ(line_.Receive(1, 500), "") << "nothing went out";
}

TEST_F(SerialPortTest, HandleZeroIsRefusedByEveryCall) {
  // The open port is a witness: if a call took handle 0 for this port, the Receive at the end
  // would see the bytes.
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
  // Nothing may open a file between the close and these calls. Natively the handle is a
  // descriptor, and the system gives out the lowest free number, so h could then name something
  // else.
  Reading r = ReadPort(h);
  // A stale handle is not caught as zero is: the read is tried and fails with its own code. The
  // buffer is emptied all the same.
  EXPECT_EQ(r.result, QM_SERIAL_ERR_READ_FAILED);
  EXPECT_EQ(r.buffer[0], '\0');
  EXPECT_EQ(dll::WriteComm(h, "abc", 3), QM_SERIAL_ERR_FAILED);
  // A result of 1 therefore does not prove that the handle was open.
  EXPECT_EQ(dll::CloseComm(h), 1) << "the close does not look at the system's answer";
}

}  // namespace

// ---- OpenCommEx, ReadCommEx, ListComm ----

namespace {

// The frame and flow control of an open port, as the device side reports
// them (natively the pty's own termios; under wine the port's DCB).
struct Frame {
  bool ok = false;
  int data_bits = 0;
  // Zero is a valid value for parity, stop bits and flow, so these start at -1 and a frame that
  // could not be read does not pass for a real one.
  int parity = -1;     // QM_PARITY_*
  int stop_bits = -1;  // QM_STOPBITS_*
  int flow = -1;       // QM_FLOW_*
};

#if defined(_WIN32)
// Asks the port handle itself and leaves the line unused. Parity and stop bits are taken over as
// the DCB's own numbers, so the QM_ constants compared with them must have the Windows values.
Frame FrameOf(const PtyLine&, int handle) {
  Frame f;
  DCB dcb;
  ZeroMemory(&dcb, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle)), &dcb)) return f;
  f.ok = true;
  f.data_bits = dcb.ByteSize;
  f.parity = dcb.Parity;
  f.stop_bits = dcb.StopBits;
  // RTS/CTS is looked at first. XON/XOFF counts only when it is on in both directions; one
  // direction alone reads as no flow control.
  f.flow = dcb.fOutxCtsFlow          ? QM_FLOW_RTSCTS
           : (dcb.fOutX && dcb.fInX) ? QM_FLOW_XONXOFF
                                     : QM_FLOW_NONE;
  return f;
}
#else
// Reads the settings through the test's own descriptor and leaves the handle unused. Both
// descriptors belong to the same terminal, so what the library set through its handle shows here.
Frame FrameOf(const PtyLine& line, int) {
  Frame f;
  termios t;
  if (tcgetattr(line.DeviceSide(), &t) != 0) return f;
  f.ok = true;
  // The size is a value within a masked field, not a flag of its own, so it is compared whole. CS8
  // is the case left for the default.
  switch (t.c_cflag & CSIZE) {
    case CS5:
      f.data_bits = 5;
      break;
    case CS6:
      f.data_bits = 6;
      break;
    case CS7:
      f.data_bits = 7;
      break;
    default:
      f.data_bits = 8;
      break;
  }
  // PARENB decides first; without it the other two bits mean nothing. With CMSPAR the parity bit
  // is constant, and PARODD makes it 1 (mark) or 0 (space) instead of choosing odd or even.
  if (!(t.c_cflag & PARENB)) {
    f.parity = QM_PARITY_NONE;
  } else if (t.c_cflag & CMSPAR) {
    f.parity = (t.c_cflag & PARODD) ? QM_PARITY_MARK : QM_PARITY_SPACE;
  } else {
    f.parity = (t.c_cflag & PARODD) ? QM_PARITY_ODD : QM_PARITY_EVEN;
  }
  // One flag stands for both longer stop lengths, and the data bits tell them apart: CSTOPB gives
  // 1.5 with 5 bits and 2 with 8. So data_bits has to be filled in before this line.
  f.stop_bits = !(t.c_cflag & CSTOPB) ? QM_STOPBITS_1
                : f.data_bits == 5 ? QM_STOPBITS_1_5
                                   : QM_STOPBITS_2;
  bool soft = (t.c_iflag & IXON) && (t.c_iflag & IXOFF);
  f.flow = (t.c_cflag & CRTSCTS) ? QM_FLOW_RTSCTS : soft ? QM_FLOW_XONXOFF : QM_FLOW_NONE;
  return f;
}
#endif

struct FrameCase {
  int data_bits;
  int parity;
  int stop_bits;
  int flow;
};

// Starting rfind at 0 makes it look at the front of the name alone. "\\.\COM12" loses four
// characters and becomes "COM12"; "/dev/pts/3" comes back as it is.
std::string DropDevicePrefix(const std::string& name) {
  return name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
}

}  // namespace

TEST_F(SerialPortTest, OpenCommExSetsTheFrameAndFlowControlItIsGiven) {
  const FrameCase cases[] = {
      {8, QM_PARITY_EVEN, QM_STOPBITS_1, QM_FLOW_NONE},  // Modbus RTU's 8E1
      {8, QM_PARITY_NONE, QM_STOPBITS_2, QM_FLOW_NONE},  // 8N2
      {7, QM_PARITY_ODD, QM_STOPBITS_1, QM_FLOW_NONE},   // 7O1
      {7, QM_PARITY_MARK, QM_STOPBITS_1, QM_FLOW_NONE},
      {8, QM_PARITY_SPACE, QM_STOPBITS_1, QM_FLOW_NONE},
      {6, QM_PARITY_NONE, QM_STOPBITS_1, QM_FLOW_NONE},
      {5, QM_PARITY_NONE, QM_STOPBITS_1_5, QM_FLOW_NONE},
      {8, QM_PARITY_NONE, QM_STOPBITS_1, QM_FLOW_RTSCTS},
      {8, QM_PARITY_NONE, QM_STOPBITS_1, QM_FLOW_XONXOFF},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.data_bits << " bits, parity " << c.parity << ", stop "
                                    << c.stop_bits << ", flow " << c.flow);
    int h = dll::OpenCommEx(line_.Name().c_str(), 19200, c.data_bits, c.parity, c.stop_bits, c.flow,
                            2, 1000);
    ASSERT_GT(h, 0);
    Frame f = FrameOf(line_, h);
    EXPECT_TRUE(f.ok);
    // A pseudo-terminal keeps every setting but two: it forces 8 data bits
    // and no parity (the unit tests check the bits the library asks for;
    // under wine the port then reports a parity of its own making).
#if !defined(_WIN32)
    EXPECT_EQ(f.data_bits, 8);
    EXPECT_EQ(f.parity, QM_PARITY_NONE);
#endif
    // Only one stop bit against more than one is compared. In the case of 5 bits and 1.5 stop bits
    // the pseudo-terminal reports 8 data bits, so FrameOf takes the same flag for 2 stop bits and
    // an exact comparison would fail.
    EXPECT_EQ(f.stop_bits == QM_STOPBITS_1, c.stop_bits == QM_STOPBITS_1);
    EXPECT_EQ(f.flow, c.flow);
    EXPECT_EQ(qmtest::LineStateOf(h).baud, 19200u);
    EXPECT_EQ(dll::CloseComm(h), 1);
  }
}

TEST_F(SerialPortTest, OpenCommExRefusesSettingsOutOfRangeAndOpensNothing) {
  const char* name = line_.Name().c_str();
  struct Bad {
    const char* what;
    int baud, data_bits, parity, stop_bits, flow, interval_ms, total_ms;
  };
  // Each row is valid apart from the value it is named after, so a refusal can be put down to that
  // value. The last total is one millisecond over the hour.
  const Bad cases[] = {
      {"baud 0", 0, 8, 0, 0, 0, 1, 100},
      {"4 data bits", 9600, 4, 0, 0, 0, 1, 100},
      {"9 data bits", 9600, 9, 0, 0, 0, 1, 100},
      {"parity 5", 9600, 8, 5, 0, 0, 1, 100},
      {"parity -1", 9600, 8, -1, 0, 0, 1, 100},
      {"stop bits 3", 9600, 8, 0, 3, 0, 1, 100},
      {"flow 3", 9600, 8, 0, 0, 3, 1, 100},
      {"interval -1", 9600, 8, 0, 0, 0, -1, 100},
      {"total 0", 9600, 8, 0, 0, 0, 1, 0},
      {"total over an hour", 9600, 8, 0, 0, 0, 1, 3600001},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(dll::OpenCommEx(name, b.baud, b.data_bits, b.parity, b.stop_bits, b.flow,
                              b.interval_ms, b.total_ms),
              QM_SERIAL_ERR_ARGUMENT);
  }
  // A null name counts as a bad argument here, whereas OpenComm answers it with
  // QM_SERIAL_ERR_FAILED. A name that leads to no port gives that code in both calls.
  EXPECT_EQ(dll::OpenCommEx(nullptr, 9600, 8, 0, 0, 0, 1, 100), QM_SERIAL_ERR_ARGUMENT);
  EXPECT_EQ(dll::OpenCommEx("qm-no-such-port", 9600, 8, 0, 0, 0, 1, 100), QM_SERIAL_ERR_FAILED);
  EXPECT_GT(OpenLine(), 0) << "no refused open left the port taken";
}

TEST_F(SerialPortTest, OpenCommExTimeOutsBoundReadComm) {
  int h = dll::OpenCommEx(line_.Name().c_str(), 9600, 8, QM_PARITY_NONE, QM_STOPBITS_1,
                          QM_FLOW_NONE, 0, 300);
  ASSERT_GT(h, 0);
  // Handing the handle to the fixture lets TearDown close the port even if a check ends the test
  // early.
  handle_ = h;
  std::int64_t start = qmtest::NowMs();
  Reading r = ReadPort(h);
  std::int64_t elapsed = qmtest::NowMs() - start;
  EXPECT_EQ(r.result, 0);
  EXPECT_GE(elapsed, 250) << "the host's total bound, not OpenComm's 2050 ms";
  // The bound of 300 ms was given at the open. The limit of 1800 ms stays below 2050, so a port
  // that had kept OpenComm's time-outs would fail here.
  EXPECT_LT(elapsed, 1800);
}

TEST_F(SerialPortTest, ReadCommExGivesWhatCameOrATimeOutOfItsOwn) {
  int h = dll::OpenCommEx(line_.Name().c_str(), 115200, 8, QM_PARITY_NONE, QM_STOPBITS_1,
                          QM_FLOW_NONE, 50, 1000);
  ASSERT_GT(h, 0);
  handle_ = h;
  std::string buf(64, 'g');

  // Nothing on the line: the time-out's own code, after the time-out.
  std::int64_t start = qmtest::NowMs();
  // ReadComm would return 0 and write a terminator on a silent line. This call gives a code
  // instead and leaves the buffer alone, so the caller need not guess what an empty result means.
  EXPECT_EQ(dll::ReadCommEx(h, &buf[0], 16, 200), QM_SERIAL_ERR_TIMEOUT);
  std::int64_t elapsed = qmtest::NowMs() - start;
  EXPECT_GE(elapsed, 150);
  EXPECT_LT(elapsed, 1500);
  EXPECT_EQ(buf, std::string(64, 'g')) << "nothing is written";

  // More than asked: exactly size bytes, nothing past them; the rest waits.
  std::string stream = qmtest::PatternBytes(40, 3);
  ASSERT_TRUE(line_.Send(stream));
  ASSERT_TRUE(line_.WaitUntilQueued(stream.size()));
  ASSERT_EQ(dll::ReadCommEx(h, &buf[0], 16, 1000), 16);
  EXPECT_EQ(buf.substr(0, 16), stream.substr(0, 16));
  // Index 16 still holds 'g': no terminator follows the data, and a caller who wants text has to
  // add it.
  EXPECT_EQ(buf.substr(16), std::string(48, 'g'));
  // 40 - 16 = 24 bytes are left of the 64 asked for. The 50 ms interval set at the open ends the
  // read, and buf has room for the full 64.
  ASSERT_EQ(dll::ReadCommEx(h, &buf[0], 64, 1000), 24) << "the interval ends a partial read";
  EXPECT_EQ(buf.substr(0, 24), stream.substr(16));

  // A time-out of 0 takes what is queued without waiting.
  ASSERT_TRUE(line_.Send("ab"));
  ASSERT_TRUE(line_.WaitUntilQueued(2));
  EXPECT_EQ(dll::ReadCommEx(h, &buf[0], 64, 0), 2);
  EXPECT_EQ(buf.substr(0, 2), "ab");
}

TEST_F(SerialPortTest, ReadCommExRefusesBadArguments) {
  ASSERT_GT(OpenLine(), 0);
  std::string buf(8, 'g');
  EXPECT_EQ(dll::ReadCommEx(0, &buf[0], 8, 10), QM_SERIAL_ERR_FAILED);
  EXPECT_EQ(dll::ReadCommEx(handle_, nullptr, 8, 10), QM_SERIAL_ERR_ARGUMENT);
  EXPECT_EQ(dll::ReadCommEx(handle_, &buf[0], 0, 10), QM_SERIAL_ERR_ARGUMENT);
  // 1048577 is one over 1 MiB. The buffer has only 8 bytes, so the size has to be refused before
  // anything is read into it.
  EXPECT_EQ(dll::ReadCommEx(handle_, &buf[0], (1 << 20) + 1, 10), QM_SERIAL_ERR_ARGUMENT);
  EXPECT_EQ(dll::ReadCommEx(handle_, &buf[0], 8, -1), QM_SERIAL_ERR_ARGUMENT);
  EXPECT_EQ(dll::ReadCommEx(handle_, &buf[0], 8, 3600001), QM_SERIAL_ERR_ARGUMENT);
  EXPECT_EQ(buf, std::string(8, 'g'));
}

TEST_F(SerialPortTest, AVanishedDeviceIsToldApartFromSilence) {
  ASSERT_GT(OpenLine(), 0);
  std::string buf(16, 'g');
  // A read on the live line comes first, so that the code seen after the hang-up is shown to
  // differ from that of mere silence.
  EXPECT_EQ(dll::ReadCommEx(handle_, &buf[0], 16, 100), QM_SERIAL_ERR_TIMEOUT) << "silence";
  line_.HangUp();
  // Gone, not a time-out, and for every read after. Natively at once;
  // wine's read sees the hang-up only at its end (a removed Windows device
  // fails the read at once).
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::ReadCommEx(handle_, &buf[0], 16, 3000), QM_SERIAL_ERR_GONE);
#if defined(_WIN32)
  EXPECT_LT(qmtest::NowMs() - start, 6000);
#else
  // The read was allowed 3000 ms, so an end before 2000 shows that the hang-up and not the
  // time-out finished it. The bound for wine lies above 3000, as its read runs to the end.
  EXPECT_LT(qmtest::NowMs() - start, 2000);
#endif
  EXPECT_EQ(dll::ReadCommEx(handle_, &buf[0], 16, 100), QM_SERIAL_ERR_GONE) << "and stays gone";
  EXPECT_EQ(buf, std::string(16, 'g'));
}

TEST_F(SerialPortTest, PortsFromCom10OnOpenWithoutTheDevicePrefix) {
  // The line's name is "\\.\COMnn" with nn >= 10 under wine; natively a
  // device path, which passes unchanged.
  std::string plain = DropDevicePrefix(line_.Name());
  // The same line is opened three times in this test, so each handle is closed before the next
  // open.
  int h = dll::OpenComm(plain.c_str(), 9600);
  ASSERT_GT(h, 0) << plain;
  ASSERT_EQ(dll::WriteComm(h, "x", 1), 1);
  EXPECT_EQ(line_.Receive(1, 5000), "x");
  EXPECT_EQ(dll::CloseComm(h), 1);
  h = dll::OpenCommEx(plain.c_str(), 9600, 8, 0, 0, 0, 1, 100);
  EXPECT_GT(h, 0) << plain;
  if (h > 0) dll::CloseComm(h);
  h = dll::OpenComm(line_.Name().c_str(), 9600);
  EXPECT_GT(h, 0) << "the prefixed name still opens";
  if (h > 0) dll::CloseComm(h);
}

TEST(SerialPortList, TheListFitsItsBufferOrIsRefusedWhole) {
  // Without a buffer the call gives the length, terminator not counted. The calls that follow rely
  // on the list staying the same meanwhile; a port added or removed in between would change the
  // length.
  int length = dll::ListComm(nullptr, 0);
  ASSERT_GE(length, 0);
  // Of the 8 extra bytes one is for the terminator and 7 are guards.
  std::string exact(static_cast<std::size_t>(length) + 8, 'g');
  ASSERT_EQ(dll::ListComm(&exact[0], length + 1), length);
  EXPECT_EQ(exact[static_cast<std::size_t>(length)], '\0');
  EXPECT_EQ(exact.substr(static_cast<std::size_t>(length) + 1), std::string(7, 'g'));
  if (length > 0) {
    std::string small(static_cast<std::size_t>(length) + 8, 'g');
    // A size equal to the length is one short, because the terminator needs a place too. The
    // refusal writes an empty string and no part of the list. An empty list is left out, as its
    // size here would be 0.
    EXPECT_EQ(dll::ListComm(&small[0], length), QM_SERIAL_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small.substr(1), std::string(static_cast<std::size_t>(length) + 7, 'g'));
  }
  EXPECT_EQ(dll::ListComm(&exact[0], -1), QM_SERIAL_ERR_ARGUMENT);
  // Every line has its four fields.
  std::size_t at = 0;
  std::string list = exact.substr(0, static_cast<std::size_t>(length));
  while (at < list.size()) {
    std::size_t end = list.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends in CR LF";
    std::string line = list.substr(at, end - at);
    // Four fields are parted by three tabs, and an empty field keeps its tab, so the count holds
    // for ports with missing details too.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;
    at = end + 2;
  }
}

#if defined(_WIN32)
TEST(SerialPortList, TheListNamesThePortsOfTheSerialDriversMap) {
  // A virtual port driver's entry, as it writes one.
  HKEY map = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                            REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &map, nullptr),
            ERROR_SUCCESS);
  const char kName[] = "COM247";
  // sizeof counts the closing zero, 7 bytes for "COM247", as the data of a REG_SZ value should
  // include it.
  ASSERT_EQ(RegSetValueExA(map, "\\Device\\QmTestSerial", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(kName), sizeof kName),
            ERROR_SUCCESS);
  std::string list(64 * 1024, '\0');
  int length = dll::ListComm(&list[0], static_cast<int>(list.size()));
  // The entry is removed before the results are checked; a failed ASSERT returns at once and would
  // otherwise leave the made-up port in the map.
  RegDeleteValueA(map, "\\Device\\QmTestSerial");
  RegCloseKey(map);
  ASSERT_GT(length, 0);
  list.resize(static_cast<std::size_t>(length));
  // The CR LF put in front lets the first line match as well, while the search still demands that
  // the name start a line. The second and fourth fields are empty for this port, hence the two
  // tabs together and the tab before the line end.
  EXPECT_NE(("\r\n" + list).find("\r\nCOM247\t\t\\Device\\QmTestSerial\t\r\n"), std::string::npos)
      << list;
}
#endif
