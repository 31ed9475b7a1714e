// Link detection of the message server and client against a host of the
// test's own in a network namespace: while the host answers echo requests
// its connections stay; once it stops (its TCP still working), the server
// drops the connection and the client closes its link within the bound of
// one detection cycle (100 ms plus a failed ping of about a second).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "api/tcp_peers.h"
#include "support/api.h"
#include "support/netns.h"
#include "support/testenv.h"

namespace {

constexpr int kAliveCheckMs = 1500;
// The Part's bound is about 1.1 s after the last reply; loaded test
// machines get room on top.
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
  EXPECT_EQ(dll::TS_ReadMsg(server, conn, buf, sizeof buf), -49);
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
  EXPECT_EQ(dll::TC_CloseConn(client), -49);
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
