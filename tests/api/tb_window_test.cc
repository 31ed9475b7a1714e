// A window of file blocks in flight and block numbers that wrap: used only
// after the receiver offers them, in its acknowledgement of the
// description; without the offer a sender goes one block at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/api.h"
#include "support/raw_udp.h"
#include "support/tb_literal_file_peer.h"
#include "support/tb_wire.h"
#include "support/testenv.h"
#include "tb_fixture.h"

namespace {

using tbtest::Query;
using tbtest::Status;

namespace fs = std::filesystem;
namespace wire = qmtest::wire;
using qmtest::RawUdp;

// Files of tens of thousands of blocks: a minute at most.
constexpr int kFinalWithinMs = 60000;

class TbWindowTest : public tbtest::FormTest {
 protected:
  TbWindowTest() : FormTest(1000) {}
  void SetUp() override {
    FormTest::SetUp();
    dir_ = qmtest::TempDir();
  }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string Content(size_t size, std::uint32_t seed) const {
    return tbtest::FormContent(GetParam(), size, seed);
  }
  wire::Packet Next(RawUdp& raw, int timeout_ms = 5000) {
    std::string dg;
    wire::Packet p;
    if (!raw.Receive(&dg, timeout_ms)) {
      ADD_FAILURE() << "no datagram";
      return p;
    }
    EXPECT_TRUE(wire::Decode(dg, text(), &p));
    return p;
  }
  // The numbers of the datagrams that come within quiet_ms of each other.
  std::vector<int> Burst(RawUdp& raw, int quiet_ms = 150) {
    std::vector<int> numbers;
    std::string dg;
    while (raw.Receive(&dg, quiet_ms)) {
      wire::Packet p;
      EXPECT_TRUE(wire::Decode(dg, text(), &p));
      numbers.push_back(p.number);
    }
    return numbers;
  }
  std::string dir_;
};

INSTANTIATE_TEST_SUITE_P(Forms, TbWindowTest, tbtest::AllForms(), tbtest::FormName);

TEST_P(TbWindowTest, TheWindowIsSetPerChannelWithinItsBounds) {
  int a = Open(host_a_, port_a_);
  ASSERT_GT(a, 0);
  struct Case {
    int asked, set;
  } const cases[] = {{1, 1}, {8, 8}, {0, 1}, {-5, 1}, {1024, 1024}, {5000, 1024}};
  for (const Case& c : cases) EXPECT_EQ(dll::TB_SetWindow(a, c.asked), c.set) << c.asked;
  EXPECT_EQ(dll::TB_SetWindow(a + 1000, 8), QM_TB_ERR_BAD_HANDLE);
}

// The sender keeps the smaller of its window and the offered one in
// flight, moves on with each cumulative acknowledgement, ignores copies
// and stale ones, and on its time-out sends every unacknowledged block
// again, oldest first.
TEST_P(TbWindowTest, BlocksGoInTheOfferedWindowAndAgainOnlyOnTheTimeOut) {
  RawUdp receiver(host_b_, raw_port_);
  ASSERT_TRUE(receiver.Bound());
  int a = Open(host_a_, port_a_, 3, 1000, 10);
  ASSERT_GT(a, 0);
  EXPECT_EQ(dll::TB_SetWindow(a, 8), 8);
  std::string from = Path("from.bin");
  const std::string content = Content(100, 3);
  ASSERT_TRUE(qmtest::WriteFile(from, content));
  ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), receiver.port(), from.c_str()), 1);
  wire::Packet d = Next(receiver);
  ASSERT_EQ(d.number, 0);
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1~qm:win=4,wrap"));
  EXPECT_EQ(Burst(receiver), (std::vector<int>{1, 2, 3, 4})) << "the offered window of 4";
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 2, "1"));  // blocks 1 and 2
  EXPECT_EQ(Burst(receiver), (std::vector<int>{5, 6}));
  EXPECT_EQ(Query(a).percent, 20);
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 1, "1"));      // stale
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 2, "1"));      // a copy
  receiver.SendTo(host_a_, port_a_, Ack(d.serial + 1, 3, "1"));  // another serial
  EXPECT_EQ(Burst(receiver), std::vector<int>{}) << "no resend on a copied or stale ack";
  EXPECT_EQ(Query(a).percent, 20) << "nothing else was acknowledged";
  // The time-out: back to the oldest block unacknowledged.
  std::string dg;
  ASSERT_TRUE(receiver.Receive(&dg, 5000));
  wire::Packet p;
  ASSERT_TRUE(wire::Decode(dg, text(), &p));
  std::vector<int> again{p.number};
  for (int n : Burst(receiver)) again.push_back(n);
  EXPECT_EQ(again, (std::vector<int>{3, 4, 5, 6}));
  EXPECT_EQ(p.data, content.substr(20, 10)) << "the same bytes again";
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 6, "1"));
  EXPECT_EQ(Burst(receiver), (std::vector<int>{7, 8, 9, 10}));
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 10, "1"));
  Status s = tbtest::WaitFinal(a, kFinalWithinMs);
  EXPECT_EQ(s.state, 78);
}

