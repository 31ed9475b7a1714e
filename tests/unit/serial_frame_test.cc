// The termios bits of each line frame (Linux): the parts a pseudo-terminal
// does not keep, so the API tests cannot see them.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include "platform/posix/line_frame.h"

namespace {

using qm::comm::Flow;
using qm::comm::LineSettings;
using qm::comm::Parity;
using qm::comm::StopBits;

// Checks how line settings turn into Linux termios bits, without opening a device. Each test has
// FrameTermios rewrite a termios2 in memory and then compares masked groups of flags. This helper
// passes true as the second argument, which lets the flow setting decide the flow control bits;
// the last test passes false and expects the CRTSCTS already present to survive. Its optional last
// parameter supplies the bits that framing starts from.
termios2 Framed(int data_bits, Parity parity, StopBits stop, Flow flow, termios2 t = {}) {
  LineSettings line;
  line.data_bits = data_bits;
  line.parity = parity;
  line.stop_bits = stop;
  line.flow = flow;
  qm::comm::FrameTermios(line, true, &t);
  return t;
}

TEST(SerialFrame, DataBitsParityAndStopBitsBecomeTheirTermiosBits) {
  struct Case {
    int data_bits;
    Parity parity;
    StopBits stop;
    tcflag_t size;
    tcflag_t parity_bits;  // of PARENB | PARODD | CMSPAR
    bool cstopb;
  };
  // With CMSPAR set, PARODD chooses mark parity and its absence space parity; without CMSPAR the
  // same bit chooses odd or even. CSTOPB is the one stop bit flag, so one and a half and two stop
  // bits both set it.
  const Case cases[] = {
      {8, Parity::kEven, StopBits::kOne, CS8, PARENB, false},
      {8, Parity::kOdd, StopBits::kOne, CS8, PARENB | PARODD, false},
      {7, Parity::kMark, StopBits::kOne, CS7, PARENB | PARODD | CMSPAR, false},
      {7, Parity::kSpace, StopBits::kTwo, CS7, PARENB | CMSPAR, true},
      {6, Parity::kNone, StopBits::kOne, CS6, 0, false},
      {5, Parity::kNone, StopBits::kOneAndHalf, CS5, 0, true},
      {8, Parity::kNone, StopBits::kTwo, CS8, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_bits);
    // Start from the opposite of each bit, so that a bit left as it was shows.
    termios2 dirty{};
    dirty.c_cflag = CS5 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    dirty.c_iflag = INPCK | ICRNL | IXON | IXOFF;
    dirty.c_lflag = ICANON | ECHO | ISIG;
    dirty.c_oflag = OPOST;
    termios2 t = Framed(c.data_bits, c.parity, c.stop, Flow::kNone, dirty);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity_bits);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (INPCK | ICRNL | IXON | IXOFF), 0u) << "raw, and parity not checked";
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // Neither bit is in the dirty value, so framing has to add them: CREAD enables the receiver
    // and CLOCAL ignores the modem control lines.
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  }
}

TEST(SerialFrame, FlowControlIsHardwareOrSoftwareOrNone) {
  termios2 hard = Framed(8, Parity::kNone, StopBits::kOne, Flow::kRtsCts);
  EXPECT_NE(hard.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(hard.c_iflag & (IXON | IXOFF), 0u);
  termios2 soft = Framed(8, Parity::kNone, StopBits::kOne, Flow::kXonXoff);
  EXPECT_EQ(soft.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(soft.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
}

TEST(SerialFrame, OpenCommsFrameKeepsTheDevicesHardwareFlowControl) {
  termios2 t{};
  t.c_cflag = CRTSCTS;
  // Default settings must still give eight data bits here, so the size is written even though the
  // flow control is kept.
  qm::comm::FrameTermios(LineSettings{}, false, &t);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

}  // namespace
#endif
