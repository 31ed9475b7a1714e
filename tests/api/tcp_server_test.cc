// The TCP message server (TS_) through its exports, with peers of the test
// on loopback. The server's detection thread pings every peer, which
// loopback answers, so peers stay until the test drops them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/tcp_peers.h"
#include "support/api.h"
#include "support/testenv.h"

namespace {

using tcptest::Sock;
using tcptest::Urgent;

struct Accepted {
  int result = 0;
  int conn = 0;
  std::string addr;
  unsigned port = 0;
};

Accepted AcceptOnce(int server) {
  Accepted a;
  char addr[16] = "untouched";
  short port = 4321;
  a.conn = 77;
  a.result = dll::TS_AcceptConn(server, &a.conn, addr, &port);
  a.addr = addr;
  a.port = static_cast<unsigned short>(port);
  return a;
}

// Room for 34 bytes per connection, as the export requires, for up to
// 1000 connections.
// The lines of a session list ("conn addr port\r\n" each).
std::size_t LineCount(const std::string& list) {
  std::size_t n = 0;
  for (std::size_t at = list.find("\r\n"); at != std::string::npos; at = list.find("\r\n", at + 2))
    ++n;
  return n;
}

std::string Sessions(int server) {
  std::string buf(34 * 1000 + 1, 'x');
  int rc = dll::TS_GetConnSessions(server, &buf[0]);
  if (rc != 1) return "result " + std::to_string(rc);
  return buf.substr(0, buf.find('\0'));
}

std::string Line(int conn, const std::string& addr, unsigned port) {
  return std::to_string(conn) + " " + addr + " " + std::to_string(port) + "\r\n";
}

// Opens a server on a port that a server of the test has just closed.
// Windows frees the port as closesocket returns; wine may free it a moment
// later when the accept thread's wait had just ended, so there the open is
// tried again for a while.
int Reopen(const std::string& addr, int port) {
  int s = dll::TS_OpenTcpServer(addr.c_str(), port, 8, 100);
#if defined(_WIN32)
  for (int i = 0; i < 50 && s == -35; ++i) {
    qm::SleepMs(20);
    s = dll::TS_OpenTcpServer(addr.c_str(), port, 8, 100);
  }
#endif
  return s;
}

class TsTest : public testing::Test {
 protected:
  void SetUp() override {
    addr_ = qmtest::TestAddress();
    port_ = qmtest::TestPort();
    echo_works_ = dll::Ping(addr_.c_str());
    // GoogleTest on Windows starts a thread of its own for each thread
    // that an ASSERT_NO_FATAL_FAILURE runs on; the tests check
    // HasFatalFailure() instead, so that the count is the library's.
    threads_before_ = tcptest::ThreadCount();
  }
  void TearDown() override {
    if (server_ > 0) dll::TS_CloseTcpServer(server_);
    // Closing waits for no thread, but every thread ends soon after.
    EXPECT_TRUE(tcptest::WaitUntil([&] { return tcptest::ThreadCount() <= threads_before_; }))
        << "threads left running after every server closed";
  }
  // Opens and starts the server; peers must answer echo to stay.
  void Start(int read_wait_us = 100) {
    if (!echo_works_)
      GTEST_SKIP() << "this process cannot send ICMP echo (no rights for raw sockets), so the "
                      "server's detection thread would drop every peer";
    server_ = dll::TS_OpenTcpServer(addr_.c_str(), port_, 8, read_wait_us);
    ASSERT_GT(server_, 0);
    ASSERT_EQ(dll::TS_StartAccept(server_), 1);
  }
  // A peer that connects and is reported by TS_AcceptConn.
  Sock AddPeer(Urgent urgent, int* conn) {
    Sock s = tcptest::ConnectTo(addr_, port_, urgent);
    EXPECT_TRUE(s.ok());
    Accepted a;
    EXPECT_TRUE(tcptest::WaitUntil([&] { return (a = AcceptOnce(server_)).result == 1; }));
    EXPECT_EQ(a.port, tcptest::LocalPort(s));
    *conn = a.conn;
    return s;
  }
  int Read(int conn, std::string* out, int length = 4096) {
    std::string buf(static_cast<std::size_t>(length) + 8, 'x');
    int n = dll::TS_ReadMsg(server_, conn, &buf[0], length);
    if (n > 0) *out = buf.substr(0, static_cast<std::size_t>(n));
    EXPECT_EQ(buf.substr(static_cast<std::size_t>(n > 0 ? n : 0)),
              std::string(buf.size() - static_cast<std::size_t>(n > 0 ? n : 0), 'x'))
        << "only the bytes read are written";
    return n;
  }
  // Reads until `want` bytes arrived (the stream may come in pieces).
  std::string ReadAll(int conn, std::size_t want) {
    std::string all;
    tcptest::WaitUntil([&] {
      std::string part;
      if (Read(conn, &part) > 0) all += part;
      return all.size() >= want;
    });
    return all;
  }