TEST_P(TbWindowTest, WithoutAnOfferOneBlockGoesAtATime) {
  RawUdp receiver(host_b_, raw_port_);
  ASSERT_TRUE(receiver.Bound());
  int a = Open(host_a_, port_a_, 3, 1000, 10);
  ASSERT_GT(a, 0);
  EXPECT_EQ(dll::TB_SetWindow(a, 64), 64);
  std::string from = Path("from.bin");
  ASSERT_TRUE(qmtest::WriteFile(from, Content(30, 4)));
  ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), receiver.port(), from.c_str()), 1);
  wire::Packet d = Next(receiver);
  ASSERT_EQ(d.number, 0);
  // Acknowledgement data of other forms that are no offer: any sender
  // reads them as 1.
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1~qmx:win=4"));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(Burst(receiver), std::vector<int>{n});
    receiver.SendTo(host_a_, port_a_, Ack(d.serial, n, "1"));
  }
  EXPECT_EQ(tbtest::WaitFinal(a, kFinalWithinMs).state, 78);
}

// At packet size 1 a file of 65537 bytes needs block numbers past 65535:
// after the offer they go on at 1, never at 0 (a new description).
TEST_P(TbWindowTest, BlockNumbersAfter65535StartAgainAt1) {
  RawUdp receiver(host_b_, raw_port_);
  ASSERT_TRUE(receiver.Bound());
  int a = Open(host_a_, port_a_, 3, 2000, 1);
  ASSERT_GT(a, 0);
  std::string from = Path("from.bin");
  const std::string content = Content(65537, 5);
  ASSERT_TRUE(qmtest::WriteFile(from, content));
  ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), receiver.port(), from.c_str()), 1);
  wire::Packet d = Next(receiver);
  ASSERT_EQ(d.number, 0);
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1~qm:win=1,wrap"));
  std::string got;
  std::vector<int> tail;
  for (size_t i = 0; i < content.size(); ++i) {
    wire::Packet b = Next(receiver);
    const int expected = static_cast<int>(i % 65535) + 1;
    if (b.number != expected) {
      ADD_FAILURE() << "block " << i + 1 << " came as number " << b.number;
      break;
    }
    if (i >= 65533) tail.push_back(b.number);
    got += b.data;
    receiver.SendTo(host_a_, port_a_, Ack(d.serial, b.number, "1"));
  }
  EXPECT_EQ(tail, (std::vector<int>{65534, 65535, 1, 2}));
  EXPECT_TRUE(got == content);
  EXPECT_EQ(tbtest::WaitFinal(a, kFinalWithinMs).state, 78);
}

