// The TCP message client (TC_) through its exports, against listeners of
// the test on loopback, which answers the detection thread's echo requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/tcp_peers.h"
#include "support/api.h"
#include "support/testenv.h"

namespace {

using tcptest::Sock;
using tcptest::Urgent;

// The tests let the library connect to a loopback listener and then work the link from both ends,
// with the TC_ exports on one side and a plain socket on the other. Connect records the handles it
// obtains, and TearDown closes them and waits for the thread count to fall back to what SetUp
// recorded, so a detection thread that outlives its link fails the test that started it.
// Successful calls return byte counts, positions or handles, while failures return negative codes.
class TcTest : public testing::Test {
 protected:
  void SetUp() override {
    addr_ = qmtest::TestAddress();
    port_ = qmtest::TestPort();
    listener_ = tcptest::Listen(addr_, port_);
    ASSERT_TRUE(listener_.ok());
    echo_works_ = dll::Ping(addr_.c_str());
    // GoogleTest on Windows starts a thread of its own for each thread
    // that an ASSERT_NO_FATAL_FAILURE runs on; the tests check
    // HasFatalFailure() instead, so that the count is the library's.
    threads_before_ = tcptest::ThreadCount();
  }
  void TearDown() override {
    // Tests may leave handles here whose links are already gone: closing one gives -49, which is
    // ignored.
    for (int c : clients_) dll::TC_CloseConn(c);
    EXPECT_TRUE(tcptest::WaitUntil([&] { return tcptest::ThreadCount() <= threads_before_; }))
        << "detection threads left running after their links closed";
  }
  // Connects the library's client; the test's end of the connection.
  Sock Connect(Urgent urgent, int* client, int read_wait_us = 1000) {
    *client = dll::TC_ConnToServer(addr_.c_str(), port_, read_wait_us);
    // Not an ASSERT, which needs a void function; the empty Sock returned below lets the caller's
    // ok() check stop the test.
    EXPECT_GT(*client, 0);
    if (*client <= 0) return Sock();
    clients_.push_back(*client);
    // Accepting after the connect works on one thread because the system completes the handshake
    // from the listener's backlog.
    return tcptest::AcceptFrom(listener_, urgent);
  }
  int Read(int client, std::string* out, int length = 4096) {
    // The buffer is eight bytes longer than the length passed on, so a write past the count
    // returned or past the length disturbs the 'x' filling. With length 5 and 4 bytes read, the
    // remaining 9 of 13 must still be 'x'. A negative length reaches the library unchanged, with 8
    // bytes behind it.
    std::string buf(static_cast<std::size_t>(length > 0 ? length : 0) + 8, 'x');
    int n = dll::TC_ReadMsg(client, &buf[0], length);
    if (n > 0) {
      *out = buf.substr(0, static_cast<std::size_t>(n));
      EXPECT_EQ(buf.substr(static_cast<std::size_t>(n)),
                std::string(buf.size() - static_cast<std::size_t>(n), 'x'))
          << "only the bytes read are written";
    }
    return n;
  }
  void SkipWithoutEcho() {
    if (!echo_works_)
      GTEST_SKIP() << "this process cannot send ICMP echo, so link detection would close "
                      "every link";
  }

