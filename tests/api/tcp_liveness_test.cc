// Link detection of the message server and client against a host of the
// test's own in a network namespace: while the host answers echo requests
// its connections stay; once it stops (its TCP still working), the server
// drops the connection and the client closes its link within the bound of
// one detection cycle (100 ms plus a failed ping of about a second).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "api/tcp_peers.h"
#include "support/api.h"
#include "support/netns.h"
#include "support/testenv.h"

namespace {

constexpr int kAliveCheckMs = 1500;
// The detection drops a silent peer about 1.1 s after its last reply;
// loaded test machines get room on top.
constexpr int kDropBoundMs = 3000;

bool Listed(int server) {
  char list[512];
  return dll::TS_GetConnSessions(server, list) == 1 && list[0] != '\0';
}

class LivenessTest : public testing::Test {
 protected:
  void SetUp() override { threads_before_ = tcptest::ThreadCount(); }
  void TearDown() override {
    EXPECT_TRUE(tcptest::WaitUntil([&] { return tcptest::ThreadCount() <= threads_before_; }))
        << "threads left running";
  }
  int threads_before_ = 0;
};

TEST_F(LivenessTest, TheServerDropsAPeerThatStopsAnsweringEcho) {
  QM_NETNS_HOST_OR_SKIP(host);
  const int port = qmtest::TestPort();
  int server = dll::TS_OpenTcpServer(host->LocalAddress().c_str(), port, 8, 100);
  ASSERT_GT(server, 0);
  ASSERT_EQ(dll::TS_StartAccept(server), 1);
  int peer_port = host->Connect(host->LocalAddress(), port);
  ASSERT_GT(peer_port, 0);
  int conn = 0;
  char addr[16];
  short reported_port = 0;
  ASSERT_TRUE(tcptest::WaitUntil(
      [&] { return dll::TS_AcceptConn(server, &conn, addr, &reported_port) == 1; }));
  EXPECT_EQ(std::string(addr), host->PeerAddress());
  EXPECT_EQ(static_cast<unsigned short>(reported_port), peer_port);

  qm::SleepMs(kAliveCheckMs);
  EXPECT_TRUE(Listed(server)) << "a peer that answers echo stays";
  EXPECT_GE(host->EchoRequestsSeen().size(), 5u) << "the detection thread pinged it meanwhile";

  ASSERT_TRUE(host->AnswerEcho(false));
  std::int64_t start = qmtest::NowMs();
  ASSERT_TRUE(tcptest::WaitUntil([&] { return !Listed(server); }, 10000));
  std::int64_t elapsed = qmtest::NowMs() - start;
  std::printf("dropped %lld ms after the host stopped answering\n",
              static_cast<long long>(elapsed));
  EXPECT_LT(elapsed, kDropBoundMs);
  char buf[16];
  EXPECT_EQ(dll::TS_ReadMsg(server, conn, buf, sizeof buf), QM_TCP_ERR_BAD_CONNECTION);
  EXPECT_EQ(dll::TS_CloseTcpServer(server), 1);
}

TEST_F(LivenessTest, TheClientClosesTheLinkToAHostThatStopsAnsweringEcho) {
  QM_NETNS_HOST_OR_SKIP(host);
  const int port = qmtest::TestPort();
  ASSERT_TRUE(host->Listen(port));
  int client = dll::TC_ConnToServer(host->PeerAddress().c_str(), port, 1000);
  ASSERT_GT(client, 0);
  EXPECT_GE(dll::TC_StartDect(client), 0);

  qm::SleepMs(kAliveCheckMs);
  EXPECT_EQ(dll::TC_SendMsg(client, "still here", 10), 10) << "a host that answers keeps its link";

  ASSERT_TRUE(host->AnswerEcho(false));
  std::int64_t start = qmtest::NowMs();
  char buf[64];
  ASSERT_TRUE(
      tcptest::WaitUntil([&] { return dll::TC_ReadMsg(client, buf, sizeof buf) == -49; }, 10000));
  std::int64_t elapsed = qmtest::NowMs() - start;
  std::printf("link closed %lld ms after the host stopped answering\n",
              static_cast<long long>(elapsed));
  EXPECT_LT(elapsed, kDropBoundMs);
  EXPECT_EQ(dll::TC_CloseConn(client), QM_TCP_ERR_BAD_CONNECTION);
}

// The listed connections: handle to peer address.
std::map<int, std::string> Listing(int server) {
  std::string buf(34 * 1000 + 1, '\0');
  std::map<int, std::string> out;
  if (dll::TS_GetConnSessions(server, &buf[0]) != 1) return out;
  std::istringstream lines(buf.c_str());
  int handle = 0;
  std::string addr, port;
  while (lines >> handle >> addr >> port) out[handle] = addr;
  return out;
}

// A thousand connections from two hosts of the test's own, 900 from
// addresses of one that keeps answering echo and 100 from addresses of one
// that stops: each silent peer is dropped within the drop bound of the
// other tests (under a second on a quiet machine, either target) and
// every live one stays. Pinged one after the other, the silent peers alone
// would stretch a round to a minute.
TEST_F(LivenessTest, AHundredOfAThousandPeersFallSilent) {
  constexpr int kLive = 900;
  constexpr int kSilent = 100;
#if !defined(_WIN32)
  // The server's end of every connection is a handle of this process.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
  }
#endif
  QM_NETNS_TAGGED_HOST_OR_SKIP(live, "live");
  QM_NETNS_TAGGED_HOST_OR_SKIP(silent, "silent");
  const std::string first_live = live->AddAddresses(kLive);
  const std::string first_silent = silent->AddAddresses(kSilent);
  ASSERT_FALSE(first_live.empty());
  ASSERT_FALSE(first_silent.empty());
  const std::string server_addr = live->LocalAddress();
  ASSERT_TRUE(silent->RouteTo(server_addr));