// Two channels of this library: the offer is taken, and files of more
// blocks than there are numbers go whole, in a window or one at a time.
TEST_P(TbWindowTest, FilesPastTheLastBlockNumberGoWholeBetweenTwoChannels) {
  int a = Open(host_a_, port_a_, 3, 2000, 1);
  int b = Open(host_b_, port_b_, 3, 2000, 1);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const std::string content = Content(65535 + 300, 6);
  std::string from = Path("from.bin"), to = Path("to.bin");
  ASSERT_TRUE(qmtest::WriteFile(from, content));
#if defined(_WIN32)
  // Under wine a stop-and-wait exchange costs a millisecond or more, and
  // 65835 of them outlast the entry's bound on a busy machine: the window
  // alone here (the native suite sends both).
  const int windows[] = {64};
#else
  const int windows[] = {1, 64};
#endif
  for (int window : windows) {
    SCOPED_TRACE(window);
    EXPECT_EQ(dll::TB_SetWindow(a, window), window);
    ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
    ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), port_b_, from.c_str()), 1);
    EXPECT_EQ(tbtest::WaitFinal(a, kFinalWithinMs).state, 78);
    EXPECT_EQ(tbtest::WaitFinal(b, kFinalWithinMs).state, 78);
    EXPECT_TRUE(qmtest::ReadFile(to) == content);
  }
}

// A receiver built to the original protocol offers nothing: whatever the
// window, it gets each block only after it answered the one before.
TEST_P(TbWindowTest, ALiteralReceiverSeesStopAndWaitWhateverTheWindow) {
  RawUdp raw(host_b_, raw_port_);
  ASSERT_TRUE(raw.Bound());
  qmtest::LiteralSettings settings;
  settings.text = text();
  settings.width = width();
  settings.limit = 1000;
  settings.attempt_setting = 3;
  settings.timeout_ms = 1000;
  qmtest::LiteralFileReceiver receiver(raw, settings);
  int a = Open(host_a_, port_a_, 3, 1000, 1000);
  ASSERT_GT(a, 0);
  EXPECT_EQ(dll::TB_SetWindow(a, 64), 64);
  const std::string content = Content(200000, 7);
  std::string from = Path("from.bin");
  ASSERT_TRUE(qmtest::WriteFile(from, content));
  qmtest::LiteralOutcome out;
  std::thread t([&] { out = receiver.Receive(10000); });
  ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), raw.port(), from.c_str()), 1);
  Status s = tbtest::WaitFinal(a, kFinalWithinMs);
  t.join();
  EXPECT_EQ(s.state, 78);
  EXPECT_EQ(out.state, 78);
  EXPECT_TRUE(out.data == content);
  EXPECT_EQ(receiver.blocks_ahead(), 0) << "no block before the answer to the one before";
}

// A sender built to the original protocol reads our offer as 1 and sends
// as it always did; the file goes whole.
TEST_P(TbWindowTest, ALiteralSenderReadsTheOfferAsOne) {
  RawUdp raw(host_a_, raw_port_);
  ASSERT_TRUE(raw.Bound());
  qmtest::LiteralSettings settings;
  settings.text = text();
  settings.width = width();
  settings.limit = 1000;
  settings.attempt_setting = 3;
  settings.timeout_ms = 1000;
  qmtest::LiteralFileSender sender(raw, settings);
  int b = Open(host_b_, port_b_, 3, 1000, 1000);
  ASSERT_GT(b, 0);
  const std::string content = Content(50000, 8);
  std::string to = Path("to.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  qmtest::LiteralOutcome out = sender.Send(host_b_, port_b_, content, 77);
  EXPECT_EQ(out.state, 78);
  EXPECT_EQ(tbtest::WaitFinal(b, kFinalWithinMs).state, 78);
  EXPECT_TRUE(qmtest::ReadFile(to) == content);
}

}  // namespace

