// The plain TCP client (ConnectToServer, WriteTcpClient, ReadTcpClient,
// CloseTcpSocket) against peers of the test, and the texts of the TCP codes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "api/tcp_peers.h"
#include "support/api.h"
#include "support/gb2312.h"
#include "support/testenv.h"

namespace {

using tcptest::Sock;
using tcptest::Urgent;

// Runs the plain TCP client calls against sockets held by the test and checks the return codes,
// the bytes on the wire and the bytes in the caller's buffer. The fixture listens first; Connect
// then makes the library's client and accepts the test's end, so that the library drives one side
// and tcptest the other. The Urgent choice decides whether the peer finds the byte sent ahead of a
// write inside its stream or apart from it. The tests of the error texts need no connection.
constexpr int kReadBuffer = 8193;

TEST(TcpErrorTexts, EveryCodeOfTheTableHasItsText) {
  struct Case {
    int code;
    const char* utf8;
  };
  const Case table[] = {
      {-16, "无法到达的IP端口"}, {-17, "无效的本机IP地址"}, {-18, "无法到达的目的端口!"},
      {-32, "socket错误!"},      {-33, "打开socket失败!"},  {-34, "端口被占用!"},
      {-35, "绑定失败!"},        {-36, "此连接已经断开!"},  {-37, "接收失败!"},
      {-38, "发送失败!"},        {-39, "监听失败!"},        {-40, "连接服务器失败!"},
      {-48, "监听端口句柄无效"}, {-49, "通讯端口句柄无效"}, {-81, "端口号溢出"},
  };
  for (const Case& c : table) {
    std::string expected = qmtest::Gb2312(c.utf8);
    ASSERT_FALSE(expected.empty()) << "the system cannot convert to GB2312";
    // At most 19 bytes of text put the terminator at index 19 and the byte checked after it at
    // index 20, well inside the 32 bytes of the array.
    ASSERT_LT(expected.size(), 20u);
    char text[32];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(dll::TCP_GetErrMsg(c.code, text), 1);
    EXPECT_EQ(std::string(text), expected) << "code " << c.code;
    EXPECT_EQ(text[expected.size() + 1], 'x') << "nothing past the terminator, code " << c.code;
  }
}

TEST(TcpErrorTexts, ACodeWithoutTextIsWrittenAsItsNumber) {
  struct Case {
    int code;
    const char* text;
  };
  // -15 and -82 lie just outside the two ends of the table, -16 and -81. INT_MIN has no positive
  // counterpart in an int, so a conversion that simply negates the code would break on it.
  const Case cases[] = {{-2, "-2"},   {0, "0"},     {1, "1"},           {-1, "-1"},
                        {-15, "-15"}, {-82, "-82"}, {-10038, "-10038"}, {INT_MIN, "-2147483648"}};
  for (const Case& c : cases) {
    char text[32];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(dll::TCP_GetErrMsg(c.code, text), 1);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(text[std::strlen(c.text) + 1], 'x');
  }
}

class PlainTcpTest : public testing::Test {
 protected:
  void SetUp() override {
    addr_ = qmtest::TestAddress();
    port_ = qmtest::TestPort();
    listener_ = tcptest::Listen(addr_, port_);
    ASSERT_TRUE(listener_.ok());
  }
  void TearDown() override {
    if (client_ > 0) dll::CloseTcpSocket(client_);
  }
  // Connects the library's client; the test's end of the connection.
  Sock Connect(Urgent urgent, int timeout_ms = 2000) {
    // The system completes the connection in the listener's queue before it is accepted, so a
    // single thread can connect first and accept afterwards.
    client_ = dll::ConnectToServer(addr_.c_str(), port_, timeout_ms);
    if (client_ <= 0) return Sock();
    return tcptest::AcceptFrom(listener_, urgent);
  }

