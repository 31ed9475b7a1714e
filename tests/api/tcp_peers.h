// Plain TCP peers of the tests' own, over the seam's sockets: a listener
// that the library's clients connect to, and connections to the library's
// servers, with the reads the TCP tests need.
#ifndef QM_TESTS_API_TCP_PEERS_H_
#define QM_TESTS_API_TCP_PEERS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include "platform/clock.h"
#include "platform/net.h"
#include "support/testenv.h"

namespace tcptest {

namespace net = qm::net;

inline net::Ipv4 Addr(const std::string& dotted) {
  net::Ipv4 a;
  unsigned v[4] = {0, 0, 0, 0};
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]);
  for (int i = 0; i < 4; ++i) a.a[i] = static_cast<std::uint8_t>(v[i]);
  return a;
}

// A socket of the test, closed when it goes.
class Sock {
 public:
  Sock() = default;
  explicit Sock(net::Handle h) : h_(h) {}
  Sock(Sock&& o) noexcept : h_(std::exchange(o.h_, net::kInvalidHandle)) {}
  Sock& operator=(Sock&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Sock() { Reset(); }
  void Reset() {
    if (h_ != net::kInvalidHandle) net::Close(h_);
    h_ = net::kInvalidHandle;
  }
  bool ok() const { return h_ != net::kInvalidHandle; }
  net::Handle h() const { return h_; }

 private:
  net::Handle h_ = net::kInvalidHandle;
};

inline Sock Listen(const std::string& addr, int port, int backlog = 8) {
  Sock s(net::OpenTcp());
  if (!s.ok()) return s;
  net::SetReuseAddress(s.h(), true);
  if (!net::Bind(s.h(), Addr(addr), static_cast<std::uint16_t>(port)) ||
      !net::Listen(s.h(), backlog)) {
    return Sock();
  }
  return s;
}

// What urgent data does at the receiver: left out of the stream (the
// default), or kept in it at its place.
enum class Urgent { kOutOfBand, kInline };

inline Sock ConnectTo(const std::string& addr, int port, Urgent urgent = Urgent::kOutOfBand) {
  Sock s(net::OpenTcp());
  if (!s.ok()) return s;
  if (urgent == Urgent::kInline) net::SetOobInline(s.h(), true);
  if (!net::Connect(s.h(), Addr(addr), static_cast<std::uint16_t>(port))) return Sock();
  return s;
}

inline Sock AcceptFrom(const Sock& listener, Urgent urgent = Urgent::kOutOfBand,
                       int timeout_ms = 5000) {
  if (net::WaitReadable(listener.h(), timeout_ms * 1000LL) != 1) return Sock();
  Sock s(net::Accept(listener.h(), nullptr, nullptr));
  if (s.ok() && urgent == Urgent::kInline) net::SetOobInline(s.h(), true);
  return s;
}

inline std::uint16_t LocalPort(const Sock& s) {
  net::Ipv4 a;
  std::uint16_t port = 0;
  net::LocalAddress(s.h(), &a, &port);
  return port;
}

inline std::string LocalAddressText(const Sock& s) {
  net::Ipv4 a;
  std::uint16_t port = 0;
  net::LocalAddress(s.h(), &a, &port);
  return std::to_string(a.a[0]) + "." + std::to_string(a.a[1]) + "." + std::to_string(a.a[2]) +
         "." + std::to_string(a.a[3]);
}

// The stream's bytes until `want` of them arrived, the stream ended, or
// timeout_ms passed.
inline std::string ReadFor(const Sock& s, std::size_t want, int timeout_ms = 5000) {
  std::string got;
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  while (got.size() < want) {
    std::int64_t left = deadline - qmtest::NowMs();
    if (left <= 0 || net::WaitReadable(s.h(), left * 1000) != 1) break;
    char buf[4096];
    int n = net::Recv(s.h(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Whatever arrives within quiet_ms, for checking that nothing (more) does.
inline std::string ReadQuiet(const Sock& s, int quiet_ms = 300) {
  return ReadFor(s, static_cast<std::size_t>(-1), quiet_ms);
}

// The pending urgent byte, or -1 when none arrived within timeout_ms.
inline int ReadUrgentByte(const Sock& s, int timeout_ms = 3000) {
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  do {
    char c;
    if (net::Recv(s.h(), &c, 1, /*urgent=*/true) == 1) return static_cast<unsigned char>(c);
    qm::SleepMs(10);
  } while (qmtest::NowMs() < deadline);
  return -1;
}

// Whether the stream's peer has closed it (a read finds its end) within
// timeout_ms.
inline bool SeesEnd(const Sock& s, int timeout_ms = 5000) {
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  for (;;) {
    std::int64_t left = deadline - qmtest::NowMs();
    if (left <= 0 || net::WaitReadable(s.h(), left * 1000) != 1) return false;
    char buf[256];
    int n = net::Recv(s.h(), buf, sizeof buf);
    if (n <= 0) return true;
  }
}

// The number of threads of this process.
inline int ThreadCount() {
  int n = 0;
#if defined(_WIN32)
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 e;
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snap);
#else
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
#endif
  return n;
}

template <typename Condition>
bool WaitUntil(Condition condition, int timeout_ms = 5000) {
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  for (;;) {
    if (condition()) return true;
    if (qmtest::NowMs() >= deadline) return false;
    qm::SleepMs(10);
  }
}

}  // namespace tcptest

#endif  // QM_TESTS_API_TCP_PEERS_H_