  std::string addr_;
  int port_ = 0;
  int server_ = 0;
  bool echo_works_ = false;
  int threads_before_ = 0;
};

TEST_F(TsTest, PortsAbove32767AreRefusedAndLowerOnesUsedAsSixteenBits) {
  EXPECT_EQ(dll::TS_OpenTcpServer(addr_.c_str(), 32768, 8, 100), QM_TCP_ERR_PORT_OUT_OF_RANGE);
  EXPECT_EQ(dll::TS_OpenTcpServer(addr_.c_str(), 65536 + port_, 8, 100),
            QM_TCP_ERR_PORT_OUT_OF_RANGE);
  // A negative port passes the signed check; its low 16 bits are the port.
  server_ = dll::TS_OpenTcpServer(addr_.c_str(), port_ - 65536, 8, 100);
  ASSERT_GT(server_, 0);
  Sock peer = tcptest::ConnectTo(addr_, port_);
  EXPECT_TRUE(peer.ok()) << "listening on the low 16 bits of the port";
#if !defined(_WIN32)
  // Natively the address is the test's own, so the fixed port is free.
  int top = dll::TS_OpenTcpServer(addr_.c_str(), 32767, 8, 100);
  EXPECT_GT(top, 0);
  if (top > 0) {
    EXPECT_EQ(dll::TS_CloseTcpServer(top), 1);
  }
#endif
}

TEST_F(TsTest, OpenFailuresGiveTheirCodesAndLeaveNothingOpen) {
  EXPECT_EQ(dll::TS_OpenTcpServer(qmtest::kUnresolvableHost, port_, 8, 100),
            QM_TCP_ERR_LOCAL_UNREACHABLE);
  EXPECT_EQ(dll::TS_OpenTcpServer(nullptr, port_, 8, 100), QM_TCP_ERR_LOCAL_UNREACHABLE);
  {
    Sock holder = tcptest::Listen(addr_, port_);
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(dll::TS_OpenTcpServer(addr_.c_str(), port_, 8, 100), QM_TCP_ERR_BIND_FAILED)
        << "the port is taken";
  }
  server_ = dll::TS_OpenTcpServer(addr_.c_str(), port_, 8, 100);
  EXPECT_GT(server_, 0) << "failed opens left nothing in the table or on the port";
}

TEST_F(TsTest, TheSameAddressTextAndPortCannotBeOpenedTwice) {
  const int port = qmtest::TestPort(1);
  server_ = dll::TS_OpenTcpServer("127.0.0.1", port, 8, 100);
  ASSERT_GT(server_, 0);
  EXPECT_EQ(dll::TS_OpenTcpServer("127.0.0.1", port, 8, 100), QM_TCP_ERR_PORT_IN_USE);
  // A name for the same address passes the check of the text, and fails
  // where the system refuses the second bind.
  EXPECT_EQ(dll::TS_OpenTcpServer("localhost", port, 8, 100), QM_TCP_ERR_BIND_FAILED);

  ASSERT_EQ(dll::TS_CloseTcpServer(server_), 1);
  server_ = Reopen("127.0.0.1", port);
  EXPECT_GT(server_, 0) << "closing frees address and port";
}

TEST_F(TsTest, EveryCallWithAHandleThatNoOpenReturnedGivesMinus48) {
  int conn = 5;
  char addr[16];
  short port = 0;
  char buf[64];
  for (int bogus : {0, -1, 123456}) {
    EXPECT_EQ(dll::TS_StartAccept(bogus), QM_TCP_ERR_BAD_SERVER);
    EXPECT_EQ(dll::TS_AcceptConn(bogus, &conn, addr, &port), QM_TCP_ERR_BAD_SERVER);
    EXPECT_EQ(dll::TS_GetConnSessions(bogus, buf), QM_TCP_ERR_BAD_SERVER);
    EXPECT_EQ(dll::TS_ReadMsg(bogus, conn, buf, sizeof buf), QM_TCP_ERR_BAD_SERVER);
    EXPECT_EQ(dll::TS_SendMsg(bogus, conn, "x", 1), QM_TCP_ERR_BAD_SERVER);
    EXPECT_EQ(dll::TS_CloseTcpConn(bogus, conn), QM_TCP_ERR_BAD_SERVER);
    EXPECT_EQ(dll::TS_CloseTcpServer(bogus), QM_TCP_ERR_BAD_SERVER);
  }
  EXPECT_EQ(conn, 5) << "no output is touched";
}

TEST_F(TsTest, ConnectionCallsWithAnUnknownConnectionGiveMinus49) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  char buf[64];
  for (int bogus : {0, -1, server_, 123456}) {
    EXPECT_EQ(dll::TS_ReadMsg(server_, bogus, buf, sizeof buf), QM_TCP_ERR_BAD_CONNECTION);
    EXPECT_EQ(dll::TS_SendMsg(server_, bogus, "x", 1), QM_TCP_ERR_BAD_CONNECTION);
    EXPECT_EQ(dll::TS_CloseTcpConn(server_, bogus), QM_TCP_ERR_BAD_CONNECTION);
  }
}

