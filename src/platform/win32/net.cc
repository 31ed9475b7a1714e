// Windows Sockets 2 behind the seam of platform/net.h.
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstring>

namespace qm::net {
namespace {

// A socket is a kernel handle: on x64 only its low 32 bits are significant,
// and Windows widens a 32-bit handle by sign extension (so -1 stays
// INVALID_SOCKET). On 32-bit Windows both casts keep every bit.
SOCKET S(Handle h) { return static_cast<SOCKET>(static_cast<INT_PTR>(h)); }

Handle H(SOCKET s) { return s == INVALID_SOCKET ? kInvalidHandle : static_cast<Handle>(s); }

sockaddr_in ToSockaddr(const Ipv4& addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, addr.a, 4);
  return sa;
}

void FromSockaddr(const sockaddr_in& sa, Ipv4* addr, std::uint16_t* port) {
  if (addr) std::memcpy(addr->a, &sa.sin_addr, 4);
  if (port) *port = ntohs(sa.sin_port);
}

bool SetIntOption(Handle h, int level, int option, int value) {
  return setsockopt(S(h), level, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

int Wait(Handle h, bool write, std::int64_t timeout_us) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(S(h), &set);
  timeval tv{};
  if (timeout_us > 0) {
    tv.tv_sec = static_cast<long>(timeout_us / 1000000);
    tv.tv_usec = static_cast<long>(timeout_us % 1000000);
  }
  int rc = write ? select(0, nullptr, &set, nullptr, &tv) : select(0, &set, nullptr, nullptr, &tv);
  if (rc == SOCKET_ERROR) return -1;
  return rc > 0 ? 1 : 0;
}

}  // namespace

bool operator==(const Ipv4& x, const Ipv4& y) { return std::memcmp(x.a, y.a, 4) == 0; }

bool Startup(int major, int minor) {
  WSADATA data;
  return WSAStartup(MAKEWORD(major, minor), &data) == 0;
}

void Cleanup() { WSACleanup(); }

int StartCount() { return -1; }

int LastError() { return WSAGetLastError(); }

Lookup LookupAllIpv4(const char* host, std::vector<Ipv4>* all) {
  // gethostbyname keeps its result per thread, so concurrent callers each
  // read their own; the addresses are copied out at once.
  hostent* he = gethostbyname(host);
  if (he == nullptr) return Lookup::kFailed;
  if (he->h_addrtype != AF_INET || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr)
    return Lookup::kNoAddress;
  all->clear();
  for (char** p = he->h_addr_list; *p != nullptr; ++p) {
    Ipv4 a;
    std::memcpy(a.a, *p, 4);
    all->push_back(a);
  }
  return Lookup::kOk;
}

bool HostName(char* name, int size) {
  if (gethostname(name, size) != 0) return false;
  name[size - 1] = '\0';
  return true;
}

Handle OpenUdp() { return H(socket(AF_INET, SOCK_DGRAM, 0)); }
Handle OpenTcp() { return H(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

bool Close(Handle h) { return closesocket(S(h)) == 0; }

bool Bind(Handle h, const Ipv4& addr, std::uint16_t port) {
  sockaddr_in sa = ToSockaddr(addr, port);
  return bind(S(h), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool Listen(Handle h, int backlog) { return listen(S(h), backlog) == 0; }

Handle Accept(Handle h, Ipv4* peer, std::uint16_t* peer_port) {
  sockaddr_in sa{};
  int len = sizeof sa;
  SOCKET s = accept(S(h), reinterpret_cast<sockaddr*>(&sa), &len);
  if (s == INVALID_SOCKET) return kInvalidHandle;
  FromSockaddr(sa, peer, peer_port);
  return H(s);
}

bool Connect(Handle h, const Ipv4& addr, std::uint16_t port) {
  sockaddr_in sa = ToSockaddr(addr, port);
  return connect(S(h), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool LocalAddress(Handle h, Ipv4* addr, std::uint16_t* port) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(S(h), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  FromSockaddr(sa, addr, port);
  return true;
}

int SendTo(Handle h, const void* data, int length, const Ipv4& to, std::uint16_t port) {
  sockaddr_in sa = ToSockaddr(to, port);
  int n = sendto(S(h), static_cast<const char*>(data), length, 0, reinterpret_cast<sockaddr*>(&sa),
                 sizeof sa);
  return n == SOCKET_ERROR ? -1 : n;
}

int Send(Handle h, const void* data, int length, bool urgent) {
  int n = send(S(h), static_cast<const char*>(data), length, urgent ? MSG_OOB : 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int RecvFrom(Handle h, void* buffer, int capacity, Ipv4* from, std::uint16_t* from_port) {
  sockaddr_in sa{};
  int len = sizeof sa;
  int n = recvfrom(S(h), static_cast<char*>(buffer), capacity, 0, reinterpret_cast<sockaddr*>(&sa),
                   &len);
  if (n == SOCKET_ERROR) {
    // Windows fills the buffer with the first part of a longer datagram and
    // reports WSAEMSGSIZE; the seam reports that as a datagram cut short.
    if (WSAGetLastError() != WSAEMSGSIZE) return -1;
    n = capacity;
  }
  FromSockaddr(sa, from, from_port);
  return n;
}

int RecvFromQueued(Handle h, void* buffer, int capacity, Ipv4* from, std::uint16_t* from_port) {
  // Windows has no flag for a receive that does not wait; one look at the
  // socket tells whether a datagram is queued.
  int ready = Wait(h, false, 0);
  if (ready < 0) return -1;
  if (ready == 0) {
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  return RecvFrom(h, buffer, capacity, from, from_port);
}

int Recv(Handle h, void* buffer, int capacity, bool urgent) {
  int n = recv(S(h), static_cast<char*>(buffer), capacity, urgent ? MSG_OOB : 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Windows has no per-call flag for it: a zero wait tells whether ordinary
// data (or the end of the stream) is there, as the receive needs.
int RecvNow(Handle h, void* buffer, int capacity) {
  int ready = Wait(h, false, 0);
  if (ready < 0) return -1;
  if (ready == 0) {
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  return Recv(h, buffer, capacity, false);
}

bool SetSendTimeout(Handle h, int milliseconds) {
  DWORD v = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  return setsockopt(S(h), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&v), sizeof v) ==
         0;
}

bool SetRecvTimeout(Handle h, int milliseconds) {
  DWORD v = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  return setsockopt(S(h), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v), sizeof v) ==
         0;
}

bool SetSendBuffer(Handle h, int bytes) { return SetIntOption(h, SOL_SOCKET, SO_SNDBUF, bytes); }
bool SetRecvBuffer(Handle h, int bytes) { return SetIntOption(h, SOL_SOCKET, SO_RCVBUF, bytes); }
int RecvBufferBytes(Handle h) {
  int value = 0;
  int length = sizeof value;
  return getsockopt(S(h), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &length) == 0
             ? value
             : -1;
}
bool SetReuseAddress(Handle h, bool on) { return SetIntOption(h, SOL_SOCKET, SO_REUSEADDR, on); }
bool SetOobInline(Handle h, bool on) { return SetIntOption(h, SOL_SOCKET, SO_OOBINLINE, on); }

bool SetNonBlocking(Handle h, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(S(h), FIONBIO, &mode) == 0;
}

bool Shutdown(Handle h) { return shutdown(S(h), SD_BOTH) == 0; }

bool KeepAlive(Handle h, int idle_ms, int interval_ms, int count) {
  // Windows 10 (1703) takes the idle time, interval and count in whole
  // seconds as options; older systems (and wine) only the two times, in
  // milliseconds, with their fixed ten probes, whose interval is then
  // shortened so that they end when `count` of ours would. (Wine hands the
  // times to Linux in whole seconds, with Linux's nine probes.)
  constexpr int kTcpKeepIdle = 3;       // TCP_KEEPALIVE
  constexpr int kTcpKeepCount = 16;     // TCP_KEEPCNT
  constexpr int kTcpKeepInterval = 17;  // TCP_KEEPINTVL
  auto seconds = [](int ms) { return ms < 1000 ? 1 : (ms + 999) / 1000; };
  if (!SetIntOption(h, SOL_SOCKET, SO_KEEPALIVE, 1)) return false;
  if (SetIntOption(h, IPPROTO_TCP, kTcpKeepIdle, seconds(idle_ms)) &&
      SetIntOption(h, IPPROTO_TCP, kTcpKeepInterval, seconds(interval_ms)) &&
      SetIntOption(h, IPPROTO_TCP, kTcpKeepCount, count)) {
    return true;
  }
  tcp_keepalive v{};
  v.onoff = 1;
  v.keepalivetime = static_cast<ULONG>(idle_ms);
  v.keepaliveinterval =
      static_cast<ULONG>(interval_ms * count / 10 > 0 ? interval_ms * count / 10 : 1);
  DWORD returned = 0;
  return WSAIoctl(S(h), SIO_KEEPALIVE_VALS, &v, sizeof v, nullptr, 0, &returned, nullptr,
                  nullptr) == 0;
}

bool Broken(Handle h) {
  int error = 0;
  int len = sizeof error;
  if (getsockopt(S(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) {
    return WSAGetLastError() == WSAENOTSOCK;
  }
  return error != 0;
}

int WaitReadable(Handle h, std::int64_t timeout_us) { return Wait(h, false, timeout_us); }

bool DatagramQueued(Handle h) {
  u_long bytes = 0;
  return ioctlsocket(S(h), FIONREAD, &bytes) == 0 && bytes > 0;
}
int WaitWritable(Handle h, std::int64_t timeout_us) { return Wait(h, true, timeout_us); }

int AwaitConnect(Handle h, std::int64_t timeout_us) {
  // A failed connect shows in the exception set, not as writable.
  fd_set write_set, error_set;
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);
  FD_SET(S(h), &write_set);
  FD_SET(S(h), &error_set);
  timeval tv{};
  if (timeout_us > 0) {
    tv.tv_sec = static_cast<long>(timeout_us / 1000000);
    tv.tv_usec = static_cast<long>(timeout_us % 1000000);
  }
  int rc = select(0, nullptr, &write_set, &error_set, &tv);
  if (rc == SOCKET_ERROR) return -1;
  if (rc == 0) return 0;
  if (FD_ISSET(S(h), &error_set)) {
    int err = 0;
    int len = sizeof err;
    getsockopt(S(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    WSASetLastError(err != 0 ? err : WSAECONNREFUSED);
    return -1;
  }
  return 1;
}

int WaitAny(WaitItem* items, int count, std::int64_t timeout_us) {
  fd_set read_set, write_set;
  FD_ZERO(&read_set);
  FD_ZERO(&write_set);
  if (count < 1 || count > 8) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    FD_SET(S(items[i].h), items[i].write ? &write_set : &read_set);
    items[i].ready = false;
  }
  timeval tv{};
  if (timeout_us > 0) {
    tv.tv_sec = static_cast<long>(timeout_us / 1000000);
    tv.tv_usec = static_cast<long>(timeout_us % 1000000);
  }
  int rc = select(0, &read_set, &write_set, nullptr, &tv);
  if (rc == SOCKET_ERROR) return -1;
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    items[i].ready = FD_ISSET(S(items[i].h), items[i].write ? &write_set : &read_set) != 0;
    if (items[i].ready) ++ready;
  }
  return ready;
}

// Windows binds such a port without help; its SO_REUSEADDR would also take
// ports that other sockets hold.
bool AllowRebindInTimeWait(Handle) { return true; }

// Windows cannot wait for a socket and an event in one select: the waker is
// a datagram socket of its own on loopback, woken by a datagram to itself.
Waker::Waker() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  u_long on = 1;
  int len = sizeof sa;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ioctlsocket(s, FIONBIO, &on) != 0) {
    closesocket(s);
    return;
  }
  handle_ = H(s);
}

Waker::~Waker() {
  if (handle_ != kInvalidHandle) closesocket(S(handle_));
}

void Waker::Wake() {
  if (handle_ == kInvalidHandle) return;
  char one = 1;
  send(S(handle_), &one, 1, 0);
}

void Waker::Clear() {
  if (handle_ == kInvalidHandle) return;
  char buf[16];
  while (recv(S(handle_), buf, sizeof buf, 0) >= 0) {
  }
}

int WaitReadableOrWoken(Handle h, Waker& waker, std::int64_t timeout_us) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(S(h), &set);
  if (waker.Valid()) FD_SET(S(waker.handle()), &set);
  timeval tv{};
  timeval* limit = nullptr;
  if (timeout_us >= 0) {
    tv.tv_sec = static_cast<long>(timeout_us / 1000000);
    tv.tv_usec = static_cast<long>(timeout_us % 1000000);
    limit = &tv;
  }
  int rc = select(0, &set, nullptr, nullptr, limit);
  if (rc == SOCKET_ERROR) return -1;
  if (rc == 0) return 0;
  if (waker.Valid() && FD_ISSET(S(waker.handle()), &set)) return 2;
  return 1;
}

// Not offered here: Windows Sockets has no readiness for "urgent data not
// yet passed" that clears as the reader passes it, so the library takes no
// urgent data off its streams ahead of the host on this system (under wine,
// whose streams are Linux's, the receiving system's limit holds as it is).

UrgentWatch::UrgentWatch() = default;
UrgentWatch::~UrgentWatch() = default;
bool UrgentWatch::ok() const { return false; }
bool UrgentWatch::Add(Handle, std::uint64_t) { return false; }
void UrgentWatch::Remove(Handle) {}
void UrgentWatch::Interrupt() {}
bool UrgentWatch::Wait(int timeout_ms, std::vector<std::uint64_t>* keys) {
  keys->clear();
  Sleep(static_cast<DWORD>(timeout_ms > 0 ? timeout_ms : 0));
  return false;
}

}  // namespace qm::net
