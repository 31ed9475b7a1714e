// What the message server does when this process cannot send echo requests
// at all: its detection thread watches the connections with keep-alive
// instead of taking every peer for dead.
#include "tcp/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "api/tcp_peers.h"
#include "platform/icmp.h"
#include "support/testenv.h"

namespace {

struct NoIcmp {
  NoIcmp() { qm::icmp::SetAvailableForTesting(false, false); }
  ~NoIcmp() { qm::icmp::SetAvailableForTesting(true, true); }
};

std::string Sessions(int server) {
  char list[512];
  if (qm::ts::GetConnSessions(server, list) != 1) return "failed";
  return list;
}

// Without any way to send echo the detection thread once dropped every
// peer in its first cycle, about 0.1 s after accepting it. Live peers now
// stay, watched by keep-alive (the drop of a vanished one is tested with
// peers in namespaces).
TEST(TsWithoutEcho, LivePeersStayWatchedByKeepAlive) {
  NoIcmp no_icmp;
  std::string addr = qmtest::TestAddress();
  int port = qmtest::TestPort();
  int server = qm::ts::Open(addr.c_str(), port, 8, 100);
  ASSERT_GT(server, 0);
  ASSERT_EQ(qm::ts::StartAccept(server), 1);
  std::vector<tcptest::Sock> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(tcptest::ConnectTo(addr, port));
    ASSERT_TRUE(peers.back().ok());
  }
  // Past several detection cycles and the first keep-alive probes.
  EXPECT_FALSE(tcptest::SeesEnd(peers[0], 1500)) << "the server kept the connection";
  for (const tcptest::Sock& p : peers) {
    EXPECT_FALSE(tcptest::SeesEnd(p, 10)) << "the server kept the connection";
  }
  std::string sessions = Sessions(server);
  EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 3) << sessions;
  EXPECT_EQ(qm::ts::Close(server), 1);
}

}  // namespace