TEST_F(TsTest, NothingNewToReportGivesZeroWithTheHandleZeroed) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  Accepted a = AcceptOnce(server_);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.conn, 0);
  EXPECT_EQ(a.addr, "untouched");
  EXPECT_EQ(a.port, 4321u);
  EXPECT_EQ(Sessions(server_), "");
}

TEST_F(TsTest, PeersWaitForStartAcceptAndAreReportedOnceInOrder) {
  if (!echo_works_) GTEST_SKIP() << "this process cannot send ICMP echo";
  server_ = dll::TS_OpenTcpServer(addr_.c_str(), port_, 8, 100);
  ASSERT_GT(server_, 0);
  std::vector<Sock> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(tcptest::ConnectTo(addr_, port_));
    ASSERT_TRUE(peers.back().ok());
    qm::SleepMs(30);  // keeps the order of arrival in the backlog
  }
  qm::SleepMs(300);
  EXPECT_EQ(AcceptOnce(server_).result, 0) << "nothing is accepted before TS_StartAccept";
  EXPECT_EQ(Sessions(server_), "");

  ASSERT_EQ(dll::TS_StartAccept(server_), 1);
  ASSERT_TRUE(tcptest::WaitUntil([&] { return LineCount(Sessions(server_)) >= 3; }))
      << "all three listed";
  std::string lines;
  std::set<int> handles;
  for (const Sock& p : peers) {
    Accepted a = AcceptOnce(server_);
    ASSERT_EQ(a.result, 1);
    EXPECT_EQ(a.addr, tcptest::LocalAddressText(p));
    EXPECT_EQ(a.port, tcptest::LocalPort(p)) << "in order of acceptance";
    EXPECT_GT(a.conn, 0);
    handles.insert(a.conn);
    lines += Line(a.conn, a.addr, a.port);
  }
  EXPECT_EQ(handles.size(), 3u);
  Accepted fourth = AcceptOnce(server_);
  EXPECT_EQ(fourth.result, 0);
  EXPECT_EQ(fourth.conn, 0);
  EXPECT_EQ(Sessions(server_), lines);
}

TEST_F(TsTest, SendPutsTheUrgentProbeAheadOfTheData) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  int plain_conn = 0, inline_conn = 0;
  Sock plain = AddPeer(Urgent::kOutOfBand, &plain_conn);
  Sock inl = AddPeer(Urgent::kInline, &inline_conn);

  EXPECT_EQ(dll::TS_SendMsg(server_, inline_conn, "hello", 5), 5);
  EXPECT_EQ(tcptest::ReadFor(inl, 6), "~hello");

  EXPECT_EQ(dll::TS_SendMsg(server_, plain_conn, "hello", 5), 5);
  EXPECT_EQ(tcptest::ReadUrgentByte(plain), '~');
  EXPECT_EQ(tcptest::ReadFor(plain, 5), "hello");
  EXPECT_EQ(tcptest::ReadQuiet(plain), "") << "a peer that does not ask for urgent data";
}

