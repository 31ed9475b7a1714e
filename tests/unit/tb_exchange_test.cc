// Exchanges from the inside: file failures that a real file system cannot
// be made to show, and progress arithmetic at sizes no test file reaches.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "support/raw_udp.h"
#include "support/testenv.h"
#include "tb/channel.h"
#include "tb/exchange.h"

namespace {

namespace file = qm::file;

// The system's file operations with one of them made to fail.
struct FailingOps {
  // The operations below are static functions with no object to hold settings, so the settings are
  // static as well. They are atomic because a send goes on after StartSend has returned, while the
  // test's own thread continues.
  static std::atomic<int> fail;  // which operation fails
  static std::atomic<std::int64_t> size;
  enum { kNone, kSeek, kClose, kTell, kSecondRead };
  static std::atomic<int> seeks;
  static std::atomic<int> reads;

  static bool Seek(file::Handle h, std::int64_t offset, bool from_end) {
    ++seeks;
    if (fail == kSeek) return false;
    return file::SystemOps().seek(h, offset, from_end);
  }
  static int Read(file::Handle h, void* buffer, int count) {
    int n = ++reads;
    if (fail == kSecondRead && n >= 2) return -1;
    return file::SystemOps().read(h, buffer, count);
  }
  static std::int64_t Tell(file::Handle h) {
    if (fail == kTell) return size;
    return file::SystemOps().tell(h);
  }
  static bool Close(file::Handle h) {
    bool closed = file::SystemOps().close(h);
    return fail == kClose ? false : closed;
  }
  static const file::Ops& Ops() {
    static const file::Ops ops = {
        file::SystemOps().open,  Seek, Tell, Read, file::SystemOps().write, Close,
        file::SystemOps().remove};
    return ops;
  }
};
std::atomic<int> FailingOps::fail{FailingOps::kNone};
std::atomic<std::int64_t> FailingOps::size{0};
std::atomic<int> FailingOps::seeks{0};
std::atomic<int> FailingOps::reads{0};

// A channel on *port, or on an alternate one when that is taken (under
// wine, by a program that outlived a test before this one): *port tells.
int OpenOnTestPort(const std::string& host, int* port) {
  int s = -31;
  const int first = *port;
  for (int attempt = 0; attempt < 20 && s == -31; ++attempt) {
    *port = qmtest::AlternatePort(first, attempt);
    s = qm::tb::OpenChannel(host.c_str(), *port, 8000, 1, 300, 32, "ansi");
  }
  return s;
}

class TbExchangeTest : public testing::Test {
 protected:
  void SetUp() override {
    host_ = qmtest::TestAddress();
    int port = qmtest::TestPort(0);
    socket_ = OpenOnTestPort(host_, &port);
    ASSERT_GT(socket_, 0);
    ch_ = qm::tb::FindChannel(socket_);
    dir_ = qmtest::TempDir();
    path_ = dir_ + "/file.bin";
    ASSERT_TRUE(qmtest::WriteFile(path_, qmtest::PatternBytes(20000, 1)));
  }
  void TearDown() override {
    file::Substitute(nullptr);
    qm::tb::CloseChannel(socket_);
  }
  int StateAfterQuery() {
    char peer[16];
    short port = 0;
    int percent = 0, state = 0, elapsed = 0;
    qm::tb::QueryStatus(socket_, peer, &port, &percent, &state, &elapsed);
    return state;
  }

  std::string host_;
  int socket_ = 0;
  qm::tb::ChannelPtr ch_;
  std::string dir_;
  std::string path_;
};

TEST_F(TbExchangeTest, StartSendReportsEachFileFailureAndStaysIdle) {
  struct Case {
    const char* what;
    int fail;
    std::int64_t size;
    int rc;
  };
  const Case cases[] = {
      {"the end cannot be sought", FailingOps::kSeek, 0, -3},
      {"the file cannot be closed", FailingOps::kClose, 0, -2},
      {"the position cannot be taken", FailingOps::kTell, -1, -12},
      {"a size of 0", FailingOps::kTell, 0, -12},
      {"a size beyond 32 bits", FailingOps::kTell, 0x80000000LL, -15},
      {"a size far beyond 32 bits", FailingOps::kTell, 1LL << 40, -15},
  };
  file::Substitute(&FailingOps::Ops());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingOps::fail = c.fail;
    FailingOps::size = c.size;
    FailingOps::seeks = 0;
    EXPECT_EQ(qm::tb::StartSend(socket_, host_.c_str(), qmtest::TestPort(1), path_.c_str()), c.rc);
    EXPECT_EQ(ch_->state, qm::tb::kIdle);
    EXPECT_FALSE(ch_->worker);
  }
}

