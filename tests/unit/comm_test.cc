// Port time-outs: the write bound that OpenComm chooses, and the Linux
// seam, which keeps the time-outs of each handle and applies them as
// Windows does (rules that the exports, with their fixed time-outs, do not
// reach).
#include <gtest/gtest.h>

#include "ports/serial.h"

#if !defined(_WIN32)

#include <chrono>
#include <string>
#include <thread>

#include "api/pty_line.h"
#include "platform/comm.h"
#include "support/testenv.h"

namespace {

namespace comm = qm::comm;

class CommSeamTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line_.Ready()) << line_.Error();
    handle_ = comm::Open(line_.Name().c_str());
    ASSERT_GT(handle_, 0);
    ASSERT_TRUE(comm::SetLine(handle_, 9600));
  }
  void TearDown() override {
    if (handle_ > 0) comm::Close(handle_);
  }

  qmtest::PtyLine line_;
  comm::Handle handle_ = comm::kNoHandle;
};

TEST_F(CommSeamTest, AWriteEndsAtItsTotalTimeOutWithTheBytesThatWentOut) {
  comm::Timeouts t;
  t.write_constant = 300;
  ASSERT_TRUE(comm::SetTimeouts(handle_, t));
  // Nobody reads the line: its buffers fill and the write must give up.
  std::string big(4 << 20, 'z');
  int written = -1;
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(comm::Write(handle_, big.data(), static_cast<int>(big.size()), &written),
            comm::WriteResult::kDone);
  std::int64_t elapsed = qmtest::NowMs() - start;
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int>(big.size()));
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 5000);
}

TEST_F(CommSeamTest, TheIntervalCountsFromTheLastByteAndEndsTheRead) {
  comm::Timeouts t;
  t.read_interval = 150;
  t.read_constant = 5000;
  ASSERT_TRUE(comm::SetTimeouts(handle_, t));
  std::thread sender([this] {
    line_.Send("a");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line_.Send("b");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    line_.Send("c");
  });
  char buf[64] = {};
  int count = 0;
  std::int64_t start = qmtest::NowMs();
  EXPECT_TRUE(comm::Read(handle_, buf, sizeof buf, &count));
  std::int64_t elapsed = qmtest::NowMs() - start;
  sender.join();
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(count)), "ab");
  EXPECT_LT(elapsed, 600) << "the read ended at the gap, before 'c'";
}

TEST_F(CommSeamTest, TheTimeOutsBelongToTheHandleUntilItCloses) {
  comm::Timeouts t;
  t.read_constant = 100;
  ASSERT_TRUE(comm::SetTimeouts(handle_, t));
  char buf[16];
  int count = -1;
  std::int64_t start = qmtest::NowMs();
  EXPECT_TRUE(comm::Read(handle_, buf, sizeof buf, &count));
  EXPECT_EQ(count, 0);
  EXPECT_LT(qmtest::NowMs() - start, 2000);

  comm::Close(handle_);
  int again = comm::Open(line_.Name().c_str());
  ASSERT_GT(again, 0);
  handle_ = again;
  // A handle with no time-outs of its own waits for its bytes without
  // limit, as a port does whose time-outs are all 0.
  t = comm::Timeouts{};
  ASSERT_TRUE(comm::SetTimeouts(handle_, t));
  std::thread sender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    line_.Send("0123456789abcdef");
  });
  EXPECT_TRUE(comm::Read(handle_, buf, sizeof buf, &count));
  sender.join();
  EXPECT_EQ(count, 16);
}

TEST(CommSeam, HandleZeroIsNeverStandardInput) {
  char buf[4];
  int count = -1;
  EXPECT_FALSE(comm::Read(0, buf, sizeof buf, &count));
  EXPECT_EQ(count, 0);
  int written = -1;
  EXPECT_EQ(comm::Write(0, "x", 1, &written), comm::WriteResult::kFailed);
  EXPECT_FALSE(comm::SetTimeouts(0, comm::Timeouts{}));
}

}  // namespace

#endif  // !_WIN32

namespace {

TEST(SerialWriteTimeOut, BoundsAWriteAtTwiceItsTimeOnTheLinePlusFiveSeconds) {
  struct Case {
    std::uint32_t baud;
    std::uint32_t ms_per_byte;
  };
  for (Case c : {Case{110, 182}, Case{9600, 3}, Case{19200, 2}, Case{115200, 1}, Case{4000000, 1},
                 Case{0, 20000}}) {
    SCOPED_TRACE(c.baud);
    qm::comm::Timeouts t = qm::serial::TimeoutsFor(c.baud);
    EXPECT_EQ(t.write_multiplier, c.ms_per_byte);
    EXPECT_EQ(t.write_constant, 5000u);
  }
}

}  // namespace