TEST_F(TsTest, AZeroLengthSendStillSendsTheProbeAndGivesMinus38) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  int conn = 0;
  Sock inl = AddPeer(Urgent::kInline, &conn);
  EXPECT_EQ(dll::TS_SendMsg(server_, conn, "", 0), QM_TCP_ERR_SEND_FAILED);
  EXPECT_EQ(tcptest::ReadFor(inl, 2, 1000), "~");
  EXPECT_EQ(dll::TS_SendMsg(server_, conn, "ok", 2), 2) << "the connection stays";
  EXPECT_EQ(tcptest::ReadFor(inl, 3), "~ok");
}

TEST_F(TsTest, ReadGivesWhatArrivedWithinTheBufferLessOne) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  int conn = 0;
  Sock peer = AddPeer(Urgent::kOutOfBand, &conn);
  std::string got;
  EXPECT_EQ(Read(conn, &got), 0) << "nothing pending";

  ASSERT_EQ(tcptest::net::Send(peer.h(), "0123456789", 10), 10);
  ASSERT_TRUE(tcptest::WaitUntil([&] { return Read(conn, &got, 5) == 4; }));
  EXPECT_EQ(got, "0123");
  EXPECT_EQ(ReadAll(conn, 6), "456789");

  // No room for a byte: nothing is read and the connection stays.
  ASSERT_EQ(tcptest::net::Send(peer.h(), "z", 1), 1);
  qm::SleepMs(100);
  for (int length : {1, 0, -3}) EXPECT_EQ(Read(conn, &got, length), 0) << "length " << length;
  EXPECT_EQ(ReadAll(conn, 1), "z");
}

TEST_F(TsTest, ProbesOfTheLibrarysOwnClientNeverReachTheReader) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  int client = dll::TC_ConnToServer(addr_.c_str(), port_, 1000);
  ASSERT_GT(client, 0);
  Accepted a;
  ASSERT_TRUE(tcptest::WaitUntil([&] { return (a = AcceptOnce(server_)).result == 1; }));
  for (const char* msg : {"first", "second", "~tilde~"}) {
    ASSERT_EQ(dll::TC_SendMsg(client, msg, static_cast<int>(std::strlen(msg))),
              static_cast<int>(std::strlen(msg)));
    EXPECT_EQ(ReadAll(a.conn, std::strlen(msg)), msg);
  }
  ASSERT_EQ(dll::TS_SendMsg(server_, a.conn, "back", 4), 4);
  std::string buf(64, 'x');
  int n = 0;
  ASSERT_TRUE(tcptest::WaitUntil([&] { return (n = dll::TC_ReadMsg(client, &buf[0], 64)) > 0; }));
  EXPECT_EQ(buf.substr(0, static_cast<std::size_t>(n)), "back");
  EXPECT_EQ(dll::TC_CloseConn(client), 1);
}

TEST_F(TsTest, APeerThatClosesIsRemovedAtTheNextRead) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  int conn = 0;
  Sock peer = AddPeer(Urgent::kOutOfBand, &conn);
  peer.Reset();
  std::string got;
  ASSERT_TRUE(tcptest::WaitUntil([&] { return Read(conn, &got) == -36; }));
  EXPECT_EQ(Sessions(server_), "");
  EXPECT_EQ(Read(conn, &got), QM_TCP_ERR_BAD_CONNECTION);
  EXPECT_EQ(dll::TS_SendMsg(server_, conn, "x", 1), QM_TCP_ERR_BAD_CONNECTION);
}

TEST_F(TsTest, ASendThatFailsRemovesTheConnection) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  int conn = 0;
  Sock peer = AddPeer(Urgent::kOutOfBand, &conn);
  peer.Reset();  // the peer's system answers what follows with a reset
  int rc = 0;
  ASSERT_TRUE(tcptest::WaitUntil([&] {
    rc = dll::TS_SendMsg(server_, conn, "data", 4);
    return rc != 4;
  }));
  EXPECT_EQ(rc, QM_TCP_ERR_CONNECTION_BROKEN);
  EXPECT_EQ(Sessions(server_), "");
  EXPECT_EQ(dll::TS_CloseTcpConn(server_, conn), QM_TCP_ERR_BAD_CONNECTION);
}

TEST_F(TsTest, AWaitThatFailsGivesTheNegatedSocketError) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  int conn = 0;
  Sock peer = AddPeer(Urgent::kOutOfBand, &conn);
  ASSERT_EQ(dll::CloseTcpSocket(conn), 1);  // behind the server's back
  std::string got;
  EXPECT_EQ(Read(conn, &got), -10038);
  EXPECT_EQ(Sessions(server_),
            Line(conn, tcptest::LocalAddressText(peer), tcptest::LocalPort(peer)))
      << "a failed wait removes nothing";
}

