// Liveness of the TCP server and client in a process of an ordinary user
// (uid 65534, no capabilities), inside a namespace of the test's own whose
// net.ipv4.ping_group_range admits nobody ("1 0", Debian's default) or
// everybody. Without the right to send echo, live connections must stay
// and a vanished peer must still be dropped, by the connection's own
// keep-alive; with it, by echo as always.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"
#include "support/netns.h"
#include "support/testenv.h"
#include "tcp/client.h"
#include "tcp/ping.h"
#include "tcp/server.h"

namespace {

namespace net = qm::net;

// How long a live connection is watched: more than two keep-alive cycles.
constexpr int kStayMs = 2500;
constexpr int kWaitMs = 15000;

bool Exists(const std::string& dir, const std::string& name) {
  return qmtest::FileExists(dir + "/" + name);
}

void Touch(const std::string& dir, const std::string& name, const std::string& text = "") {
  std::ofstream(dir + "/" + name + ".tmp") << text;
  std::rename((dir + "/" + name + ".tmp").c_str(), (dir + "/" + name).c_str());
}

// Waits for the file; gives up early once `gone` (the peer that would
// write it has ended).
bool AwaitFile(const std::string& dir, const std::string& name, int timeout_ms = kWaitMs,
               const std::atomic<bool>* gone = nullptr) {
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  while (!Exists(dir, name)) {
    if (qmtest::NowMs() > deadline || (gone != nullptr && gone->load())) return false;
    qm::SleepMs(10);
  }
  return true;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The peer ports of the server's connections.
std::vector<int> PeerPorts(int server) {
  std::string list(34 * 16 + 1, '\0');
  std::vector<int> ports;
  if (qm::ts::GetConnSessions(server, &list[0]) != 1) return ports;
  std::istringstream lines(list.c_str());
  std::string handle, addr;
  int port = 0;
  while (lines >> handle >> addr >> port) ports.push_back(port);
  return ports;
}

// Whether the process may send echo is what the case says it is.
int CheckRights(const std::string& rights) {
  qm::ping::Answer a = qm::ping::Ask("127.0.0.1");
  if (rights == "none" && a != qm::ping::Answer::kCannotAsk) return 20;
  if (rights == "echo" && a != qm::ping::Answer::kAlive) return 21;
  return 0;
}

// A server as an ordinary user: ADDRESS PORT CLIENTS RIGHTS DIR BOUND_MS.
// Takes CLIENTS connections, sees them all stay for kStayMs, then, once
// told which one vanished, sees that one dropped within BOUND_MS and the
// others stay.
QM_TEST_PEER(server_as_user) {
  const int port = std::stoi(args.at(1));
  const std::size_t clients = static_cast<std::size_t>(std::stoi(args.at(2)));
  const std::string dir = args.at(4);
  const int bound_ms = std::stoi(args.at(5));
  if (int bad = CheckRights(args.at(3))) return bad;
  int server = qm::ts::Open(args.at(0).c_str(), port, 8, 100);
  if (server <= 0) return 10;
  if (qm::ts::StartAccept(server) != 1) return 11;
  Touch(dir, "listening");
  std::int64_t deadline = qmtest::NowMs() + kWaitMs;
  while (PeerPorts(server).size() < clients) {
    if (qmtest::NowMs() > deadline) return 12;
    qm::SleepMs(10);
  }
  std::int64_t stay_end = qmtest::NowMs() + kStayMs;
  while (qmtest::NowMs() < stay_end) {
    if (PeerPorts(server).size() != clients) return 13;  // a live one was dropped
    qm::SleepMs(20);
  }
  Touch(dir, "stayed");
  if (!AwaitFile(dir, "vanished")) return 14;
  const int gone = std::stoi(Slurp(dir + "/vanished"));
  const std::int64_t start = qmtest::NowMs();
  for (;;) {
    std::vector<int> ports = PeerPorts(server);
    bool listed = false;
    for (int p : ports) listed = listed || p == gone;
    if (ports.size() != clients - (listed ? 0 : 1)) return 15;  // another one went too
    if (!listed) break;
    if (qmtest::NowMs() - start > kWaitMs) return 16;
    qm::SleepMs(10);
  }
  const std::int64_t took = qmtest::NowMs() - start;
  std::printf("the vanished client was dropped %lld ms after it vanished\n",
              static_cast<long long>(took));
  if (took > bound_ms) return 17;
  qm::ts::Close(server);
  return 0;
}

// A watched client link as an ordinary user: ADDRESS PORT RIGHTS DIR
// BOUND_MS. Connects, sees the link stay for kStayMs, then, once told the
// server vanished, sees the link closed within BOUND_MS.
QM_TEST_PEER(client_as_user) {
  const std::string dir = args.at(3);
  const int bound_ms = std::stoi(args.at(4));
  if (int bad = CheckRights(args.at(2))) return bad;
  int c = qm::tc::Connect(args.at(0).c_str(), std::stoi(args.at(1)), 1000);
  if (c <= 0) return 10;
  if (qm::tc::StartDect(c) < 0) return 11;
  char buf[64];
  std::int64_t stay_end = qmtest::NowMs() + kStayMs;
  while (qmtest::NowMs() < stay_end) {
    if (qm::tc::ReadMsg(c, buf, sizeof buf) < 0) return 13;  // closed although live
  }
  Touch(dir, "stayed");
  if (!AwaitFile(dir, "vanished")) return 14;
  const std::int64_t start = qmtest::NowMs();
  while (qm::tc::ReadMsg(c, buf, sizeof buf) >= 0) {
    if (qmtest::NowMs() - start > kWaitMs) return 16;
  }
  const std::int64_t took = qmtest::NowMs() - start;
  std::printf("the link to the vanished server was closed %lld ms after it vanished\n",
              static_cast<long long>(took));
  if (took > bound_ms) return 17;
  return 0;
}

struct Case {
  const char* what;
  const char* group_range;  // of the namespace the peer runs in
  const char* rights;       // "none" or "echo"
  int bound_ms;             // what the header states, with room for a loaded machine
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// Keep-alive gives a connection up about 2 s after it last heard from the
// peer; echo about 1.4 s after the peer's last reply.
const Case kCases[] = {
    {"without ICMP rights", "1 0", "none", 4000},
    {"with ICMP rights", "0 2147483647", "echo", 3000},
};

std::string SharedDir() {
  std::string dir = qmtest::TempDir();
  chmod(dir.c_str(), 0777);  // the peer's user writes its reports there
  return dir;
}

net::Ipv4 Parse(const std::string& dotted) {
  unsigned v[4] = {};
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]);
  net::Ipv4 a;
  for (int i = 0; i < 4; ++i) a.a[i] = static_cast<std::uint8_t>(v[i]);
  return a;
}

class LivenessAsUser : public testing::TestWithParam<Case> {};

TEST_P(LivenessAsUser, TheServerKeepsLiveClientsAndDropsAVanishedOne) {
  const Case& c = GetParam();
#if defined(_WIN32)
  GTEST_SKIP() << "a user without rights is a Linux process here (ip netns exec, setpriv)";
#endif
  QM_NETNS_HOST_OR_SKIP(host);
  ASSERT_TRUE(host->Sysctl("net.ipv4.ping_group_range", c.group_range));
  const std::string dir = SharedDir();
  const int port = qmtest::TestPort();
  // With echo the peer host as a whole answers or not, so one client;
  // without, each connection is judged alone, so a live one stays beside
  // the one that vanishes.
  const int clients = std::string(c.rights) == "none" ? 2 : 1;
  int code = -2;
  std::atomic<bool> peer_done{false};
  std::thread peer([&] {
    code = host->RunPeerInside("server_as_user",
                               {host->PeerAddress(), std::to_string(port), std::to_string(clients),
                                c.rights, dir, std::to_string(c.bound_ms)},
                               60000, /*as_nobody=*/true);
    peer_done.store(true);
  });
  std::vector<net::Handle> socks;
  int last_port = 0;
  bool ok = AwaitFile(dir, "listening", kWaitMs, &peer_done);
  for (int i = 0; ok && i < clients; ++i) {
    net::Handle h = net::OpenTcp();
    ok = h != net::kInvalidHandle &&
         net::Connect(h, Parse(host->PeerAddress()), static_cast<std::uint16_t>(port));
    socks.push_back(h);
    net::Ipv4 local;
    std::uint16_t local_port = 0;
    ok = ok && net::LocalAddress(h, &local, &local_port);
    last_port = local_port;
  }
  ok = ok && AwaitFile(dir, "stayed", 30000, &peer_done);
  if (ok) {
    // The last client vanishes: the peer's system hears nothing more from
    // it (with echo: from its host at all).
    ok = host->DropFrom(host->LocalAddress(), clients > 1 ? last_port : 0);
    Touch(dir, "vanished", std::to_string(last_port));
  }
  peer.join();
  for (net::Handle h : socks) net::Close(h);
  EXPECT_TRUE(ok) << "the clients could not be set up";
  EXPECT_EQ(code, 0) << c.what << ": 10-12 setup, 13 a live client dropped, 15 another client "
                     << "dropped, 16 not dropped, 17 dropped too late, 20/21 rights not as meant";
}

TEST_P(LivenessAsUser, AWatchedLinkStaysAndClosesWhenTheServerVanishes) {
  const Case& c = GetParam();
#if defined(_WIN32)
  GTEST_SKIP() << "a user without rights is a Linux process here (ip netns exec, setpriv)";
#endif
  QM_NETNS_HOST_OR_SKIP(host);
  ASSERT_TRUE(host->Sysctl("net.ipv4.ping_group_range", c.group_range));
  const std::string dir = SharedDir();
  const int port = qmtest::TestPort();
  net::Handle listener = net::OpenTcp();
  ASSERT_NE(listener, net::kInvalidHandle);
  ASSERT_TRUE(net::Bind(listener, Parse(host->LocalAddress()), static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(net::Listen(listener, 4));
  int code = -2;
  std::atomic<bool> peer_done{false};
  std::thread peer([&] {
    code = host->RunPeerInside(
        "client_as_user",
        {host->LocalAddress(), std::to_string(port), c.rights, dir, std::to_string(c.bound_ms)},
        60000, /*as_nobody=*/true);
    peer_done.store(true);
  });
  bool ok = AwaitFile(dir, "stayed", 30000, &peer_done);
  net::Handle accepted = net::kInvalidHandle;
  if (ok) {
    net::Ipv4 from;
    std::uint16_t from_port = 0;
    accepted = net::Accept(listener, &from, &from_port);
    ok = host->DropFrom(host->LocalAddress());
    Touch(dir, "vanished", "0");
  }
  peer.join();
  if (accepted != net::kInvalidHandle) net::Close(accepted);
  net::Close(listener);
  EXPECT_TRUE(ok);
  EXPECT_EQ(code, 0) << c.what << ": 10/11 setup, 13 the live link closed, 16 not closed, "
                     << "17 closed too late, 20/21 rights not as meant";
}

INSTANTIATE_TEST_SUITE_P(Rights, LivenessAsUser, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.rights) == "none" ? "NoIcmpRights"
                                                                        : "IcmpRights";
                         });

}  // namespace
