// The parallel port exports against a pseudo-terminal of the test's own,
// which stands in for the printer port.
#include <gtest/gtest.h>

#include <string>

#include "api/pty_line.h"
#include "support/api.h"
#include "support/testenv.h"

namespace {

using qmtest::LineKind;
using qmtest::PtyLine;

// Checks the open, read, write and close calls of the printer port by their results and by the
// exact bytes they leave in the caller's buffer. Tests on the fixture open line_ through OpenLine,
// put input in with Send, wait with WaitUntilQueued so that one read can see it whole, and look at
// the outcome through ReadPort. The open handle lives in handle_, which TearDown closes if it is
// positive, so a test that closes the port itself must set it back to -1.
constexpr int kReadBuffer = 101;

struct Reading {
  int result = 0;
  std::string bytes;
  std::string buffer;
};

Reading ReadPort(int handle) {
  Reading r;
  // Room for 100 data bytes and a terminator, then 16 guard bytes. With 'g' everywhere, a byte the
  // call wrote stands out from one it left alone.
  r.buffer.assign(kReadBuffer + 16, 'g');
  r.result = dll::ReadLpt(handle, &r.buffer[0]);
  // A result of zero or below leaves bytes empty; a negative one cast to size_t would become a
  // huge count.
  if (r.result > 0) r.bytes = r.buffer.substr(0, static_cast<std::size_t>(r.result));
  return r;
}

class ParallelPortTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(line_.Ready()) << line_.Error(); }
  void TearDown() override {
    if (handle_ > 0) dll::CloseLpt(handle_);
  }
  int OpenLine() {
    handle_ = dll::OpenLpt(line_.Name().c_str());
    return handle_;
  }

  PtyLine line_{LineKind::kParallel};
  int handle_ = -1;
};

TEST(ParallelPortOpen, NamesThatAreNoDeviceAreRefused) {
  EXPECT_EQ(dll::OpenLpt(nullptr), QM_PARALLEL_ERR_FAILED);
  EXPECT_EQ(dll::OpenLpt("qm-no-such-port"), QM_PARALLEL_ERR_FAILED);

  // A file opens but takes no port time-outs: refused, and not left open.
  std::string file = qmtest::TempDir() + "/plain.txt";
  ASSERT_TRUE(qmtest::WriteFile(file, "not a port"));
  EXPECT_EQ(dll::OpenLpt(file.c_str()), QM_PARALLEL_ERR_FAILED);
  EXPECT_TRUE(qmtest::NothingHoldsOpen(file));
}

TEST(ParallelPortOpen, AFifoTakesNoPortTimeOutsAndIsRefused) {
  PtyLine fifo(LineKind::kFifo);
  ASSERT_TRUE(fifo.Ready()) << fifo.Error();
  EXPECT_EQ(dll::OpenLpt(fifo.Name().c_str()), QM_PARALLEL_ERR_FAILED);
}

TEST_F(ParallelPortTest, OpeningDiscardsWhatWasQueuedBefore) {
  ASSERT_TRUE(line_.Send("old status"));
  // Ten is the length of "old status". Without the wait the bytes could arrive after the open,
  // which would then have nothing to discard.
  ASSERT_TRUE(line_.WaitUntilQueued(10));
  ASSERT_GT(OpenLine(), 0);
  EXPECT_EQ(ReadPort(handle_).result, 0);
}

TEST_F(ParallelPortTest, ASecondOpenOfAnOpenPortIsRefusedUntilItIsClosed) {
  ASSERT_GT(OpenLine(), 0);
  int second = dll::OpenLpt(line_.Name().c_str());
#if defined(_WIN32)
  // As for serial ports: wine opens a mapped device as often as asked.
  EXPECT_GT(second, 0);
  if (second > 0) dll::CloseLpt(second);
#else
  EXPECT_EQ(second, QM_PARALLEL_ERR_FAILED);
#endif
  ASSERT_EQ(dll::CloseLpt(handle_), 1);
  handle_ = -1;
  EXPECT_GT(OpenLine(), 0) << "the closed port opens again";
}