TEST_F(TsTest, CloseConnClosesTheSocketAndForgetsIt) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  int first = 0, second = 0;
  Sock a = AddPeer(Urgent::kOutOfBand, &first);
  Sock b = AddPeer(Urgent::kOutOfBand, &second);
  EXPECT_EQ(dll::TS_CloseTcpConn(server_, first), 1);
  EXPECT_TRUE(tcptest::SeesEnd(a));
  EXPECT_EQ(dll::TS_CloseTcpConn(server_, first), QM_TCP_ERR_BAD_CONNECTION);
  EXPECT_EQ(Sessions(server_), Line(second, tcptest::LocalAddressText(b), tcptest::LocalPort(b)));
  EXPECT_EQ(dll::TS_SendMsg(server_, second, "x", 1), 1) << "the other stays";
}

TEST_F(TsTest, CloseServerClosesEveryConnectionAndReturnsAtOnce) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<Sock> peers;
  std::vector<int> conns;
  for (int i = 0; i < 3; ++i) {
    int conn = 0;
    peers.push_back(AddPeer(Urgent::kOutOfBand, &conn));
    conns.push_back(conn);
  }
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::TS_CloseTcpServer(server_), 1);
  EXPECT_LT(qmtest::NowMs() - start, 800) << "does not wait out the accept thread's 1 s wait";
  for (const Sock& p : peers) EXPECT_TRUE(tcptest::SeesEnd(p));
  EXPECT_EQ(dll::TS_CloseTcpServer(server_), QM_TCP_ERR_BAD_SERVER);
  EXPECT_EQ(dll::TS_ReadMsg(server_, conns[0], nullptr, 0), QM_TCP_ERR_BAD_SERVER);
  EXPECT_FALSE(tcptest::ConnectTo(addr_, port_).ok()) << "nobody listens any more";

  server_ = Reopen(addr_, port_);
  EXPECT_GT(server_, 0) << "the port opens again at once";
}

TEST_F(TsTest, StartAcceptAgainStartsNoSecondPairOfThreads) {
  if (!echo_works_) GTEST_SKIP() << "this process cannot send ICMP echo";
  server_ = dll::TS_OpenTcpServer(addr_.c_str(), port_, 8, 100);
  ASSERT_GT(server_, 0);
  int before = tcptest::ThreadCount();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dll::TS_StartAccept(server_), 1);
  qm::SleepMs(100);
  EXPECT_EQ(tcptest::ThreadCount(), before + 2) << "one accept and one detection thread";
  std::vector<Sock> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(tcptest::ConnectTo(addr_, port_));
  std::set<int> reported;
  ASSERT_TRUE(tcptest::WaitUntil([&] {
    Accepted a = AcceptOnce(server_);
    if (a.result == 1) {
      EXPECT_TRUE(reported.insert(a.conn).second) << "reported twice";
    }
    return reported.size() == 5;
  }));
  qm::SleepMs(200);
  EXPECT_EQ(AcceptOnce(server_).result, 0);
}

TEST_F(TsTest, TheReadWaitIsBoundedAndLongWaitsBecome100Microseconds) {
  if (!echo_works_) GTEST_SKIP() << "this process cannot send ICMP echo";
  struct Case {
    int read_wait_us;
    int port;
  };
  const int reads = 200;
  std::int64_t elapsed[2];
  const Case cases[] = {{1000, port_}, {20000, qmtest::TestPort(1)}};
  for (int i = 0; i < 2; ++i) {
    int server = dll::TS_OpenTcpServer(addr_.c_str(), cases[i].port, 8, cases[i].read_wait_us);
    ASSERT_GT(server, 0);
    ASSERT_EQ(dll::TS_StartAccept(server), 1);
    Sock peer = tcptest::ConnectTo(addr_, cases[i].port);
    Accepted a;
    ASSERT_TRUE(tcptest::WaitUntil([&] { return (a = AcceptOnce(server)).result == 1; }));
    char buf[16];
    std::int64_t start = qmtest::NowMs();
    for (int r = 0; r < reads; ++r) ASSERT_EQ(dll::TS_ReadMsg(server, a.conn, buf, 16), 0);
    elapsed[i] = qmtest::NowMs() - start;
    EXPECT_EQ(dll::TS_CloseTcpServer(server), 1);
  }
  EXPECT_GE(elapsed[0], reads * 1 * 9 / 10) << "a read wait of 1000 us stays";
  EXPECT_LT(elapsed[1], reads * 20 / 2) << "a read wait of 20000 us is replaced by 100 us";
}

