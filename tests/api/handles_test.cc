// Handles are ints on every system, also where the system's socket and port
// handles are pointer-sized (x64): the int the library returns is the
// system's handle, and a system handle that a host narrows to int and
// passes in reaches the same object.
#include <gtest/gtest.h>

#if defined(_WIN32)

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support/api.h"
#include "support/testenv.h"

namespace {

// The system's handle of an int of the library, widened as Windows widens
// a 32-bit handle.
SOCKET AsSocket(int handle) { return static_cast<SOCKET>(static_cast<INT_PTR>(handle)); }

int SocketType(SOCKET s) {
  int type = 0;
  int length = sizeof type;
  if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0) return -1;
  return type;
}

int LocalPort(SOCKET s) {
  sockaddr_in sa{};
  int length = sizeof sa;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return -1;
  return ntohs(sa.sin_port);
}

class Handles : public testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override {
    for (SOCKET s : held_) closesocket(s);
    WSACleanup();
  }
  std::vector<SOCKET> held_;
};

TEST_F(Handles, TheLibrarysSocketIntsAreTheSystemsSockets) {
  const std::string host = qmtest::TestAddress();
  const int udp_port = qmtest::TestPort(0);
  const int tcp_port = qmtest::TestPort(1);
  // Many sockets open at once, so that the handles are not all small.
  for (int i = 0; i < 200; ++i) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    held_.push_back(s);
  }
  int udp = dll::OpenUdpSocket(host.c_str(), udp_port, 100);
  ASSERT_GT(udp, 0);
  EXPECT_EQ(SocketType(AsSocket(udp)), SOCK_DGRAM);
  EXPECT_EQ(LocalPort(AsSocket(udp)), udp_port);

  int server = dll::TS_OpenTcpServer(host.c_str(), tcp_port, 1, 0);
  ASSERT_GT(server, 0);
  EXPECT_EQ(SocketType(AsSocket(server)), SOCK_STREAM);
  EXPECT_EQ(LocalPort(AsSocket(server)), tcp_port);

  int client = dll::ConnectToServer(host.c_str(), tcp_port, 2000);
  ASSERT_GT(client, 0);
  EXPECT_EQ(SocketType(AsSocket(client)), SOCK_STREAM);
  sockaddr_in peer{};
  int length = sizeof peer;
  ASSERT_EQ(getpeername(AsSocket(client), reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(ntohs(peer.sin_port), tcp_port);

  EXPECT_EQ(dll::CloseTcpSocket(client), 1);
  EXPECT_EQ(dll::TS_CloseTcpServer(server), 1);
  EXPECT_EQ(dll::CloseUdpSocket(udp), 1);
  // Closed through the library: the system no longer knows them.
  EXPECT_EQ(SocketType(AsSocket(udp)), -1);
}

TEST_F(Handles, ASystemSocketNarrowedToIntIsTheSameSocketInTheLibrary) {
  const std::string host = qmtest::TestAddress();
  const int port = qmtest::TestPort(2);
  // The handles a host gets: each keeps all of its value in 32 bits.
  for (int i = 0; i < 200; ++i) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    held_.push_back(s);
    ASSERT_EQ(AsSocket(static_cast<int>(s)), s) << "handle " << static_cast<unsigned long long>(s);
  }
  SOCKET sender = held_.back();
  int reader = dll::OpenUdpSocket(host.c_str(), port, 2000);
  ASSERT_GT(reader, 0);
  // WriteUdpSocket takes any socket: give it the host's own, narrowed.
  EXPECT_EQ(dll::WriteUdpSocket(static_cast<int>(sender), host.c_str(), port, "narrowed", 8), 8);
  char from[16] = {};
  short from_port = 0;
  char data[64] = {};
  EXPECT_EQ(dll::ReadUdpSocket(reader, from, &from_port, data), 8);
  EXPECT_STREQ(data, "narrowed");
  EXPECT_EQ(static_cast<unsigned short>(from_port), LocalPort(sender));
  EXPECT_EQ(dll::CloseUdpSocket(reader), 1);
}

TEST(PortHandles, AFileHandleNarrowedToIntReachesTheSameFile) {
  // The port functions hand their handle to the system's file calls: a
  // handle of a plain file, narrowed to int as a host stores it, must reach
  // that file, and CloseComm must close that very handle.
  const std::string path = qmtest::TempDir() + "\\port.bin";
  std::vector<HANDLE> others;
  for (int i = 0; i < 100; ++i) {
    others.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    ASSERT_NE(others.back(), nullptr);
  }
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  int handle = static_cast<int>(reinterpret_cast<INT_PTR>(file));
  ASSERT_EQ(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(handle)), file);
  EXPECT_EQ(dll::WriteComm(handle, "x64 port", 8), 8);
  EXPECT_EQ(dll::CloseComm(handle), 1);
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(file, &flags)) << "CloseComm left the handle open";
  for (HANDLE h : others) CloseHandle(h);
  EXPECT_EQ(qmtest::ReadFile(path), "x64 port");
}

}  // namespace

#endif  // _WIN32