TEST_F(ParallelPortTest, AReadWithNothingArrivingReturnsZeroAfterItsTotalTimeOut) {
  ASSERT_GT(OpenLine(), 0);
  std::int64_t start = qmtest::NowMs();
  Reading r = ReadPort(handle_);
  std::int64_t elapsed = qmtest::NowMs() - start;
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.buffer[0], '\0');
  EXPECT_EQ(r.buffer[1], 'g');
  // 1 ms for each of the 100 bytes asked for, plus 250 ms.
  EXPECT_GE(elapsed, 250);
  // The nominal wait is 100 * 1 + 250 = 350 ms, so the bounds leave 100 ms below it and 2650 ms
  // above for timing jitter.
  EXPECT_LE(elapsed, 3000);
}

TEST_F(ParallelPortTest, AReadTakesAtMostOneHundredBytes) {
  ASSERT_GT(OpenLine(), 0);
  std::string stream = qmtest::PatternBytes(250, 5);
  ASSERT_TRUE(line_.Send(stream));
  ASSERT_TRUE(line_.WaitUntilQueued(stream.size()));
  Reading first = ReadPort(handle_);
  ASSERT_EQ(first.result, 100);
  EXPECT_EQ(first.bytes, stream.substr(0, 100));
  EXPECT_EQ(first.buffer[100], '\0');
  EXPECT_EQ(first.buffer.substr(kReadBuffer), std::string(16, 'g'));
  EXPECT_EQ(ReadPort(handle_).bytes, stream.substr(100, 100));
  // The 250 bytes come out as 100, 100 and 50, so the last read has to hand over fewer bytes than
  // it asked for.
  EXPECT_EQ(ReadPort(handle_).bytes, stream.substr(200));
}

TEST_F(ParallelPortTest, WriteSendsTheBytesAndCountsThem) {
  ASSERT_GT(OpenLine(), 0);
  std::string job = qmtest::PatternBytes(1000, 9);
  EXPECT_EQ(dll::WriteLpt(handle_, job.data(), 1000), 1000);
  EXPECT_EQ(line_.Receive(1000, 5000), job);
}

TEST_F(ParallelPortTest, AWriteThatMovesNoByteFails) {
  ASSERT_GT(OpenLine(), 0);
  // A count of zero is a failure here, while WriteComm of the serial port answers it with 0.
  EXPECT_EQ(dll::WriteLpt(handle_, "abc", 0), QM_PARALLEL_ERR_FAILED);
  EXPECT_EQ(dll::WriteLpt(handle_, "abc", -1), QM_PARALLEL_ERR_FAILED);
  EXPECT_EQ(dll::WriteLpt(0, "abc", 3), QM_PARALLEL_ERR_FAILED);
  EXPECT_EQ(line_.Receive(1, 500), "") << "nothing went out";
}

TEST_F(ParallelPortTest, ReadsOfHandleZeroOrAClosedHandleGiveNothing) {
  int h = OpenLine();
  ASSERT_GT(h, 0);
  ASSERT_TRUE(line_.Send("data"));
  ASSERT_TRUE(line_.WaitUntilQueued(4));

  Reading zero = ReadPort(0);
  EXPECT_EQ(zero.result, 0);
  EXPECT_EQ(zero.buffer[0], '\0');
  EXPECT_EQ(zero.buffer[1], 'g');

  ASSERT_EQ(dll::CloseLpt(h), 1);
  handle_ = -1;
  // A closed handle reads like a silent line, with 0 and an empty buffer; it is the write below
  // that tells the two apart.
  Reading closed = ReadPort(h);
  EXPECT_EQ(closed.result, 0);
  EXPECT_EQ(closed.buffer[0], '\0');
  EXPECT_EQ(dll::WriteLpt(h, "abc", 3), QM_PARALLEL_ERR_FAILED);
}

TEST(ParallelPortClose, HandleZeroIsRefused) {
  EXPECT_EQ(dll::CloseLpt(0), QM_PARALLEL_ERR_FAILED);
}

}  // namespace