// Reads of different connections wait side by side: no read holds the
// server while it waits, so eight threads that each read their own idle
// connection take about as long as one thread reading alone (one after the
// other they would take eight times as long). The one-thread time is
// measured in the same run, so a loaded machine slows both alike.
TEST_F(TsTest, ReadsOfDifferentConnectionsWaitSideBySide) {
  Start(1000);
  if (HasFatalFailure() || IsSkipped()) return;
  constexpr int kThreads = 8;
  constexpr int kReads = 100;
  std::vector<Sock> peers;
  std::vector<int> conns;
  for (int i = 0; i < kThreads; ++i) {
    int conn = 0;
    peers.push_back(AddPeer(Urgent::kOutOfBand, &conn));
    conns.push_back(conn);
  }
  if (HasFailure()) return;
  std::atomic<int> nonzero{0};
  auto read_all = [&](int conn) {
    char buf[16];
    for (int r = 0; r < kReads; ++r) {
      if (dll::TS_ReadMsg(server_, conn, buf, sizeof buf) != 0) ++nonzero;
    }
  };
  std::int64_t start = qmtest::NowMs();
  read_all(conns[0]);
  std::int64_t alone = qmtest::NowMs() - start;
  start = qmtest::NowMs();
  std::vector<std::thread> readers;
  for (int conn : conns) readers.emplace_back(read_all, conn);
  for (std::thread& t : readers) t.join();
  std::int64_t together = qmtest::NowMs() - start;
  std::printf("%d reads of 1000 us: one thread %lld ms, %d threads %lld ms\n", kReads,
              static_cast<long long>(alone), kThreads, static_cast<long long>(together));
  EXPECT_EQ(nonzero.load(), 0) << "every read waited out its time on an idle connection";
  EXPECT_GE(alone, kReads * 9 / 10);
  // One after the other, the threads would take kThreads times one thread's
  // reads. Side by side they take less, though on a busy machine the CPU
  // that each read needs besides its wait keeps them well above one
  // thread's time (4.4 times it with four busy loops on two cores).
  EXPECT_LT(together, alone * kThreads * 3 / 4) << "the reads waited one after the other";
}

