// The TCP server's and client's liveness when the raw ICMP socket is
// refused (a process without administrator rights, or on Linux without
// CAP_NET_RAW): with the unprivileged way to send echo (Windows' echo
// service; Linux's datagram socket where ping_group_range admits the
// process) or with none at all (then the connection's own keep-alive), a
// live peer in a namespace stays and one that vanishes is dropped within
// the bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/icmp.h"
#include "platform/net.h"
#include "support/netns.h"
#include "support/testenv.h"
#include "tcp/client.h"
#include "tcp/ping.h"
#include "tcp/server.h"

namespace {

constexpr int kStayMs = 2500;  // more than two keep-alive cycles

class Availability {
 public:
  Availability(bool raw, bool unprivileged) { qm::icmp::SetAvailableForTesting(raw, unprivileged); }
  ~Availability() { qm::icmp::SetAvailableForTesting(true, true); }
};

struct Case {
  const char* what;
  bool unprivileged;  // the way to send echo without rights is there
  int bound_ms;       // what the header states, with room for a loaded machine
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// Echo drops a silent peer within about 1.4 s, keep-alive about 2 s after
// the peer was last heard; wine passes keep-alive times to Linux in whole
// seconds and with Linux's nine probes, about 10 s.
const Case kCases[] = {
    {"raw socket refused", true, 3000},
#if defined(_WIN32)
    {"no way to send echo", false, 15000},
#else
    {"no way to send echo", false, 4000},
#endif
};

template <typename Condition>
bool WaitFor(Condition condition, int timeout_ms) {
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  while (!condition()) {
    if (qmtest::NowMs() > deadline) return false;
    qm::SleepMs(10);
  }
  return true;
}

bool Listed(int server) {
  char list[256];
  return qm::ts::GetConnSessions(server, list) == 1 && list[0] != '\0';
}

class LivenessFallback : public testing::TestWithParam<Case> {};

TEST_P(LivenessFallback, TheServerKeepsALivePeerAndDropsAVanishedOne) {
  const Case& c = GetParam();
  QM_NETNS_HOST_OR_SKIP(host);
  Availability refused(false, c.unprivileged);
  const bool cannot_ask = qm::ping::Ask("127.0.0.1") == qm::ping::Answer::kCannotAsk;
  if (!c.unprivileged) {
    ASSERT_TRUE(cannot_ask) << "no way to send echo is left";
  }
  const int port = qmtest::TestPort();
  int server = qm::ts::Open(host->LocalAddress().c_str(), port, 8, 100);
  ASSERT_GT(server, 0);
  ASSERT_EQ(qm::ts::StartAccept(server), 1);
  ASSERT_GT(host->Connect(host->LocalAddress(), port), 0);
  ASSERT_TRUE(WaitFor([&] { return Listed(server); }, 5000));
  std::int64_t stay_end = qmtest::NowMs() + kStayMs;
  bool stayed = true;
  while (stayed && qmtest::NowMs() < stay_end) {
    stayed = Listed(server);
    qm::SleepMs(20);
  }
  EXPECT_TRUE(stayed) << c.what << (cannot_ask ? " (keep-alive)" : " (echo)")
                      << ": a live peer stays";
  ASSERT_TRUE(host->DropFrom(host->LocalAddress()));  // the peer hears nothing more
  std::int64_t start = qmtest::NowMs();
  EXPECT_TRUE(WaitFor([&] { return !Listed(server); }, 15000));
  std::int64_t took = qmtest::NowMs() - start;
  std::printf("%s (%s): dropped %lld ms after the peer vanished\n", c.what,
              cannot_ask ? "keep-alive" : "echo", static_cast<long long>(took));
  EXPECT_LT(took, c.bound_ms);
  qm::ts::Close(server);
}

TEST_P(LivenessFallback, AWatchedLinkStaysAndClosesWhenTheServerVanishes) {
  const Case& c = GetParam();
  QM_NETNS_HOST_OR_SKIP(host);
  Availability refused(false, c.unprivileged);
  const bool cannot_ask = qm::ping::Ask("127.0.0.1") == qm::ping::Answer::kCannotAsk;
  const int port = qmtest::TestPort();
  ASSERT_TRUE(host->Listen(port));
  int link = qm::tc::Connect(host->PeerAddress().c_str(), port, 1000);
  ASSERT_GT(link, 0);
  ASSERT_GE(qm::tc::StartDect(link), 0);
  char buf[64];
  std::int64_t stay_end = qmtest::NowMs() + kStayMs;
  bool stayed = true;
  while (stayed && qmtest::NowMs() < stay_end) stayed = qm::tc::ReadMsg(link, buf, sizeof buf) >= 0;
  EXPECT_TRUE(stayed) << c.what << (cannot_ask ? " (keep-alive)" : " (echo)")
                      << ": the link to a live server stays";
  ASSERT_TRUE(host->DropFrom(host->LocalAddress()));
  std::int64_t start = qmtest::NowMs();
  EXPECT_TRUE(WaitFor([&] { return qm::tc::ReadMsg(link, buf, sizeof buf) < 0; }, 15000));
  std::int64_t took = qmtest::NowMs() - start;
  std::printf("%s (%s): link closed %lld ms after the server vanished\n", c.what,
              cannot_ask ? "keep-alive" : "echo", static_cast<long long>(took));
  EXPECT_LT(took, c.bound_ms);
  qm::tc::CloseConn(link);
}

INSTANTIATE_TEST_SUITE_P(Refused, LivenessFallback, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) {
                           return i.param.unprivileged ? std::string("Unprivileged")
                                                       : std::string("NoWay");
                         });

}  // namespace