  const int port = qmtest::TestPort();
  int server = dll::TS_OpenTcpServer(server_addr.c_str(), port, 1024, 100);
  ASSERT_GT(server, 0);
  ASSERT_EQ(dll::TS_StartAccept(server), 1);
  ASSERT_TRUE(live->ConnectMany(server_addr, port, first_live, kLive));
  ASSERT_TRUE(silent->ConnectMany(server_addr, port, first_silent, kSilent));
  ASSERT_TRUE(tcptest::WaitUntil(
      [&] { return Listing(server).size() == static_cast<std::size_t>(kLive + kSilent); }, 20000))
      << Listing(server).size() << " listed";

  // The silent host's connections, told by the addresses it was given.
  std::set<std::string> silent_addrs;
  std::map<int, std::string> all = Listing(server);
  auto is_silent = [&](const std::string& addr) {
    unsigned a[4], f[4];
    std::sscanf(addr.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]);
    std::sscanf(first_silent.c_str(), "%u.%u.%u.%u", &f[0], &f[1], &f[2], &f[3]);
    unsigned offset = (a[2] * 256 + a[3]) - (f[2] * 256 + f[3]);
    return a[0] == f[0] && a[1] == f[1] && offset < static_cast<unsigned>(kSilent);
  };
  for (const auto& c : all) {
    if (is_silent(c.second)) silent_addrs.insert(c.second);
  }
  ASSERT_EQ(silent_addrs.size(), static_cast<std::size_t>(kSilent));

  qm::SleepMs(kAliveCheckMs);
  ASSERT_EQ(Listing(server).size(), static_cast<std::size_t>(kLive + kSilent))
      << "peers that answer stay";

  ASSERT_TRUE(silent->AnswerEcho(false));
  const std::int64_t start = qmtest::NowMs();
  std::map<std::string, std::int64_t> dropped_after;  // silent address -> ms
  std::size_t live_seen_least = kLive;
  while (qmtest::NowMs() - start < kDropBoundMs + 500) {
    std::map<int, std::string> now = Listing(server);
    std::int64_t at = qmtest::NowMs() - start;
    std::set<std::string> listed;
    std::size_t live_listed = 0;
    for (const auto& c : now) {
      listed.insert(c.second);
      if (!is_silent(c.second)) ++live_listed;
    }
    live_seen_least = std::min(live_seen_least, live_listed);
    for (const std::string& a : silent_addrs) {
      if (!listed.count(a) && !dropped_after.count(a)) dropped_after[a] = at;
    }
    if (dropped_after.size() == silent_addrs.size() && at > 2200) break;
    qm::SleepMs(20);
  }
  std::int64_t latest = 0;
  for (const auto& d : dropped_after) latest = std::max(latest, d.second);
  std::printf(
      "%zu of %d silent peers dropped, the last %lld ms after the host went silent; "
      "at least %zu of %d live peers listed throughout\n",
      dropped_after.size(), kSilent, static_cast<long long>(latest), live_seen_least, kLive);
  EXPECT_EQ(dropped_after.size(), static_cast<std::size_t>(kSilent));
  EXPECT_LT(latest, kDropBoundMs);
  EXPECT_EQ(live_seen_least, static_cast<std::size_t>(kLive)) << "every live peer stays";
  EXPECT_EQ(dll::TS_CloseTcpServer(server), 1);
}

// Closing must not wait for the ping of a silent peer that the detection
// thread has under way.
TEST_F(LivenessTest, ClosingDoesNotWaitForAPingUnderWay) {
  QM_NETNS_HOST_OR_SKIP(host);
  const int port = qmtest::TestPort();
  int server = dll::TS_OpenTcpServer(host->LocalAddress().c_str(), port, 8, 100);
  ASSERT_GT(server, 0);
  ASSERT_EQ(dll::TS_StartAccept(server), 1);
  ASSERT_TRUE(host->Listen(qmtest::TestPort(1)));
  int client = dll::TC_ConnToServer(host->PeerAddress().c_str(), qmtest::TestPort(1), 1000);
  ASSERT_GT(client, 0);
  ASSERT_GE(dll::TC_StartDect(client), 0);
  ASSERT_GT(host->Connect(host->LocalAddress(), port), 0);
  ASSERT_TRUE(tcptest::WaitUntil([&] { return Listed(server); }));

  ASSERT_TRUE(host->AnswerEcho(false));
  qm::SleepMs(250);  // both threads are now in a ping that gets no reply
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::TS_CloseTcpServer(server), 1);
  EXPECT_EQ(dll::TC_CloseConn(client), 1);
  EXPECT_LT(qmtest::NowMs() - start, 300);
}

}  // namespace