// A host that reads every connection in turn, each with the longest read
// wait, while peers keep connecting: the accept thread still takes each
// peer at once (announced within two of the host's sweeps), and the one active
// peer's messages are answered within the sweep in which they arrive.
TEST_F(TsTest, AHostSweepingIdleConnectionsKeepsOutNeitherAcceptNorEcho) {
  Start(1000);
  if (HasFatalFailure() || IsSkipped()) return;
  constexpr int kPeers = 100;
  constexpr int kEchoes = 10;
  struct Announced {
    unsigned port;
    std::int64_t at_ms;
  };
  std::vector<Announced> announced;  // by the host thread
  std::int64_t longest_sweep_ms = 0;
  std::atomic<bool> done{false};
  std::thread host([&] {
    std::vector<int> conns;
    char buf[256];
    while (!done.load()) {
      std::int64_t start = qmtest::NowMs();
      for (;;) {
        Accepted a = AcceptOnce(server_);
        if (a.result != 1) break;
        announced.push_back({a.port, qmtest::NowMs()});
        conns.push_back(a.conn);
      }
      for (int c : conns) {
        int n = dll::TS_ReadMsg(server_, c, buf, sizeof buf);
        if (n > 0) dll::TS_SendMsg(server_, c, buf, n);
      }
      if (conns.empty()) qm::SleepMs(1);
      if (conns.size() == static_cast<std::size_t>(kPeers))
        longest_sweep_ms = std::max(longest_sweep_ms, qmtest::NowMs() - start);
    }
  });

  std::vector<Sock> peers;
  std::vector<std::int64_t> connected_ms;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(tcptest::ConnectTo(addr_, port_));
    connected_ms.push_back(qmtest::NowMs());
    ASSERT_TRUE(peers.back().ok()) << "peer " << i;
    qm::SleepMs(10);
  }
  // Every peer is on the host's sweep before the echoes are timed.
  tcptest::WaitUntil([&] { return LineCount(Sessions(server_)) >= kPeers; });
  qm::SleepMs(300);

  std::vector<std::int64_t> latencies;
  for (int i = 0; i < kEchoes; ++i) {
    std::string msg = "echo " + std::to_string(i);
    std::int64_t sent = qmtest::NowMs();
    ASSERT_EQ(tcptest::net::Send(peers[0].h(), msg.data(), static_cast<int>(msg.size())),
              static_cast<int>(msg.size()));
    EXPECT_EQ(tcptest::ReadFor(peers[0], msg.size(), 3000), msg);
    latencies.push_back(qmtest::NowMs() - sent);
    qm::SleepMs(37);  // lands anywhere in the next sweep
  }
  done.store(true);
  host.join();

  ASSERT_EQ(announced.size(), static_cast<std::size_t>(kPeers)) << "every peer announced";
  std::int64_t slowest_announce = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    unsigned port = tcptest::LocalPort(peers[i]);
    auto it = std::find_if(announced.begin(), announced.end(),
                           [port](const Announced& a) { return a.port == port; });
    ASSERT_NE(it, announced.end()) << "peer " << i;
    slowest_announce = std::max(slowest_announce, it->at_ms - connected_ms[i]);
  }
  std::int64_t slowest_echo = *std::max_element(latencies.begin(), latencies.end());
  std::printf(
      "sweep of %d connections up to %lld ms; announced within %lld ms; echo within %lld ms\n",
      kPeers, static_cast<long long>(longest_sweep_ms), static_cast<long long>(slowest_announce),
      static_cast<long long>(slowest_echo));
  // The host takes new connections once a sweep: a peer that connects just
  // after one began waits it out, and if the accept thread is a moment late
  // the next one too; beyond two sweeps, the accept waited for the reads.
  // The accept thread's own turn is not part of a sweep: under wine it
  // took up to 0.7 s with four busy loops on two cores, within the 1.1 s
  // that short sweeps are given.
  EXPECT_LE(slowest_announce, std::max<std::int64_t>(1100, 2 * longest_sweep_ms + 100));
  // One sweep is the wait for a message that arrives just after its
  // connection was read, plus the round trip; a message left for the
  // sweep after takes up to two.
  EXPECT_LE(slowest_echo, longest_sweep_ms * 3 / 2 + 20);
}

// Host threads call the exports of a server while peers come and go and
// the server is closed and opened again under them.
TEST_F(TsTest, CallsFromManyThreadsWhileServersCloseAndOpen) {
  if (!echo_works_) GTEST_SKIP() << "this process cannot send ICMP echo";
  std::atomic<int> current{0};
  std::atomic<bool> done{false};
  std::atomic<int> odd_results{0};
  auto allowed = [](int rc, std::initializer_list<int> codes) {
    if (rc > 0) return true;
    for (int c : codes) {
      if (rc == c) return true;
    }
    return false;
  };
  std::vector<std::thread> threads;
  struct Joiner {  // also when an assertion ends the test early
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~Joiner() {
      done.store(true);
      for (std::thread& t : threads) t.join();
    }
  } joiner{done, threads};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      char list[4096];
      char buf[64];
      char addr[16];
      while (!done.load()) {
        int s = current.load();
        int conn = 0;
        short port = 0;
        if (!allowed(dll::TS_AcceptConn(s, &conn, addr, &port), {0, -48})) ++odd_results;
        if (conn > 0) {
          if (!allowed(dll::TS_SendMsg(s, conn, "ping", 4), {-36, -48, -49})) ++odd_results;
          if (!allowed(dll::TS_ReadMsg(s, conn, buf, sizeof buf), {0, -36, -48, -49, -10038}))
            ++odd_results;
          if (!allowed(dll::TS_CloseTcpConn(s, conn), {-48, -49})) ++odd_results;
        }
        if (!allowed(dll::TS_GetConnSessions(s, list), {-48})) ++odd_results;
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      Sock p = tcptest::ConnectTo(addr_, port_);
      qm::SleepMs(5);
    }
  });
  for (int round = 0; round < 15; ++round) {
    int s = Reopen(addr_, port_);
    ASSERT_GT(s, 0) << "round " << round;
    ASSERT_EQ(dll::TS_StartAccept(s), 1);
    current.store(s);
    qm::SleepMs(60);
    ASSERT_EQ(dll::TS_CloseTcpServer(s), 1);
  }
  done.store(true);
  for (std::thread& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(odd_results.load(), 0);
}

}  // namespace
