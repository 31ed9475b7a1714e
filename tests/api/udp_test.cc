// The four UDP exports, through the library's export table, on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/api.h"
#include "support/testenv.h"

namespace {

using qmtest::TestAddress;

// The read export is given no buffer length, so every buffer passed to it here has at least this
// size: up to 40960 bytes of data and one for the terminator.
constexpr int kReadBuffer = 40961;

// The defaults matter to the two-process test, which starts its loop with a result of 0, meaning
// no answer yet.
struct Datagram {
  int result = 0;
  std::string from;
  short port = 0;
  std::string data;
};

// Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its terminator. The
// address is copied whatever the result, which relies on the export leaving a terminated text
// there on a time-out or an error too. Data is taken for a positive result only: a negative code
// cast to size_t would become a huge length.
Datagram Read(int sock) {
  Datagram d;
  char addr[16];
  std::string buf(kReadBuffer, '\0');
  d.result = dll::ReadUdpSocket(sock, addr, &d.port, &buf[0]);
  d.from = addr;
  if (d.result > 0) d.data = buf.substr(0, static_cast<size_t>(d.result));
  return d;
}

// Sockets opened through Open() are closed in TearDown, also when an ASSERT ends a test early. A
// test that calls the export directly has to close the handle itself.
class UdpTest : public testing::Test {
 protected:
  void SetUp() override {
    host_ = TestAddress();
    port_a_ = qmtest::TestPort(0);
    port_b_ = qmtest::TestPort(1);
  }
  void TearDown() override {
    for (int s : open_) dll::CloseUdpSocket(s);
  }
  // Only a positive result is a handle; an error code is returned to the test but not kept for
  // closing. The default time-out bounds a Read() that finds nothing to 200 ms.
  int Open(int port, int timeout_ms = 200) {
    int s = dll::OpenUdpSocket(host_.c_str(), port, timeout_ms);
    if (s > 0) open_.push_back(s);
    return s;
  }
  // Needed after a test closes a handle from Open() itself. Otherwise TearDown would close the
  // same number again, and by then it may belong to a newer socket.
  void Forget(int s) { open_.erase(std::remove(open_.begin(), open_.end(), s), open_.end()); }