namespace {

// A file of `size` bytes, mostly a hole (no disk), with distinct bytes every
// 16 MiB and at its end, so that a block lost, doubled or out of place shows.
bool WriteSparse(const std::string& path, std::int64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = true;
  const std::int64_t step = 16 << 20;
  for (std::int64_t at = 0; ok && at < size; at += step) {
    const std::int64_t length = std::min<std::int64_t>(65536 + 7, size - at);
    const std::string bytes = qmtest::PatternBytes(static_cast<size_t>(length),
                                                   static_cast<std::uint32_t>(at / step + 1));
    ok = fseeko(f, at, SEEK_SET) == 0 &&
         std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  }
  const std::string last = qmtest::PatternBytes(4099, 99);
  ok = ok && fseeko(f, size - static_cast<std::int64_t>(last.size()), SEEK_SET) == 0 &&
       std::fwrite(last.data(), 1, last.size(), f) == last.size();
  return std::fclose(f) == 0 && ok;
}

// Whether two files hold the same bytes, read through in pieces.
bool SameBytes(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  std::vector<char> x(1 << 22), y(1 << 22);
  while (same) {
    const size_t na = std::fread(x.data(), 1, x.size(), fa);
    const size_t nb = std::fread(y.data(), 1, y.size(), fb);
    same = na == nb && std::memcmp(x.data(), y.data(), na) == 0;
    if (na == 0 || na < x.size()) break;
  }
  if (fa != nullptr) std::fclose(fa);
  if (fb != nullptr) std::fclose(fb);
  return same;
}

class TbLargeFileTest : public TbWindowTest {};
INSTANTIATE_TEST_SUITE_P(Forms, TbLargeFileTest, testing::Values(tbtest::Form{"ansi", 32}),
                         tbtest::FormName);

// Files far past 65535 blocks, in the default window: whole, and the
// percent at each end only goes up.
TEST_P(TbLargeFileTest, FilesOfGigabytesGoWholeBetweenTwoChannels) {
  struct Case {
    std::int64_t size;
    int limit;
  }
#if defined(_WIN32)
  // Under wine 2 GB outlast the entry's 120 s on a busy machine: the DLL
  // sends the 200 MB case, past 65535 blocks, and the native suite both.
  const cases[] = {{200000000, 1000}};
#else
  const cases[] = {{200000000, 1000}, {2000000000, 8000}};
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes at packet size " + std::to_string(c.limit));
    int pa = port_a_, pb = port_b_;
    int a = Open(host_a_, pa, 3, 2000, c.limit);
    int b = Open(host_b_, pb, 3, 2000, c.limit);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    std::string from = Path("large.bin"), to = Path("large-copy.bin");
    ASSERT_TRUE(WriteSparse(from, c.size));
    ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
    ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), pb, from.c_str()), 1);
    int last_a = 0, last_b = 0;
    Status sa, sb;
    bool a_done = false, b_done = false;
    const std::int64_t deadline = qmtest::NowMs() + 900000;
    while (!(a_done && b_done) && qmtest::NowMs() < deadline) {
      if (!a_done) {
        sa = Query(a);
        a_done = sa.state != 71;
        if (!a_done) {
          EXPECT_GE(sa.percent, last_a);
          last_a = sa.percent;
        }
      }
      if (!b_done) {
        sb = Query(b);
        b_done = sb.state != 71 && sb.state != 79;
        if (!b_done) {
          EXPECT_GE(sb.percent, last_b);
          last_b = sb.percent;
        }
      }
      qm::SleepMs(20);
    }
    EXPECT_EQ(sa.state, 78);
    EXPECT_EQ(sb.state, 78);
    std::error_code ec;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(to, ec)), c.size);
    EXPECT_TRUE(SameBytes(from, to));
    fs::remove(from, ec);
    fs::remove(to, ec);
    EXPECT_EQ(dll::TB_CloseSocket(a), 1);
    EXPECT_EQ(dll::TB_CloseSocket(b), 1);
    open_.clear();
  }
}

}  // namespace
