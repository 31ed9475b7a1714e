// What the message server does when this process cannot send echo requests
// at all: its detection thread takes every peer for dead.
#include "tcp/server.h"

#include <gtest/gtest.h>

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

TEST(TsWithoutEcho, EveryPeerIsDroppedInTheFirstDetectionCycle) {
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
  for (const tcptest::Sock& p : peers) {
    EXPECT_TRUE(tcptest::SeesEnd(p, 3000)) << "the server closed the connection";
  }
  EXPECT_EQ(Sessions(server), "");
  EXPECT_EQ(qm::ts::Close(server), 1);
}

}  // namespace