  std::string addr_;
  int port_ = 0;
  Sock listener_;
  std::vector<int> clients_;
  bool echo_works_ = false;
  int threads_before_ = 0;
};

TEST_F(TcTest, ConnectFailuresGiveTheirCodes) {
  EXPECT_EQ(dll::TC_ConnToServer(addr_.c_str(), 32768, 1000), QM_TCP_ERR_PORT_OUT_OF_RANGE);
  EXPECT_EQ(dll::TC_ConnToServer(addr_.c_str(), 65536 + port_, 1000), QM_TCP_ERR_PORT_OUT_OF_RANGE);
  EXPECT_EQ(dll::TC_ConnToServer(qmtest::kUnresolvableHost, port_, 1000),
            QM_TCP_ERR_SERVER_UNREACHABLE);
  EXPECT_EQ(dll::TC_ConnToServer(nullptr, port_, 1000), QM_TCP_ERR_SERVER_UNREACHABLE);
  EXPECT_EQ(dll::TC_ConnToServer(addr_.c_str(), qmtest::TestPort(1), 1000),
            QM_TCP_ERR_CONNECT_FAILED)
      << "nobody listens there";
}

TEST_F(TcTest, TheProbeFollowsTheConnectAndPrecedesEveryMessage) {
  int client = 0;
  Sock inl = Connect(Urgent::kInline, &client);
  ASSERT_TRUE(inl.ok());
  EXPECT_EQ(tcptest::ReadFor(inl, 1), "~") << "once, right after connecting";
  EXPECT_EQ(dll::TC_SendMsg(client, "hi", 2), 2);
  EXPECT_EQ(tcptest::ReadFor(inl, 3), "~hi");
  EXPECT_EQ(dll::TC_SendMsg(client, "", 0), 0) << "a zero-length message";
  // Asking for two bytes when one is expected makes the read last its full second, so a surplus
  // byte would show.
  EXPECT_EQ(tcptest::ReadFor(inl, 2, 1000), "~") << "still sends its probe";
}

TEST_F(TcTest, APeerThatDoesNotAskForUrgentDataSeesOnlyTheData) {
  int client = 0;
  Sock plain = Connect(Urgent::kOutOfBand, &client);
  ASSERT_TRUE(plain.ok());
  // The connect's probe is taken before the send because the stream keeps a single urgent mark,
  // which the next probe would replace.
  EXPECT_EQ(tcptest::ReadUrgentByte(plain), '~');
  ASSERT_EQ(dll::TC_SendMsg(client, "data", 4), 4);
  EXPECT_EQ(tcptest::ReadUrgentByte(plain), '~');
  EXPECT_EQ(tcptest::ReadFor(plain, 4), "data");
  EXPECT_EQ(tcptest::ReadQuiet(plain), "");
}

TEST_F(TcTest, TwoConnectionsToOneServerAreTwoLinks) {
  int a = 0, b = 0;
  Sock pa = Connect(Urgent::kInline, &a);
  Sock pb = Connect(Urgent::kInline, &b);
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_NE(a, b);
  EXPECT_EQ(dll::TC_SendMsg(b, "B", 1), 1);
  EXPECT_EQ(dll::TC_SendMsg(a, "A", 1), 1);
  EXPECT_EQ(tcptest::ReadFor(pa, 3), "~~A");
  EXPECT_EQ(tcptest::ReadFor(pb, 3), "~~B");
  EXPECT_EQ(tcptest::ReadQuiet(pa, 200) + tcptest::ReadQuiet(pb, 100), "")
      << "nothing of one link's message reaches the other";
}

TEST_F(TcTest, StartDectAnswersWithThePositionAndStartsOneThreadPerLink) {
  SkipWithoutEcho();
  int a = 0, b = 0;
  Sock pa = Connect(Urgent::kOutOfBand, &a);
  Sock pb = Connect(Urgent::kOutOfBand, &b);
  int before = tcptest::ThreadCount();
  // Positions count from zero in the order of connecting, and a repeated call gives the same
  // position without a second thread.
  EXPECT_EQ(dll::TC_StartDect(a), 0);
  EXPECT_EQ(dll::TC_StartDect(b), 1);
  EXPECT_EQ(dll::TC_StartDect(b), 1) << "a second call";
  EXPECT_EQ(dll::TC_StartDect(a), 0);
  qm::SleepMs(100);
  EXPECT_EQ(tcptest::ThreadCount(), before + 2) << "one detection thread per link";
  qm::SleepMs(400);
  EXPECT_EQ(dll::TC_SendMsg(a, "x", 1), 1) << "loopback answers, so the link stays";
  EXPECT_EQ(dll::TC_SendMsg(b, "y", 1), 1);
}

TEST_F(TcTest, ReadGivesWhatArrivedWithinTheBufferLessOne) {
  int client = 0;
  Sock peer = Connect(Urgent::kOutOfBand, &client);
  ASSERT_TRUE(peer.ok());
  std::string got;
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(Read(client, &got), 0) << "nothing pending";
  EXPECT_LT(qmtest::NowMs() - start, 1000);

  ASSERT_EQ(tcptest::net::Send(peer.h(), "0123456789", 10), 10);
  // Polling covers the time until the bytes arrive. One byte of the length is held back, so 5
  // gives 4 and leaves six of the ten pending.
  ASSERT_TRUE(tcptest::WaitUntil([&] { return Read(client, &got, 5) == 4; }));
  EXPECT_EQ(got, "0123");
  // No room for a byte: nothing is read and the link stays.
  for (int length : {1, 0, -3}) EXPECT_EQ(Read(client, &got, length), 0) << "length " << length;
  ASSERT_TRUE(tcptest::WaitUntil([&] { return Read(client, &got) == 6; }));
  EXPECT_EQ(got, "456789");
}

TEST_F(TcTest, AfterTheServerClosesTheReadGivesMinus36AndTheHandleIsGone) {
  int client = 0;
  Sock peer = Connect(Urgent::kOutOfBand, &client);
  ASSERT_TRUE(peer.ok());
  peer.Reset();
  std::string got;
  ASSERT_TRUE(tcptest::WaitUntil([&] { return Read(client, &got) == -36; }));
  EXPECT_EQ(Read(client, &got), QM_TCP_ERR_BAD_CONNECTION);
  EXPECT_EQ(dll::TC_SendMsg(client, "x", 1), QM_TCP_ERR_BAD_CONNECTION);
  EXPECT_EQ(dll::TC_StartDect(client), QM_TCP_ERR_BAD_CONNECTION);
  EXPECT_EQ(dll::TC_CloseConn(client), QM_TCP_ERR_BAD_CONNECTION);
}

TEST_F(TcTest, ALookupRemovesAClosedLinkBeforeTheOneItFinds) {
  int a = 0, b = 0;
  Sock pa = Connect(Urgent::kOutOfBand, &a);
  Sock pb = Connect(Urgent::kOutOfBand, &b);
  ASSERT_TRUE(pa.ok() && pb.ok());
  pa.Reset();
  std::string got;
  ASSERT_TRUE(tcptest::WaitUntil([&] { return Read(a, &got) == -36; }));
  // a's record still stands first in the table, with its link closed.
  EXPECT_EQ(dll::TC_StartDect(b), 0) << "b moved up when the lookup removed a";
  EXPECT_EQ(dll::TC_SendMsg(b, "x", 1), 1);
  EXPECT_EQ(dll::TC_ReadMsg(a, &got[0], 1), QM_TCP_ERR_BAD_CONNECTION);
}

TEST_F(TcTest, AProbeThatMeetsAResetLeavesTheLinkUntilItsReadFails) {
  int client = 0;
  Sock peer = Connect(Urgent::kOutOfBand, &client);
  ASSERT_TRUE(peer.ok());
  peer.Reset();  // the peer's system answers what follows with a reset
  int rc = 0;
  ASSERT_TRUE(tcptest::WaitUntil([&] {
    rc = dll::TC_SendMsg(client, "data", 4);
    return rc != 4;
  }));
  EXPECT_EQ(rc, QM_TCP_ERR_CONNECTION_BROKEN);
  EXPECT_EQ(dll::TC_SendMsg(client, "data", 4), QM_TCP_ERR_CONNECTION_BROKEN)
      << "the link is still there";
  std::string got;
  EXPECT_EQ(Read(client, &got), QM_TCP_ERR_CONNECTION_BROKEN) << "the read closes it";
  EXPECT_EQ(Read(client, &got), QM_TCP_ERR_BAD_CONNECTION);
}

TEST_F(TcTest, AWaitOnASocketClosedBehindTheLinksBackClosesTheLink) {
  int client = 0;
  Sock peer = Connect(Urgent::kOutOfBand, &client);
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(dll::CloseTcpSocket(client), 1);
  std::string got;
  EXPECT_EQ(Read(client, &got), QM_TCP_ERR_CONNECTION_BROKEN);
  EXPECT_EQ(Read(client, &got), QM_TCP_ERR_BAD_CONNECTION);
}

TEST_F(TcTest, EveryCallWithAHandleThatNoConnectReturnedGivesMinus49) {
  int client = 0;
  Sock peer = Connect(Urgent::kOutOfBand, &client);
  char buf[16];
  for (int bogus : {0, -1, 123456}) {
    EXPECT_EQ(dll::TC_StartDect(bogus), QM_TCP_ERR_BAD_CONNECTION);
    EXPECT_EQ(dll::TC_SendMsg(bogus, "x", 1), QM_TCP_ERR_BAD_CONNECTION);
    EXPECT_EQ(dll::TC_ReadMsg(bogus, buf, sizeof buf), QM_TCP_ERR_BAD_CONNECTION);
    EXPECT_EQ(dll::TC_CloseConn(bogus), QM_TCP_ERR_BAD_CONNECTION);
  }
  EXPECT_EQ(tcptest::ReadQuiet(peer), "") << "nothing reached the real connection";
}

TEST_F(TcTest, CloseConnClosesTheLinkAndEndsItsDetection) {
  SkipWithoutEcho();
  int client = 0;
  Sock peer = Connect(Urgent::kOutOfBand, &client);
  ASSERT_TRUE(peer.ok());
  ASSERT_GE(dll::TC_StartDect(client), 0);
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::TC_CloseConn(client), 1);
  EXPECT_LT(qmtest::NowMs() - start, 500) << "closing does not wait for the thread";
  clients_.clear();
  EXPECT_TRUE(tcptest::SeesEnd(peer));
  EXPECT_EQ(dll::TC_CloseConn(client), QM_TCP_ERR_BAD_CONNECTION);
}

}  // namespace
