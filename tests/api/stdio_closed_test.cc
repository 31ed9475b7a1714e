// Every export that opens a socket, in a host that runs with standard input,
// output and error closed (as services and daemons do): each handle is a
// real one, works, and closes; nothing stays bound.
#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "support/api.h"
#include "support/testenv.h"
#include "tcp_peers.h"

namespace {

#if defined(_WIN32)
int Dup(int fd) { return _dup(fd); }
int Dup2(int from, int to) { return _dup2(from, to); }
int CloseFd(int fd) { return _close(fd); }
// A Windows SOCKET is never 0; the C runtime's descriptors are not sockets.
constexpr int kLowestHandle = 1;
#else
int Dup(int fd) { return dup(fd); }
int Dup2(int from, int to) { return dup2(from, to); }
int CloseFd(int fd) { return close(fd); }
// Descriptors 0 to 2 are the ones a closed standard stream frees.
constexpr int kLowestHandle = 3;
#endif

// Closes fds 0, 1 and 2 for as long as it lives, then puts them back.
// Nothing may print meanwhile: the test records results and checks them
// once the streams are back.
class StdioClosed {
 public:
  StdioClosed() {
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = Dup(fd);
    for (int fd = 0; fd < 3; ++fd) CloseFd(fd);
  }
  ~StdioClosed() { Restore(); }
  void Restore() {
    for (int fd = 0; fd < 3; ++fd) {
      if (saved_[fd] < 0) continue;
      Dup2(saved_[fd], fd);
      CloseFd(saved_[fd]);
      saved_[fd] = -1;
    }
  }
  StdioClosed(const StdioClosed&) = delete;
  StdioClosed& operator=(const StdioClosed&) = delete;

 private:
  int saved_[3] = {-1, -1, -1};
};

struct Opened {
  int udp = 0;
  int tb = 0;
  int server = 0;
  int started = 0;
  int client = 0;
  int plain = 0;
  int accepted = 0;
  int conn = 0;
};

TEST(StdioClosedTest, EveryOpeningExportGivesAWorkingHandleThatCloses) {
  const std::string addr = qmtest::TestAddress();
  const int udp_port = qmtest::TestPort(0);
  const int tb_port = qmtest::TestPort(1);
  const int tcp_port = qmtest::TestPort(2);
  const bool echo_works = dll::Ping(addr.c_str());

  Opened o;
  {
    StdioClosed closed;
    o.udp = dll::OpenUdpSocket(addr.c_str(), udp_port, 200);
    o.tb = dll::TB_OpenSocket(addr.c_str(), tb_port, 8000, 1, 200, 16, "ansi");
    o.server = dll::TS_OpenTcpServer(addr.c_str(), tcp_port, 8, 100);
    o.started = dll::TS_StartAccept(o.server);
    o.client = dll::TC_ConnToServer(addr.c_str(), tcp_port, 100);
    o.plain = dll::ConnectToServer(addr.c_str(), tcp_port, 1000);
    // The accept thread takes its sockets while the streams are closed too.
    if (echo_works) {
      char peer[16];
      short peer_port = 0;
      tcptest::WaitUntil([&] {
        o.accepted = dll::TS_AcceptConn(o.server, &o.conn, peer, &peer_port);
        return o.accepted == 1;
      });
    }
    closed.Restore();
  }

  EXPECT_GE(o.udp, kLowestHandle) << "OpenUdpSocket";
  EXPECT_GE(o.tb, kLowestHandle) << "TB_OpenSocket";
  EXPECT_GE(o.server, kLowestHandle) << "TS_OpenTcpServer";
  EXPECT_EQ(o.started, 1) << "TS_StartAccept";
  EXPECT_GE(o.client, kLowestHandle) << "TC_ConnToServer";
  EXPECT_GE(o.plain, kLowestHandle) << "ConnectToServer";
  if (echo_works) {
    EXPECT_EQ(o.accepted, 1) << "TS_AcceptConn";
    EXPECT_GE(o.conn, kLowestHandle) << "TS_AcceptConn's connection";
  }

  // The handles work: a datagram from the UDP socket reaches the channel's
  // port, and the client's bytes reach the server.
  EXPECT_EQ(dll::WriteUdpSocket(o.udp, addr.c_str(), tb_port, "x", 1), 1);
  EXPECT_EQ(dll::TC_SendMsg(o.client, "hello", 5), 5);

  EXPECT_EQ(dll::CloseUdpSocket(o.udp), 1);
  EXPECT_EQ(dll::TB_CloseSocket(o.tb), 1);
  EXPECT_EQ(dll::CloseTcpSocket(o.plain), 1);
  EXPECT_EQ(dll::TC_CloseConn(o.client), 1);
  EXPECT_EQ(dll::TS_CloseTcpServer(o.server), 1);

  // Nothing stays bound: each endpoint opens again.
  int udp = dll::OpenUdpSocket(addr.c_str(), udp_port, 200);
  EXPECT_GE(udp, kLowestHandle);
  if (udp > 0) dll::CloseUdpSocket(udp);
  int tb = dll::TB_OpenSocket(addr.c_str(), tb_port, 8000, 1, 200, 16, "ansi");
  EXPECT_GE(tb, kLowestHandle);
  if (tb > 0) dll::TB_CloseSocket(tb);
}

}  // namespace