TEST_F(TbExchangeTest, ABlockThatCannotBeReadFailsTheSenderAfterTheOneBefore) {
  // A receiver that confirms everything: a second channel.
  int rx_port = qmtest::TestPort(1);
  int rx = OpenOnTestPort(host_, &rx_port);
  ASSERT_GT(rx, 0);
  std::string to = dir_ + "/to.bin";
  ASSERT_EQ(qm::tb::StartReceive(rx, to.c_str()), 1);
  file::Substitute(&FailingOps::Ops());
  FailingOps::fail = FailingOps::kSecondRead;  // the first block reads, the second does not
  FailingOps::reads = 0;
  ASSERT_EQ(qm::tb::StartSend(socket_, host_.c_str(), rx_port, path_.c_str()), 1);
  int state = 0;
  for (int i = 0; i < 3000 && (state = StateAfterQuery()) == qm::tb::kTransferring; ++i)
    qm::SleepMs(2);
  EXPECT_EQ(state, qm::tb::kFileReadFailed);
  // The receiver had the first block, 8000 of 20000 bytes, and no other.
  char peer[16];
  short port = 0;
  int percent = 0, rx_state = 0, elapsed = 0;
  qm::tb::QueryStatus(rx, peer, &port, &percent, &rx_state, &elapsed);
  EXPECT_EQ(percent, 40);
  qm::tb::CloseChannel(rx);
}

TEST_F(TbExchangeTest, PercentIsComputedWithoutOverflow) {
  struct Case {
    std::int32_t done, total;
    int percent;
  };
  const Case cases[] = {{2000000000, 2100000000, 95},
                        {999, 1000, 99},
                        {1000, 1000, 100},
                        {0, 0, 0},
                        {-1, 20000, 0},
                        {8000, 20000, 40},
                        {2147483646, 2147483647, 99},
                        {2147483647, 2147483647, 100}};
  for (const Case& c : cases) {
    ch_->state = qm::tb::kTransferring;
    ch_->total_size = c.total;
    ch_->bytes_done = c.done;
    ch_->start_ms = qm::MonotonicMs() - 1500;  // a transfer 1.5 s under way
    char peer[16];
    short port = 0;
    int percent = -1, state = 0, elapsed = -1;
    ASSERT_EQ(qm::tb::QueryStatus(socket_, peer, &port, &percent, &state, &elapsed), 1);
    EXPECT_EQ(percent, c.percent) << c.done << " of " << c.total;
    EXPECT_EQ(state, qm::tb::kTransferring);
    EXPECT_GE(elapsed, 1500);
    EXPECT_LT(elapsed, 1500 + 60000);
  }
  ch_->state = qm::tb::kIdle;
}

TEST_F(TbExchangeTest, NegativeStatesAreReportedSignExtended) {
  ch_->state = qm::tb::kPeerChecksumFailed;
  // Widened without its sign, the state would come out as a large positive number. The second
  // query shows that the first one set the channel back to idle.
  EXPECT_EQ(StateAfterQuery(), -41);
  EXPECT_EQ(StateAfterQuery(), qm::tb::kIdle);
}

TEST(TbDescription, TheSizeTextMustBeAPositive32BitNumber) {
  struct Case {
    const char* text;
    std::int32_t size;
  };
  const Case cases[] = {{"20000", 20000},
                        {"1", 1},
                        {"2147483647", 2147483647},
                        {"007", 7},
                        {"0", -1},
                        {"2147483648", -1},
                        {"99999999999999999999", -1},
                        {"-5", -1},
                        {"12a", -1},
                        {" 12", -1},
                        {"", -1}};
  for (const Case& c : cases) {
    qm::tb::TbPacket p;
    p.SetData(c.text, static_cast<int>(std::strlen(c.text)));
    EXPECT_EQ(qm::tb::DescribedSize(p), c.size) << "'" << c.text << "'";
  }
}

}  // namespace