  std::string addr_;
  int port_ = 0;
  Sock listener_;
  int client_ = 0;
};

TEST_F(PlainTcpTest, ConnectFailuresGiveTheirCodes) {
  EXPECT_EQ(dll::ConnectToServer(nullptr, port_, 100), QM_RESOLVE_ERR_NULL_HOST);
  EXPECT_EQ(dll::ConnectToServer(qmtest::kUnresolvableHost, port_, 100),
            QM_RESOLVE_ERR_LOOKUP_FAILED);
  EXPECT_EQ(dll::ConnectToServer(addr_.c_str(), qmtest::TestPort(1), 100),
            QM_PLAIN_CONNECT_ERR_FAILED)
      << "nobody listens there";
}

TEST_F(PlainTcpTest, EachWriteIsPrecededByTheUrgentByteOne) {
  Sock peer = Connect(Urgent::kInline);
  ASSERT_TRUE(peer.ok());
  // The result counts the 5 bytes of data, although 6 bytes arrive at the peer.
  ASSERT_EQ(dll::WriteTcpClient(client_, "hello", 5), 5);
  EXPECT_EQ(tcptest::ReadFor(peer, 6), "1hello");
  ASSERT_EQ(dll::WriteTcpClient(client_, "again", 5), 5);
  EXPECT_EQ(tcptest::ReadFor(peer, 6), "1again");
}

TEST_F(PlainTcpTest, APeerThatDoesNotAskForUrgentDataSeesOnlyTheData) {
  Sock peer = Connect(Urgent::kOutOfBand);
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(dll::WriteTcpClient(client_, "hello", 5), 5);
  // Read as urgent data before the stream passes its mark (Linux drops an
  // urgent byte that the reader has passed).
  EXPECT_EQ(tcptest::ReadUrgentByte(peer), '1');
  EXPECT_EQ(tcptest::ReadFor(peer, 5), "hello");
  EXPECT_EQ(tcptest::ReadQuiet(peer), "");
}

TEST_F(PlainTcpTest, WriteChecksLengthThenHandleAndSendsNothingWhenItRefuses) {
  Sock peer = Connect(Urgent::kInline);
  ASSERT_TRUE(peer.ok());
  struct Case {
    int socket;
    int length;
    int expected;
  };
  // 8193 is one over the longest write. The last row is wrong in both ways and gives -1, not -2,
  // which shows that the length is looked at before the handle.
  const Case cases[] = {
      {client_, 8193, -1}, {client_, 0, -1}, {client_, -5, -1}, {0, 5, -2}, {0, 8193, -1},
  };
  std::string data(9000, 'd');
  for (const Case& c : cases) {
    EXPECT_EQ(dll::WriteTcpClient(c.socket, data.data(), c.length), c.expected)
        << "socket " << c.socket << " length " << c.length;
  }
  EXPECT_EQ(tcptest::ReadQuiet(peer), "") << "not even the urgent byte";

  ASSERT_EQ(dll::WriteTcpClient(client_, data.data(), 8192), 8192);
  EXPECT_EQ(tcptest::ReadFor(peer, 8193), "1" + data.substr(0, 8192));
}

TEST_F(PlainTcpTest, ReadGivesWhatArrivedAndTerminatesTheBufferAtItsEnd) {
  Sock peer = Connect(Urgent::kOutOfBand);
  ASSERT_TRUE(peer.ok());
  std::string buf(kReadBuffer, 'x');
  EXPECT_EQ(dll::ReadTcpClient(client_, &buf[0]), 0) << "nothing pending";
  EXPECT_EQ(buf, std::string(kReadBuffer, 'x'));

  ASSERT_EQ(tcptest::net::Send(peer.h(), "abc", 3), 3);
  // The bytes may still be on their way, so the read is repeated. A read that finds nothing
  // returns 0 and leaves buf as it was, so the early tries do not disturb the checks below.
  ASSERT_TRUE(tcptest::WaitUntil([&] { return dll::ReadTcpClient(client_, &buf[0]) == 3; }));
  EXPECT_EQ(buf.substr(0, 3), "abc");
  EXPECT_EQ(buf[3], 'x') << "no terminator after the data";
  // The caller has to go by the returned count: for short data the terminator at index 8192 does
  // not mark where the data ends.
  EXPECT_EQ(buf[8192], '\0') << "but at the end of the buffer";

  std::string big = qmtest::PatternBytes(10000, 5);
  ASSERT_EQ(tcptest::net::Send(peer.h(), big.data(), 10000), 10000);
  std::string got;
  // One read gives at most 8192 bytes, so 10000 take two or more. A result of 0 in between means
  // that more is still to come.
  ASSERT_TRUE(tcptest::WaitUntil([&] {
    int n = dll::ReadTcpClient(client_, &buf[0]);
    EXPECT_LE(n, 8192);
    if (n > 0) got += buf.substr(0, static_cast<std::size_t>(n));
    return got.size() >= big.size();
  }));
  EXPECT_EQ(got, big);
}

TEST_F(PlainTcpTest, ReadSeesThePeerCloseAndAFailedWaitIsNothing) {
  Sock peer = Connect(Urgent::kOutOfBand);
  ASSERT_TRUE(peer.ok());
  peer.Reset();
  std::string buf(kReadBuffer, 'x');
  // The close shows as -1 and an idle connection as 0, so the loop passes over zeros until the
  // close has arrived.
  EXPECT_TRUE(tcptest::WaitUntil([&] { return dll::ReadTcpClient(client_, &buf[0]) == -1; }));

  ASSERT_EQ(dll::CloseTcpSocket(client_), 1);
  EXPECT_EQ(dll::ReadTcpClient(client_, &buf[0]), 0) << "a handle that is no socket";
  EXPECT_EQ(dll::CloseTcpSocket(client_), QM_PLAIN_CLOSE_ERR_FAILED) << "closed already";
  client_ = 0;
}

TEST_F(PlainTcpTest, AWriteThatCannotGoOutWithinTheTimeOutFails) {
  Sock peer = Connect(Urgent::kOutOfBand, 200);
  ASSERT_TRUE(peer.ok());
  // With a small receive buffer and a peer that never reads, TCP's window soon closes and the data
  // piles up on the client's side until a write cannot finish.
  tcptest::net::SetRecvBuffer(peer.h(), 4096);
  std::string data(8192, 'z');
  int result = 1;
  // The loop ends at 4000 writes, about 31 MiB, even if none fails; result is then still positive
  // and the check below reports it.
  for (int i = 0; i < 4000 && result > 0; ++i) {
    result = dll::WriteTcpClient(client_, data.data(), 8192);
  }
  EXPECT_EQ(result, -2) << "the peer reads nothing, so the send time-out ends a write";
}

}  // namespace
