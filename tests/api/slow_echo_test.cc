// Hosts whose echo answers come late (a responder in a network namespace
// that answers each request after a delay, its system's own answers off):
// Ping, the server's liveness and the client's link detection must judge
// them as a literal Ping does, which takes any echo reply with its
// identifier, so that a reply to an earlier try counts in a later one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "api/tcp_peers.h"
#include "platform/clock.h"
#include "platform/icmp.h"
#include "support/api.h"
#include "support/netns.h"
#include "support/testenv.h"

namespace {

namespace net = qm::net;

std::uint16_t Sum(const std::uint8_t* p, int n) {
  std::uint32_t sum = 0;
  for (int i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// A Ping built literally to the original's steps: one raw socket, a
// 150 ms receive and 100 ms send time-out, four tries of one request and
// one receive each, and a reply that counts when it is an echo reply
// carrying the process's identifier, whatever its sequence. 1 or 0; -1
// without a raw socket.
int LiteralPing(const std::string& dotted) {
  qm::icmp::EchoSocket s = qm::icmp::OpenEcho();
  if (s.handle == net::kInvalidHandle) return -1;
  if (s.kind != qm::icmp::Kind::kRaw) {
    net::Close(s.handle);
    return -1;
  }
  net::SetSendTimeout(s.handle, 100);
  unsigned v[4] = {};
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]);
  net::Ipv4 target;
  for (int i = 0; i < 4; ++i) target.a[i] = static_cast<std::uint8_t>(v[i]);
  const std::uint32_t id = qm::icmp::ProcessId() & 0xFFFF;
  int result = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::uint8_t request[12] = {8,
                                0,
                                0,
                                0,
                                static_cast<std::uint8_t>(id & 0xFF),
                                static_cast<std::uint8_t>(id >> 8),
                                static_cast<std::uint8_t>(attempt),
                                0};
    std::uint32_t ticks = qm::TickCount();
    for (int i = 0; i < 4; ++i) request[8 + i] = static_cast<std::uint8_t>(ticks >> (8 * i));
    std::uint16_t sum = Sum(request, 12);
    request[2] = static_cast<std::uint8_t>(sum >> 8);
    request[3] = static_cast<std::uint8_t>(sum & 0xFF);
    if (net::SendTo(s.handle, request, 12, target, 0) < 0) {
      int e = net::LastError();
      if (e == net::kWsaEtimedout || e == net::kWsaEwouldblock) continue;
      break;
    }
    std::uint8_t reply[1024];
    net::Ipv4 from;
    // The receive's 150 ms time-out, waited for before the receive (wine
    // reports a raw socket's receive time-out without an error code).
    // What other programs' echo traffic (tests running beside this one)
    // brings to a raw socket is passed over, as on a quiet machine, where
    // the one datagram a try receives is the target's. So is a receive
    // error: an unconnected raw socket also reports the ICMP errors that
    // others' echo requests draw (a namespace that went away), which never
    // come on a quiet machine.
    const std::int64_t try_end = qmtest::NowMs() + 150;
    int n = -1;
    bool timed_out_now = false;
    for (;;) {
      // As a receive with a time-out does, what is queued is taken even
      // when this thread runs after the time-out (a loaded machine).
      std::int64_t left = std::max<std::int64_t>(0, try_end - qmtest::NowMs());
      if (net::WaitReadable(s.handle, left * 1000) <= 0) {
        timed_out_now = true;
        break;
      }
      n = net::RecvFrom(s.handle, reply, sizeof reply, &from, nullptr);
      if (n >= 0 && from == target) break;
    }
    if (timed_out_now) continue;
    int h = (reply[0] & 0x0F) * 4;
    if (n >= h + 8 && reply[h] == 0 &&
        static_cast<std::uint32_t>(reply[h + 4] | reply[h + 5] << 8) == id) {
      result = 1;
      break;
    }
  }
  net::Close(s.handle);
  return result;
}

// The responder answers every request of a call `delay_ms` late; the last
// of them goes out within about delay + 500 ms of the call's start. Its
// answers must not reach the next call, which a literal Ping would take
// for its own.
void AwaitLateAnswers(std::int64_t call_start, int delay_ms) {
  std::int64_t until = call_start + delay_ms + 500;
  while (qmtest::NowMs() < until) qm::SleepMs(static_cast<int>(until - qmtest::NowMs()));
}

struct Delay {
  int ms;
  bool answers;  // what a literal Ping gives: late replies count up to its last try
};
constexpr Delay kDelays[] = {{100, true}, {250, true}, {400, true}, {700, false}};