  std::string host_;
  int port_a_ = 0;
  int port_b_ = 0;
  std::vector<int> open_;
};

TEST_F(UdpTest, OpenRefusesAPortWhoseLowSixteenBitsAreZero) {
  EXPECT_EQ(dll::OpenUdpSocket(host_.c_str(), 0, 0), QM_UDP_OPEN_ERR_PORT_ZERO);
  // 0x10000 is not zero as an int, but its low sixteen bits are, so it is refused like port 0.
  EXPECT_EQ(dll::OpenUdpSocket(host_.c_str(), 0x10000, 0), QM_UDP_OPEN_ERR_PORT_ZERO);
}

TEST_F(UdpTest, OpenPassesTheLookupCodesThrough) {
  EXPECT_EQ(dll::OpenUdpSocket(nullptr, port_a_, 0), QM_RESOLVE_ERR_NULL_HOST);
  EXPECT_EQ(dll::OpenUdpSocket(qmtest::kUnresolvableHost, port_a_, 0),
            QM_RESOLVE_ERR_LOOKUP_FAILED);
}

TEST_F(UdpTest, SecondOpenOfTheSameEndpointCannotBind) {
  ASSERT_GT(Open(port_a_), 0);
  EXPECT_EQ(dll::OpenUdpSocket(host_.c_str(), port_a_, 0), QM_UDP_OPEN_ERR_BIND_FAILED);
}

TEST_F(UdpTest, AFailedOpenLeavesTheEndpointFree) {
  ASSERT_EQ(dll::OpenUdpSocket(qmtest::kUnresolvableHost, port_a_, 0),
            QM_RESOLVE_ERR_LOOKUP_FAILED);
  int s = Open(port_a_);
  ASSERT_GT(s, 0);
  ASSERT_EQ(dll::CloseUdpSocket(s), 1);
  Forget(s);
  EXPECT_GT(Open(port_a_), 0) << "the closed endpoint can be bound again";
}

TEST_F(UdpTest, ADatagramArrivesWithItsSenderAndATerminator) {
  int a = Open(port_a_);
  int b = Open(port_b_);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_EQ(dll::WriteUdpSocket(a, host_.c_str(), port_b_, "hello", 5), 5);

  char addr[16];
  short port = 0;
  // The filler differs from zero, so the terminator at index 5 and the untouched byte at index 6
  // can be told apart.
  std::string buf(kReadBuffer, 'x');
  ASSERT_EQ(dll::ReadUdpSocket(b, addr, &port, &buf[0]), 5);
  EXPECT_EQ(buf.substr(0, 5), "hello");
  EXPECT_EQ(buf[5], '\0');
  EXPECT_EQ(buf[6], 'x') << "nothing is written past the terminator";
  EXPECT_STREQ(addr, host_.c_str());
  // The port comes back in a signed short, so one above 32767 is negative: 40000 reads as -25536.
  // The cast restores it.
  EXPECT_EQ(static_cast<unsigned short>(port), port_a_);
}

// The extra high bits are tried in both open and write. The reply from a then shows that its
// socket was really bound to port_a_.
TEST_F(UdpTest, OnlyTheLowSixteenBitsOfAPortCount) {
  int a = Open(0x10000 + port_a_);
  int b = Open(port_b_);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_EQ(dll::WriteUdpSocket(b, host_.c_str(), 0x20000 + port_a_, "x", 1), 1);
  Datagram d = Read(a);
  EXPECT_EQ(d.result, 1);
  ASSERT_EQ(dll::WriteUdpSocket(a, host_.c_str(), port_b_, "y", 1), 1);
  EXPECT_EQ(static_cast<unsigned short>(Read(b).port), port_a_);
}

TEST_F(UdpTest, AReadWithNothingWaitingEndsAfterTheTimeOutWithEmptyOutputs) {
  struct Case {
    int timeout_ms;
    int expected_ms;
  };
  // A time-out of 0 does not mean an endless or an immediate read: it is expected to wait about
  // 100 ms.
  for (Case c : {Case{0, 100}, Case{300, 300}}) {
    SCOPED_TRACE("time-out " + std::to_string(c.timeout_ms));
    int s = dll::OpenUdpSocket(host_.c_str(), port_a_, c.timeout_ms);
    ASSERT_GT(s, 0);
    char addr[16];
    std::memset(addr, 'x', sizeof addr);
    short port = 1234;
    std::string buf(kReadBuffer, 'x');
    std::int64_t start = qmtest::NowMs();
    EXPECT_EQ(dll::ReadUdpSocket(s, addr, &port, &buf[0]), 0);
    std::int64_t elapsed = qmtest::NowMs() - start;
    // The wait may end a fifth early, so 80 ms and 240 ms still pass; the wide upper bound allows
    // for a busy machine.
    EXPECT_GE(elapsed, c.expected_ms * 8 / 10);
    EXPECT_LT(elapsed, c.expected_ms + 3000);
    EXPECT_EQ(addr[0], '\0');
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(port, 1234) << "the port output is left as it was";
    // The next round binds the same port, so the socket must be closed here rather than in
    // TearDown.
    EXPECT_EQ(dll::CloseUdpSocket(s), 1);
  }
}

TEST_F(UdpTest, WriteChecksItsArgumentsBeforeSendingAnything) {
  int a = Open(port_a_);
  int b = Open(port_b_);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  struct Case {
    const char* host;
    int port;
    int length;
    int expected;
  };
  const Case cases[] = {
      {host_.c_str(), 0, 3, -1},       {host_.c_str(), 0x10000, 3, -1},
      {host_.c_str(), port_b_, 0, -2}, {host_.c_str(), port_b_, -7, -2},
      {nullptr, port_b_, 3, -11},      {qmtest::kUnresolvableHost, port_b_, 3, -12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dll::WriteUdpSocket(a, c.host, c.port, "abc", c.length), c.expected)
        << "port " << c.port << " length " << c.length;
  }
  // This read has to run into its 200 ms time-out: a datagram sent by one of the refused calls
  // would be waiting on b.
  EXPECT_EQ(Read(b).result, 0) << "no datagram went out";
}

TEST_F(UdpTest, DatagramsAboveTenThousandBytesGoOutAndAreReportedAsLarge) {
  int a = Open(port_a_);
  int b = Open(port_b_);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (int size : {10000, 10001, 30000}) {
    SCOPED_TRACE(size);
    std::string payload = qmtest::PatternBytes(static_cast<size_t>(size), 7);
    // The limit itself still returns the size: 10000 gives 10000, while 10001 gives -9. That code
    // does not mean a loss, as the whole payload is then read from b.
    int expected = size > 10000 ? -9 : size;
    EXPECT_EQ(dll::WriteUdpSocket(a, host_.c_str(), port_b_, payload.data(), size), expected);
    Datagram d = Read(b);
    EXPECT_EQ(d.result, size);
    EXPECT_EQ(d.data, payload);
  }
}

TEST_F(UdpTest, ADatagramLongerThanTheReadBufferIsCut) {
  int a = Open(port_a_);
  int b = Open(port_b_);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  std::string payload = qmtest::PatternBytes(50000, 3);
  ASSERT_EQ(dll::WriteUdpSocket(a, host_.c_str(), port_b_, payload.data(), 50000),
            QM_UDP_WRITE_ERR_SENT_LARGE);

  // Guard bytes behind the documented 40961 show any write past them.
  std::string buf(kReadBuffer + 64, 'g');
  char addr[16];
  short port = 0;
  // The result counts the bytes stored, not the 50000 sent. The terminator takes index 40960, the
  // last of the documented room, and the guard starts at 40961.
  ASSERT_EQ(dll::ReadUdpSocket(b, addr, &port, &buf[0]), 40960);
  EXPECT_EQ(buf.substr(0, 40960), payload.substr(0, 40960));
  EXPECT_EQ(buf[40960], '\0');
  EXPECT_EQ(buf.substr(kReadBuffer), std::string(64, 'g'));
}

TEST_F(UdpTest, AClosedHandleIsNotASocket) {
  int keep = Open(port_b_);  // keeps the socket library started on Windows
  ASSERT_GT(keep, 0);
  // Opened without Open(), so TearDown does not close this handle once more after the test has
  // done so.
  int s = dll::OpenUdpSocket(host_.c_str(), port_a_, 0);
  ASSERT_GT(s, 0);
  ASSERT_EQ(dll::CloseUdpSocket(s), 1);

  char addr[16] = "x";
  short port = 0;
  std::string buf(kReadBuffer, 'x');
  EXPECT_EQ(dll::ReadUdpSocket(s, addr, &port, &buf[0]), QM_UDP_READ_ERR_NOT_SOCKET);
  EXPECT_EQ(addr[0], '\0');
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(dll::CloseUdpSocket(s), QM_UDP_CLOSE_ERR_FAILED) << "a second close fails";
}

// The peer of the two-process test: answers one datagram with its bytes
// reversed, from a socket of its own.
QM_TEST_PEER(udp_reverse_echo) {
  const std::string& host = args.at(0);
  int s = dll::OpenUdpSocket(host.c_str(), std::stoi(args.at(1)), 5000);
  // Each failing step has its own exit code, which the parent sees through Wait(): 10 for the
  // open, 11 for the read, 12 for the reply.
  if (s <= 0) return 10;
  Datagram d = Read(s);
  if (d.result <= 0) return 11;
  std::string reply(d.data.rbegin(), d.data.rend());
  int sent = dll::WriteUdpSocket(s, d.from.c_str(), static_cast<unsigned short>(d.port),
                                 reply.data(), static_cast<int>(reply.size()));
  dll::CloseUdpSocket(s);
  return sent == static_cast<int>(reply.size()) ? 0 : 12;
}

TEST_F(UdpTest, DatagramsTravelBetweenTwoProcesses) {
  int a = Open(port_a_, 200);
  ASSERT_GT(a, 0);
  qmtest::Child peer = qmtest::SpawnPeer("udp_reverse_echo", {host_, std::to_string(port_b_)});
  ASSERT_TRUE(peer.Started());

  // The peer's socket may not be bound yet: send until it answers.
  Datagram reply;
  // The write's result is ignored, and a time-out or a read error just leads to another try. With
  // 200 ms per read, 100 tries give the peer about 20 seconds to start.
  for (int attempt = 0; attempt < 100 && reply.result <= 0; ++attempt) {
    dll::WriteUdpSocket(a, host_.c_str(), port_b_, "datagram", 8);
    reply = Read(a);
  }
  EXPECT_EQ(reply.result, 8);
  EXPECT_EQ(reply.data, "margatad");
  EXPECT_EQ(static_cast<unsigned short>(reply.port), port_b_);
  EXPECT_EQ(peer.Wait(20000), 0);
}

}  // namespace
