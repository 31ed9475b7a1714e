#include "system_reason.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "quelmarn.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace qmcli {
namespace {

#if defined(_WIN32)
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
int LastError() { return WSAGetLastError(); }
void CloseSocket(Socket s) { closesocket(s); }

bool StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// The common socket errors in words, with their numbers.
std::string ErrorText(int error) {
  const char* text = nullptr;
  switch (error) {
    case WSAEADDRINUSE: text = "address already in use"; break;
    case WSAEADDRNOTAVAIL: text = "cannot assign requested address (not an address of this machine)"; break;
    case WSAEACCES: text = "permission denied"; break;
    case WSAECONNREFUSED: text = "connection refused"; break;
    case WSAETIMEDOUT: text = "connection timed out"; break;
    case WSAENETUNREACH: text = "network is unreachable"; break;
    case WSAEHOSTUNREACH: text = "no route to host"; break;
    case WSAHOST_NOT_FOUND: text = "host not found"; break;
    case WSANO_DATA: text = "the name has no address"; break;
    case WSATRY_AGAIN: text = "temporary failure in name resolution"; break;
    default: break;
  }
  std::string out = text ? text : "socket error";
  return out + " (error " + std::to_string(error) + ")";
}
#else
using Socket = int;
const Socket kNoSocket = -1;
int LastError() { return errno; }
void CloseSocket(Socket s) { close(s); }
bool StartSockets() { return true; }
std::string ErrorText(int error) { return std::strerror(error); }
#endif

bool Resolve(const std::string& host, int port, sockaddr_in* out, std::string* why) {
  if (!StartSockets()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || !list) {
#if defined(_WIN32)
    if (why) *why = ErrorText(WSAGetLastError());
#else
    if (why) *why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
#endif
    return false;
  }
  std::memcpy(out, list->ai_addr, sizeof *out);
  out->sin_port = htons(static_cast<unsigned short>(port));
  freeaddrinfo(list);
  return true;
}

std::string Endpoint(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

std::string LookupReason(const std::string& host) {
  sockaddr_in sa{};
  std::string why;
  if (Resolve(host, 0, &sa, &why)) return "";
  return "the system's name lookup of '" + host + "' says: " + why;
}

std::string BindReason(bool tcp, const std::string& host, int port) {
  sockaddr_in sa{};
  if (!Resolve(host, port, &sa, nullptr)) return LookupReason(host);
  Socket s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (s == kNoSocket) return "the system refuses a socket: " + ErrorText(LastError());
  int rc = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int error = LastError();
  CloseSocket(s);
  if (rc == 0) return "";
  return "the system says: " + ErrorText(error) + " (binding " + Endpoint(host, port) + ")";
}

std::string ConnectReason(const std::string& host, int port) {
  sockaddr_in sa{};
  if (!Resolve(host, port, &sa, nullptr)) return LookupReason(host);
  Socket s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) return "the system refuses a socket: " + ErrorText(LastError());
  int error = 0;
#if defined(_WIN32)
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval tv{3, 0};
      int n = select(0, nullptr, &writable, &failed, &tv);
      if (n == 0) {
        error = WSAETIMEDOUT;
      } else {
        int len = sizeof error;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
      }
    }
  }
#else
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      int n = poll(&p, 1, 3000);
      if (n == 0) {
        error = ETIMEDOUT;
      } else {
        socklen_t len = sizeof error;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
      }
    }
  }
#endif
  CloseSocket(s);
  if (error == 0) return "";
  return "the system says: " + ErrorText(error) + " (connecting to " + Endpoint(host, port) + ")";
}

std::string ReadFileReason(const std::string& path) {
  errno = 0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) {
    std::fclose(f);
    return "";
  }
  return "the system says: " + std::string(std::strerror(errno)) + " (" + path + ")";
}

std::string WriteFileReason(const std::string& path) {
  errno = 0;
#if defined(_WIN32)
  int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, 0644);
  int existing = fd < 0 && errno == EEXIST ? _open(path.c_str(), _O_WRONLY | _O_BINARY) : -1;
  int error = errno;
  if (fd >= 0) {
    _close(fd);
    _unlink(path.c_str());
    return "";
  }
  if (existing >= 0) {
    _close(existing);
    return "";
  }
#else
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  int existing = fd < 0 && errno == EEXIST ? open(path.c_str(), O_WRONLY) : -1;
  int error = errno;
  if (fd >= 0) {
    close(fd);
    unlink(path.c_str());
    return "";
  }
  if (existing >= 0) {
    close(existing);
    return "";
  }
#endif
  return "the system says: " + std::string(std::strerror(error)) + " (" + path + ")";
}

PingRights CheckPingRights() {
  PingRights r;
#if defined(_WIN32)
  if (!StartSockets()) return r;
  // The socket the library's Ping opens. Under wine the wine server opens
  // it on Linux, with the server's rights.
  SOCKET s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s != INVALID_SOCKET) {
    closesocket(s);
    return r;
  }
  int error = WSAGetLastError();
  if (error != WSAEACCES) return r;
  // Without the rights for a raw socket Ping asks the system's echo
  // service, which needs none; only where that fails too (under wine
  // without the Linux rights) is loopback silent.
  if (Ping("127.0.0.1")) return r;
  r.missing = true;
  r.explanation =
      "the system refuses this process an ICMP socket (" + ErrorText(error) +
      ") and its echo service sends nothing; under wine these are the Linux rights of the "
      "wine server, which has neither CAP_NET_RAW nor a group inside net.ipv4.ping_group_range";
  r.needs =
      "Ping needs an administrator's rights or the system's echo service (iphlpapi), and under "
      "wine a wine server started with CAP_NET_RAW or in a group inside "
      "net.ipv4.ping_group_range";
#else
  for (int type : {SOCK_RAW, SOCK_DGRAM}) {
    int s = socket(AF_INET, type, IPPROTO_ICMP);
    if (s >= 0) {
      close(s);
      return r;
    }
    if (errno != EPERM && errno != EACCES) return r;  // another kind of trouble
  }
  std::string range = "unknown";
  std::ifstream in("/proc/sys/net/ipv4/ping_group_range");
  long lo = 0, hi = 0;
  if (in >> lo >> hi) range = std::to_string(lo) + " " + std::to_string(hi);
  std::string groups = std::to_string(getgid());
  gid_t list[64];
  int n = getgroups(64, list);
  for (int i = 0; i < n; ++i) {
    if (list[i] != getgid()) groups += "," + std::to_string(list[i]);
  }
  r.missing = true;
  r.explanation = "Linux gives this process no ICMP rights: it lacks CAP_NET_RAW, and its groups (" +
                  groups + ") are outside net.ipv4.ping_group_range (" + range + ")";
  r.needs =
      "Ping needs CAP_NET_RAW (run as root, or 'setcap cap_net_raw+ep' on the program) or a "
      "group inside the range ('sysctl net.ipv4.ping_group_range=\"0 2147483647\"')";
#endif
  return r;
}

}  // namespace qmcli
