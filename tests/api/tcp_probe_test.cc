// The probe bytes that the message server and client send ahead of every
// message stay out of the data that the other side's reads give, also when
// the reader is slower than the sender, as far as the wire allows: the
// receiving system keeps one urgent mark per stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <dirent.h>
#endif

#include "api/tcp_peers.h"
#include "support/api.h"
#include "support/testenv.h"

namespace {

constexpr int kMessages = 3000;
const std::string kMessage = "0123456789abcdef";  // no probe byte in it

struct Pair {
  int server = 0;
  int conn = 0;    // the server's end
  int client = 0;  // the client's end
};

class ProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    threads_before_ = tcptest::ThreadCount();
    addr_ = qmtest::TestAddress();
    if (!dll::Ping(addr_.c_str()))
      GTEST_SKIP() << "this process cannot send ICMP echo, so the server would drop its peer";
    p_.server = dll::TS_OpenTcpServer(addr_.c_str(), qmtest::TestPort(), 8, 1000);
    ASSERT_GT(p_.server, 0);
    ASSERT_EQ(dll::TS_StartAccept(p_.server), 1);
    p_.client = dll::TC_ConnToServer(addr_.c_str(), qmtest::TestPort(), 1000);
    ASSERT_GT(p_.client, 0);
    char peer[16];
    short port = 0;
    ASSERT_TRUE(tcptest::WaitUntil(
        [&] { return dll::TS_AcceptConn(p_.server, &p_.conn, peer, &port) == 1; }));
  }
  void TearDown() override {
    if (p_.client > 0) dll::TC_CloseConn(p_.client);
    if (p_.server > 0) dll::TS_CloseTcpServer(p_.server);
    // The server's threads and the drain end soon after; the next test
    // counts threads.
    EXPECT_TRUE(tcptest::WaitUntil([&] { return tcptest::ThreadCount() <= threads_before_; }))
        << "threads left running";
  }

  std::string addr_;
  Pair p_;
  int threads_before_ = 0;
};

enum class Direction { kServerToClient, kClientToServer };

struct Case {
  const char* name;
  Direction direction;
};
const Case kCases[] = {{"server to client", Direction::kServerToClient},
                       {"client to server", Direction::kClientToServer}};

int Send(const Pair& p, Direction d) {
  return d == Direction::kServerToClient ? dll::TS_SendMsg(p.server, p.conn, kMessage.data(), 16)
                                         : dll::TC_SendMsg(p.client, kMessage.data(), 16);
}

int Read(const Pair& p, Direction d, char* buf, int len) {
  return d == Direction::kServerToClient ? dll::TC_ReadMsg(p.client, buf, len)
                                         : dll::TS_ReadMsg(p.server, p.conn, buf, len);
}

// Reads until `messages` whole messages came (probe bytes that show up are
// counted apart) or the reads give nothing for 3 s; `pause_ms` after every
// read makes the reader the slower side. The data without the probes must
// be the messages, whole and in order.
int ProbesInData(const Pair& p, Direction d, int messages, int pause_ms) {
  int probes = 0;
  std::string data;
  const std::size_t want = static_cast<std::size_t>(messages) * kMessage.size();
  std::int64_t last = qmtest::NowMs();
  char buf[1024];
  while (data.size() < want && qmtest::NowMs() - last < 3000) {
    int n = Read(p, d, buf, static_cast<int>(sizeof buf));
    if (n < 0) {
      ADD_FAILURE() << "read gave " << n;
      break;
    }
    if (n > 0) last = qmtest::NowMs();
    for (int i = 0; i < n; ++i) {
      if (buf[i] == '~') {
        ++probes;
      } else {
        data += buf[i];
      }
    }
    if (pause_ms > 0) qm::SleepMs(pause_ms);
  }
  std::string expected;
  for (int i = 0; i < messages; ++i) expected += kMessage;
  EXPECT_EQ(data.size(), expected.size());
  EXPECT_TRUE(data == expected) << "the data, whole and in order";
  return probes;
}

// Messages 5 ms apart, read every 20 ms: the drain passes each probe long
// before the next arrives. Without it, three of every four probes would be
// in the data (only the last mark before a read is kept).
TEST_F(ProbeTest, ASlowReaderGetsPacedMessagesWithoutTheirProbes) {
  if (IsSkipped()) return;
#if defined(_WIN32)
  GTEST_SKIP() << "the DLL takes no urgent data off its streams ahead of the host";
#endif
  constexpr int kPaced = 400;
  for (const Case& c : kCases) {
    std::thread sender([&] {
      for (int i = 0; i < kPaced; ++i) {
        if (Send(p_, c.direction) != 16) return;
        qm::SleepMs(5);
      }
    });
    int probes = ProbesInData(p_, c.direction, kPaced, 20);
    sender.join();
    std::printf("%s, paced: %d of %d probes in the data\n", c.name, probes, kPaced);
    // A loaded system may wake the drain late now and then.
    EXPECT_LT(probes, kPaced / 4) << c.name;
  }
}

// Sent back to back, the probes arrive closer together than any reader
// passes them: most reach the data, as the wire allows no better. Only the
// data itself is checked here; the count is printed.
TEST_F(ProbeTest, MessagesSentBackToBackArriveWholeWithTheProbesTheWireCannotMark) {
  if (IsSkipped()) return;
  for (const Case& c : kCases) {
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(Send(p_, c.direction), 16) << c.name << " " << i;
    int probes = ProbesInData(p_, c.direction, kMessages, 0);
    std::printf("%s, back to back: %d of %d probes in the data\n", c.name, probes, kMessages);
  }
}

#if !defined(_WIN32)
// Descriptors of this process: the drain's watch of the streams must not
// outlive the last server and client.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

TEST(ProbeDrain, ItsDescriptorsCloseWithTheLastServerAndClient) {
  const std::string addr = qmtest::TestAddress();
  if (!dll::Ping(addr.c_str()))
    GTEST_SKIP() << "this process cannot send ICMP echo, so the server would drop its peer";
  const int threads_before = tcptest::ThreadCount();
  const int before = OpenDescriptors();
  Pair p;
  p.server = dll::TS_OpenTcpServer(addr.c_str(), qmtest::TestPort(), 8, 1000);
  ASSERT_GT(p.server, 0);
  ASSERT_EQ(dll::TS_StartAccept(p.server), 1);
  p.client = dll::TC_ConnToServer(addr.c_str(), qmtest::TestPort(), 1000);
  EXPECT_GT(p.client, 0);
  char peer[16];
  short port = 0;
  EXPECT_TRUE(
      tcptest::WaitUntil([&] { return dll::TS_AcceptConn(p.server, &p.conn, peer, &port) == 1; }));
  EXPECT_EQ(Send(p, Direction::kServerToClient), 16);
  EXPECT_EQ(Send(p, Direction::kClientToServer), 16);
  EXPECT_EQ(dll::TC_CloseConn(p.client), 1);
  EXPECT_EQ(dll::TS_CloseTcpServer(p.server), 1);
  EXPECT_TRUE(tcptest::WaitUntil([&] { return tcptest::ThreadCount() <= threads_before; }));
  int after = before;
  EXPECT_TRUE(tcptest::WaitUntil([&] { return (after = OpenDescriptors()) <= before; }))
      << after - before << " descriptors left open";
}
#endif

}  // namespace
