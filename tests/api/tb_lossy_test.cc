// Datagram channels over a lossy link: a network namespace of the test's
// own relays every datagram between two channels of this process, and its
// link drops and copies datagrams at random in both directions.
#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "support/netns.h"
#include "support/raw_udp.h"
#include "support/testenv.h"

namespace {

using qmtest::RawUdp;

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

}  // namespace
