// Datagram channels over a lossy link: a network namespace of the test's
// own relays every datagram between two channels of this process, and its
// link drops and copies datagrams at random in both directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/api.h"
#include "support/netns.h"
#include "support/raw_udp.h"
#include "support/tb_literal_file_peer.h"
#include "support/testenv.h"
#include "tb_fixture.h"

namespace {

using qmtest::RawUdp;
namespace fs = std::filesystem;

// The link loses and copies what it says: every datagram that went in
// arrives once, twice or not at all, as the link's own counts tell.
TEST(LossyLink, DropsAndCopiesWhatItCounts) {
  QM_NETNS_HOST_OR_SKIP(link);
  int pa = qmtest::TestPort(0), pb = qmtest::TestPort(1);
  RawUdp a(link->LocalAddress(), pa);
  RawUdp b(link->LocalAddress(), pb);
  ASSERT_TRUE(a.Bound() && b.Bound());
  int to_b = 0, to_a = 0;
  ASSERT_TRUE(link->Relay(a.port(), b.port(), 0, 0, &to_b, &to_a));
  ASSERT_TRUE(link->Impair(100, 50));
  constexpr int kSent = 1500;
  int received = 0;
  std::string dg;
  // In batches that the receiving socket's buffer holds with room to spare.
  for (int i = 0; i < kSent; ++i) {
    a.SendTo(link->PeerAddress(), to_b, "d" + std::to_string(i));
    if (i % 50 == 49) {
      while (b.ReceiveOnce(&dg)) ++received;
    }
  }
  // Every datagram is in when the count matches the link's and nothing
  // more comes for a while.
  std::int64_t deadline = qmtest::NowMs() + 3000;
  while (qmtest::NowMs() < deadline) {
    if (b.Receive(&dg, 300)) {
      ++received;
      continue;
    }
    qmtest::NetnsHost::Impairment n = link->Impaired();
    if (n.dropped >= 0 && received >= kSent - n.dropped + n.copied / 2) break;
  }
  // What was not dropped arrived, and copies beside it (a copy may still be
  // lost on its own way out).
  qmtest::NetnsHost::Impairment n = link->Impaired();
  EXPECT_GE(received, kSent - n.dropped + n.copied / 2);
  EXPECT_LE(received, kSent - n.dropped + n.copied);
  // About 150 lost and 67 copied: far from none, far from all.
  EXPECT_GT(n.dropped, 60);
  EXPECT_LT(n.dropped, 300);
  EXPECT_GT(n.copied, 20);
  EXPECT_LT(n.copied, 150);

  // Whole again, both ways.
  ASSERT_TRUE(link->Impair(0, 0));
  while (a.ReceiveOnce(&dg) || b.ReceiveOnce(&dg)) {
  }
  b.SendTo(link->PeerAddress(), to_a, "back");
  ASSERT_TRUE(a.Receive(&dg));
  EXPECT_EQ(dg, "back");
}

// Delay and jitter: datagrams arrive late, and out of order.
TEST(LossyLink, DelaysAndReorders) {
  QM_NETNS_HOST_OR_SKIP(link);
  int pa = qmtest::TestPort(0), pb = qmtest::TestPort(1);
  RawUdp a(link->LocalAddress(), pa);
  RawUdp b(link->LocalAddress(), pb);
  ASSERT_TRUE(a.Bound() && b.Bound());
  int to_b = 0, to_a = 0;
  ASSERT_TRUE(link->Relay(a.port(), b.port(), 60, 40, &to_b, &to_a));
  std::int64_t start = qmtest::NowMs();
  constexpr int kSent = 200;
  for (int i = 0; i < kSent; ++i) a.SendTo(link->PeerAddress(), to_b, std::to_string(i));
  std::string dg;
  ASSERT_TRUE(b.Receive(&dg));
  EXPECT_GE(qmtest::NowMs() - start, 15);
  int received = 1, out_of_order = 0, last = std::stoi(dg);
  while (received < kSent && b.Receive(&dg, 2000)) {
    int v = std::stoi(dg);
    if (v < last) ++out_of_order;
    last = v;
    ++received;
  }
  EXPECT_EQ(received, kSent);
  EXPECT_GT(out_of_order, 0);
}

// One rate of loss, with the files sent at it. Attempt settings are chosen
// so that a run of the suite does not meet the transfer that every
// acknowledged protocol can meet: the last acknowledgement lost at every
// attempt, which leaves the receiver whole and the sender without word.
struct Rate {
  int loss_per_mille;
  int dup_per_mille;
  int attempt_setting;
  int limit;
  int jitter_ms;
  std::vector<size_t> sizes;
  bool all_whole;  // every transfer must end whole (else: most)
};

const std::vector<Rate>& Rates() {
  static const std::vector<Rate> rates = {
      {10, 50, 7, 8000, 0, {1, 8000, 300001, 20 << 20}, true},
      {50, 50, 7, 1400, 2, {1, 77777, 300000}, true},
      {200, 50, 9, 8000, 0, {1, 20000, 100000}, false},
  };
  return rates;
}

// Short, for a quick suite, yet several times what a loaded machine takes
// for a round trip through the relay.
constexpr int kTimeoutMs = 120;

// How long a sender of these settings may try one packet, and a receiver
// wait for it, with room for a loaded machine.
std::int64_t Patience(const Rate& r) {
  return static_cast<std::int64_t>(r.attempt_setting + 1) * kTimeoutMs * 2 + 2000;
}

struct Final {
  int state = -1;
  std::int64_t at_ms = 0;
};

Final WaitFinal(int socket, std::int64_t timeout_ms) {
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  Final f;
  do {
    f.state = tbtest::Query(socket).state;
    f.at_ms = qmtest::NowMs();
    if (f.state != 71 && f.state != 79) return f;
    qm::SleepMs(2);
  } while (f.at_ms < deadline);
  return f;
}

class LossyFileTest : public testing::TestWithParam<tbtest::Form> {
 protected:
  void SetUp() override { dir_ = qmtest::TempDir(); }
  bool text() const { return GetParam().text(); }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string Content(size_t size, std::uint32_t seed) const {
    return tbtest::FormContent(GetParam(), size, seed);
  }
  qmtest::LiteralSettings Literal(const Rate& r) const {
    qmtest::LiteralSettings s;
    s.text = text();
    s.width = GetParam().width;
    s.limit = r.limit;
    s.attempt_setting = r.attempt_setting;
    s.timeout_ms = kTimeoutMs;
    return s;
  }
  // A channel of this form on the link's address at this rate's settings.
  int Open(const std::string& host, int index, const Rate& r, int* port) {
    int s = -31;
    for (int attempt = 0; attempt < 20 && s == -31; ++attempt) {
      *port = qmtest::AlternatePort(qmtest::TestPort(index), attempt);
      s = dll::TB_OpenSocket(host.c_str(), *port, r.limit, r.attempt_setting, kTimeoutMs,
                             GetParam().width, GetParam().encoding);
    }
    return s;
  }
  std::string dir_;
};

// Both ends agree: whole with 78 at both, or failed at both and no file.
void ExpectAgreement(const Final& sent, const Final& got, const std::string& to,
                     const std::string& content, std::int64_t patience) {
  if (sent.state == 78 || got.state == 78) {
    EXPECT_EQ(sent.state, 78) << "the receiver has the file, the sender must know it";
    EXPECT_EQ(got.state, 78) << "the sender was told the file is there";
    EXPECT_TRUE(qmtest::ReadFile(to) == content) << "the file must be whole";
  } else {
    EXPECT_FALSE(qmtest::FileExists(to)) << "a failed reception leaves no file";
    EXPECT_LT(std::abs(sent.at_ms - got.at_ms), patience) << "the other end fails soon after";
  }
}

TEST_P(LossyFileTest, FilesBetweenTwoChannelsEndWholeOrFailAtBothEnds) {
  QM_NETNS_HOST_OR_SKIP(link);
  for (const Rate& r : Rates()) {
    SCOPED_TRACE("loss per mille " + std::to_string(r.loss_per_mille));
    int pa = 0, pb = 0;
    int a = Open(link->LocalAddress(), 0, r, &pa);
    int b = Open(link->LocalAddress(), 1, r, &pb);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int to_b = 0, to_a = 0;
    ASSERT_TRUE(link->Relay(pa, pb, r.jitter_ms, r.jitter_ms, &to_b, &to_a));
    ASSERT_TRUE(link->Impair(r.loss_per_mille, r.dup_per_mille));
    // Stop-and-wait, and windows of blocks in flight (the receiver offers
    // one): the loss is recovered either way.
    for (int window : {1, 8, 64}) {
      SCOPED_TRACE("window " + std::to_string(window));
      ASSERT_EQ(dll::TB_SetWindow(a, window), window);
      int whole = 0;
      for (size_t size : r.sizes) {
        SCOPED_TRACE(size);
        std::string content = Content(size, static_cast<std::uint32_t>(size));
        std::string from = Path("from.bin"), to = Path("to.bin");
        ASSERT_TRUE(qmtest::WriteFile(from, content));
        ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
        ASSERT_EQ(dll::TB_StartSend(a, link->PeerAddress().c_str(), to_b, from.c_str()), 1);
        const std::int64_t limit = 120000;
        Final sent = WaitFinal(a, limit);
        Final got = WaitFinal(b, limit);
        ExpectAgreement(sent, got, to, content, Patience(r));
        if (got.state == 78 && sent.state == 78) ++whole;
        std::remove(to.c_str());
      }
      if (r.all_whole) {
        EXPECT_EQ(whole, static_cast<int>(r.sizes.size())) << "a loss costs a resend, not the file";
      } else {
        EXPECT_GE(whole * 2, static_cast<int>(r.sizes.size()));
      }
    }
    EXPECT_GT(link->Impaired().dropped, 0) << "the link lost nothing: the test proves nothing";
    EXPECT_EQ(dll::TB_CloseSocket(a), 1);
    EXPECT_EQ(dll::TB_CloseSocket(b), 1);
  }
}

// A sender built to the original protocol, and the library receiving: the
// receiver's answers to copies make its retries count.
TEST_P(LossyFileTest, ALiteralSenderGetsItsFilesThrough) {
  QM_NETNS_HOST_OR_SKIP(link);
  for (const Rate& r : Rates()) {
    SCOPED_TRACE("loss per mille " + std::to_string(r.loss_per_mille));
    int pa = qmtest::TestPort(0), pb = 0;
    RawUdp raw(link->LocalAddress(), pa);
    ASSERT_TRUE(raw.Bound());
    int b = Open(link->LocalAddress(), 1, r, &pb);
    ASSERT_GT(b, 0);
    int to_b = 0, to_a = 0;
    ASSERT_TRUE(link->Relay(raw.port(), pb, r.jitter_ms, r.jitter_ms, &to_b, &to_a));
    ASSERT_TRUE(link->Impair(r.loss_per_mille, r.dup_per_mille));
    qmtest::LiteralFileSender sender(raw, Literal(r));
    int whole = 0, tried = 0, serial = 100;
    for (size_t size : r.sizes) {
      if (size > (1u << 20)) continue;  // the literal peer's own pace is the limit
      SCOPED_TRACE(size);
      ++tried;
      std::string content = Content(size, static_cast<std::uint32_t>(size));
      std::string to = Path("to.bin");
      ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
      qmtest::LiteralOutcome out = sender.Send(link->PeerAddress(), to_b, content, ++serial);
      Final sent{out.state, out.ended_ms};
      Final got = WaitFinal(b, 120000);
      ExpectAgreement(sent, got, to, content, Patience(r));
      if (got.state == 78 && sent.state == 78) ++whole;
      std::remove(to.c_str());
    }
    if (r.all_whole) {
      EXPECT_EQ(whole, tried) << "a loss costs the literal sender a resend, not the file";
    }
    EXPECT_EQ(dll::TB_CloseSocket(b), 1);
  }
}

// The library sending to a receiver built to the original protocol: such
// a receiver gives up one time-out after its last answer, so a loss may
// still end a transfer; but never with a wrong file, and never with a
// success that the receiver does not share.
TEST_P(LossyFileTest, ALiteralReceiverNeverGetsAWrongFile) {
  QM_NETNS_HOST_OR_SKIP(link);
  for (const Rate& r : Rates()) {
    SCOPED_TRACE("loss per mille " + std::to_string(r.loss_per_mille));
    int pa = 0, pb = qmtest::TestPort(1);
    int a = Open(link->LocalAddress(), 0, r, &pa);
    ASSERT_GT(a, 0);
    RawUdp raw(link->LocalAddress(), pb);
    ASSERT_TRUE(raw.Bound());
    int to_b = 0, to_a = 0;
    ASSERT_TRUE(link->Relay(pa, raw.port(), r.jitter_ms, r.jitter_ms, &to_b, &to_a));
    ASSERT_TRUE(link->Impair(r.loss_per_mille, r.dup_per_mille));
    qmtest::LiteralFileReceiver receiver(raw, Literal(r));
    for (size_t size : r.sizes) {
      if (size > (1u << 20)) continue;
      SCOPED_TRACE(size);
      std::string content = Content(size, static_cast<std::uint32_t>(size));
      std::string from = Path("from.bin");
      ASSERT_TRUE(qmtest::WriteFile(from, content));
      qmtest::LiteralOutcome out;
      std::thread t([&] { out = receiver.Receive(30000); });
      ASSERT_EQ(dll::TB_StartSend(a, link->PeerAddress().c_str(), to_b, from.c_str()), 1);
      Final sent = WaitFinal(a, 120000);
      t.join();
      if (sent.state == 78) {
        EXPECT_EQ(out.state, 78) << "the sender was told the file is there";
      }
      if (out.state == 78) {
        EXPECT_TRUE(out.data == content) << "the file must be whole";
      }
      // Drain what the receiver's end still has queued.
      std::string dg;
      while (raw.ReceiveOnce(&dg)) {
      }
    }
    EXPECT_EQ(dll::TB_CloseSocket(a), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, LossyFileTest,
                         testing::Values(tbtest::Form{"ansi", 32}, tbtest::Form{"utf-8", 16}),
                         tbtest::FormName);

}  // namespace
