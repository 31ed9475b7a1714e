// What the seam's readable wait reports for a stream that holds only urgent
// data: Windows' select does not count it, and a receive after the wait must
// not block or fail for want of ordinary data. And how long a wait with
// nothing to read lasts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "frame/resolve.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "support/testenv.h"

#if !defined(_WIN32)
#include <sys/prctl.h>
#endif

namespace {

namespace net = qm::net;

struct Pair {
  net::Handle listener = net::kInvalidHandle;
  net::Handle client = net::kInvalidHandle;
  net::Handle server = net::kInvalidHandle;
  ~Pair() {
    for (net::Handle h : {client, server, listener}) {
      if (h != net::kInvalidHandle) net::Close(h);
    }
  }
};

void Connect(Pair* p) {
  net::Ipv4 addr;
  ASSERT_TRUE(qm::ParseDotted(qmtest::TestAddress().c_str(), &addr));
  auto port = static_cast<std::uint16_t>(qmtest::TestPort());
  p->listener = net::OpenTcp();
  ASSERT_NE(p->listener, net::kInvalidHandle);
  ASSERT_TRUE(net::Bind(p->listener, addr, port));
  ASSERT_TRUE(net::Listen(p->listener, 1));
  p->client = net::OpenTcp();
  ASSERT_TRUE(net::Connect(p->client, addr, port));
  p->server = net::Accept(p->listener, nullptr, nullptr);
  ASSERT_NE(p->server, net::kInvalidHandle);
}

TEST(NetWaitReadable, UrgentDataAloneDoesNotMakeAStreamReadable) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(&p));
  ASSERT_EQ(net::Send(p.client, "~", 1, /*urgent=*/true), 1);
  qm::SleepMs(100);  // let it arrive
  EXPECT_EQ(net::WaitReadable(p.server, 200000), 0);

  ASSERT_EQ(net::Send(p.client, "abc", 3), 3);
  ASSERT_EQ(net::WaitReadable(p.server, 2000000), 1);
  char buf[8] = {};
  EXPECT_EQ(net::Recv(p.server, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc") << "the urgent byte is not in the stream";
}

TEST(NetWaitReadable, TheEndOfTheStreamIsReadable) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(&p));
  net::Close(p.client);
  p.client = net::kInvalidHandle;
  ASSERT_EQ(net::WaitReadable(p.server, 2000000), 1);
  char buf[4];
  EXPECT_EQ(net::Recv(p.server, buf, sizeof buf), 0);
}

// A wait of a few tens or hundreds of microseconds lasts about that long,
// not a millisecond tick, and never ends early.
TEST(NetWaitReadable, AnIdleWaitLastsTheMicrosecondsAsked) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows' select times its waits in its own ticks";
#else
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(&p));
  const int slack_before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  for (int wait_us : {50, 200}) {
    std::vector<double> took;
    for (int i = 0; i < 51; ++i) {
      auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(net::WaitReadable(p.server, wait_us), 0);
      took.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(took.begin(), took.end());
    EXPECT_GE(took.front(), wait_us) << "no wait ends early";
    // Generous: a loaded machine wakes threads late now and then, but the
    // median of a millisecond timer would be above 1000.
    EXPECT_LT(took[took.size() / 2], wait_us + 400) << wait_us << " us";
  }
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), slack_before)
      << "the calling thread's timer slack is as it was";
#endif
}

}  // namespace