TEST(SlowEcho, PingJudgesLateAnswersAsALiteralPingDoes) {
  QM_NETNS_HOST_OR_SKIP(host);
  if (LiteralPing("127.0.0.1") != 1) GTEST_SKIP() << "no raw ICMP socket for the literal Ping";
  const std::string addr = host->PeerAddress();
  for (const Delay& d : kDelays) {
    ASSERT_TRUE(host->AnswerEchoLate(d.ms));
    // A loaded machine stretches the tries of both Pings, and a delay near
    // the edge of their wait (700 ms against 600) then lands either side.
    // A round counts when it judges as an unhurried one does; a Ping that
    // judges wrongly (an exact-sequence match, a longer wait) does so in
    // every round.
    std::string rounds;
    bool judged = false;
    for (int round = 0; round < 3 && !judged; ++round) {
      std::int64_t start = qmtest::NowMs();
      int literal = LiteralPing(addr);
      AwaitLateAnswers(start, d.ms);
      start = qmtest::NowMs();
      bool ours = dll::Ping(addr.c_str());
      std::int64_t took = qmtest::NowMs() - start;
      AwaitLateAnswers(start, d.ms);
      bool answered_in_time = !d.answers || took < d.ms + 300;
      judged = literal == (d.answers ? 1 : 0) && ours == d.answers && answered_in_time;
      rounds += " [literal " + std::to_string(literal) + ", Ping " + std::to_string(ours) + " in " +
                std::to_string(took) + " ms]";
    }
    EXPECT_TRUE(judged) << d.ms << " ms: expected " << (d.answers ? "1" : "0")
                        << " from both, and an answer within the delay + 300 ms;" << rounds;
  }
}

bool Listed(int server) {
  char list[512];
  return dll::TS_GetConnSessions(server, list) == 1 && list[0] != '\0';
}

// Rounds of the detection thread that the host has seen begin (each
// begins with sequence 0).
std::size_t RoundsSeen(qmtest::NetnsHost& host) {
  std::size_t n = 0;
  for (const auto& r : host.EchoRequestsSeen()) n += r.sequence == 0;
  return n;
}

TEST(SlowEcho, TheServerKeepsAPeerWhoseEchoIsLateAsALiteralPingWould) {
  QM_NETNS_HOST_OR_SKIP(host);
  if (LiteralPing("127.0.0.1") != 1) GTEST_SKIP() << "no raw ICMP socket for the literal Ping";
  const int port = qmtest::TestPort();
  int server = dll::TS_OpenTcpServer(host->LocalAddress().c_str(), port, 8, 100);
  ASSERT_GT(server, 0);
  ASSERT_EQ(dll::TS_StartAccept(server), 1);
  for (const Delay& d : kDelays) {
    ASSERT_GT(host->Connect(host->LocalAddress(), port), 0);
    int conn = 0;
    char peer[16];
    short peer_port = 0;
    ASSERT_TRUE(tcptest::WaitUntil(
        [&] { return dll::TS_AcceptConn(server, &conn, peer, &peer_port) == 1; }));
    ASSERT_TRUE(host->AnswerEchoLate(d.ms));
    ASSERT_TRUE(host->ForgetEchoRequests());
    if (d.answers) {
      // Three whole rounds of late answers, the first begun after the switch.
      ASSERT_TRUE(tcptest::WaitUntil([&] { return RoundsSeen(*host) >= 4; }, 15000));
      EXPECT_TRUE(Listed(server)) << d.ms << " ms: a peer that answers late stays";
      EXPECT_EQ(dll::TS_CloseTcpConn(server, conn), 1);
    } else {
      EXPECT_TRUE(tcptest::WaitUntil([&] { return !Listed(server); }, 5000))
          << d.ms << " ms: later than the last try's wait, the peer is dropped";
    }
    ASSERT_TRUE(host->AnswerEcho(true));
  }
  EXPECT_EQ(dll::TS_CloseTcpServer(server), 1);
}

TEST(SlowEcho, AClientLinkToAServerWhoseEchoTakes250MsStays) {
  QM_NETNS_HOST_OR_SKIP(host);
  const int port = qmtest::TestPort();
  ASSERT_TRUE(host->Listen(port));
  ASSERT_TRUE(host->AnswerEchoLate(250));
  ASSERT_TRUE(host->ForgetEchoRequests());
  int client = dll::TC_ConnToServer(host->PeerAddress().c_str(), port, 1000);
  ASSERT_GT(client, 0);
  ASSERT_GE(dll::TC_StartDect(client), 0);
  ASSERT_TRUE(tcptest::WaitUntil([&] { return RoundsSeen(*host) >= 4; }, 15000));
  EXPECT_EQ(dll::TC_SendMsg(client, "still here", 10), 10) << "the link stays";
  EXPECT_EQ(dll::TC_CloseConn(client), 1);
}

}  // namespace
