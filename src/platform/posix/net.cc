// POSIX sockets behind the seam of platform/net.h.
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/posix/errors.h"
#include "platform/posix/fd.h"

namespace qm::net {
namespace {

// Provides IPv4 sockets on Linux with Windows Sockets error codes: a failing socket operation maps
// errno to such a code, stores it, and returns false, -1 or kInvalidHandle, after which LastError
// reads it back. Check serves the system calls that return 0 on success, and FailIo the transfers
// that can run into a time-out. Waits on sockets go through ppoll or poll, where a Waker can end
// one early, while UrgentWatch keeps an epoll set for the urgent data of many streams. Startup and
// Cleanup only move the shared count g_starts; no socket call here depends on it.
std::atomic<int> g_starts{0};

// The address bytes are already in network order and are copied as they stand; only the port is
// swapped from host order.
sockaddr_in ToSockaddr(const Ipv4& addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, addr.a, 4);
  return sa;
}

// Either output may be null when the caller does not want that half.
void FromSockaddr(const sockaddr_in& sa, Ipv4* addr, std::uint16_t* port) {
  if (addr) std::memcpy(addr->a, &sa.sin_addr, 4);
  if (port) *port = ntohs(sa.sin_port);
}

// Fails the call with the socket error for errno; EAGAIN on a blocking
// socket is the end of its time-out, as Windows reports it.
int FailIo(Handle h) {
  // Saved first, because the fcntl below may overwrite errno.
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) {
    int flags = fcntl(h, F_GETFL);
    // The same errno has two meanings: on a blocking socket the SO_RCVTIMEO or SO_SNDTIMEO limit
    // ran out, on a non-blocking one there was simply nothing to do yet. If the flags cannot be
    // read, the answer is kWsaEwouldblock.
    SetLastSocketError(flags >= 0 && !(flags & O_NONBLOCK) ? kWsaEtimedout : kWsaEwouldblock);
  } else {
    SetLastSocketErrorFromErrno(e);
  }
  return -1;
}

// Must run straight after the system call whose result it takes, while errno still belongs to that
// call.
bool Check(int rc) {
  if (rc == 0) return true;
  SetLastSocketErrorFromErrno(errno);
  return false;
}

bool SetTimeout(Handle h, int option, int milliseconds) {
  // A zero timeval means no limit to the system, so zero or negative milliseconds turn the
  // time-out off.
  timeval tv{};
  if (milliseconds > 0) {
    // Split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
  }
  return Check(setsockopt(h, SOL_SOCKET, option, &tv, sizeof tv));
}

bool SetIntOption(Handle h, int level, int option, int value) {
  return Check(setsockopt(h, level, option, &value, sizeof value));
}

// The system lets a timed wait of a thread end up to its timer slack late
// (50 us by default), which would more than double a wait of a few tens of
// microseconds: the calling thread's slack is the least for the length of
// a wait, and then as it was.
class SharpTimer {
 public:
  // old_ is -1 when the timer is off or the query fails. The test for more than 1 then skips both
  // the change here and the restoring in the destructor, as it does when the slack is already
  // minimal. The value set is 1 because 0 would ask for the thread's default slack.
  explicit SharpTimer(bool on) : old_(on ? prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) : -1) {
    if (old_ > 1) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  }
  ~SharpTimer() {
    if (old_ > 1) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(old_), 0, 0, 0);
  }
  // A copy would restore the slack a second time, perhaps in the middle of another wait.
  SharpTimer(const SharpTimer&) = delete;
  SharpTimer& operator=(const SharpTimer&) = delete;

 private:
  int old_;
};

int Wait(Handle h, short events, std::int64_t timeout_us) {
  pollfd p{};
  p.fd = h;
  p.events = events;
  // ppoll takes the wait to the nanosecond: a host that asks for 100 us
  // gets 100 us, not a millisecond tick. An interrupted wait goes on for
  // what is left of it.
  SharpTimer sharp(timeout_us > 0);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const std::int64_t wait_us = timeout_us > 0 ? timeout_us : 0;
  std::int64_t end_ns =
      static_cast<std::int64_t>(deadline.tv_sec) * 1000000000 + deadline.tv_nsec + wait_us * 1000;
  std::int64_t left_ns = wait_us * 1000;
  for (;;) {
    timespec left{};
    left.tv_sec = static_cast<time_t>(left_ns / 1000000000);
    left.tv_nsec = static_cast<long>(left_ns % 1000000000);
    int rc = ppoll(&p, 1, &left, nullptr);
    if (rc < 0 && errno == EINTR) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      left_ns = end_ns - (static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
      if (left_ns < 0) left_ns = 0;
      continue;
    }
    if (rc < 0) {
      SetLastSocketErrorFromErrno(errno);
      return -1;
    }
    if (rc == 0) return 0;
    if (p.revents & POLLNVAL) {
      SetLastSocketError(kWsaEnotsock);
      return -1;
    }
    return 1;
  }
}

Handle OpenSocket(int type, int protocol) {
  int fd = posix::AboveStdio(socket(AF_INET, type | SOCK_CLOEXEC, protocol));
  if (fd < 0) {
    SetLastSocketErrorFromErrno(errno);
    return kInvalidHandle;
  }
  return fd;
}

}  // namespace

bool operator==(const Ipv4& x, const Ipv4& y) { return std::memcmp(x.a, y.a, 4) == 0; }

// The system needs no start-up for sockets, so both arguments are ignored and the call always
// succeeds.
bool Startup(int, int) {
  g_starts.fetch_add(1);
  return true;
}

void Cleanup() { g_starts.fetch_sub(1); }

int StartCount() { return g_starts.load(); }

int LastError() { return LastSocketError(); }

// gethostbyname_r lists a name's addresses as the resolver found them (the
// hosts file's order, the DNS answer's order), as Windows' gethostbyname
// does; getaddrinfo would sort them by its own rules of destination
// address selection.
Lookup LookupAllIpv4(const char* host, std::vector<Ipv4>* all) {
  // Holds the strings and addresses that entry points to, so it must outlive every use of result.
  std::vector<char> work(1024);
  hostent entry{};
  hostent* result = nullptr;
  int error = 0;
  for (;;) {
    int rc = gethostbyname2_r(host, AF_INET, &entry, work.data(), work.size(), &result, &error);
    // ERANGE means the buffer was too small. It doubles from 1024 bytes up to 1 MiB; if even that
    // is too small, the lookup ends as kFailed or, by the resolver's error value, kNoAddress.
    if (rc == ERANGE && work.size() < (1u << 20)) {
      work.resize(work.size() * 2);
      continue;
    }
    // A name that is not found can come with rc 0 and a null result, so both are tested. NO_DATA
    // means the name exists but has no IPv4 address.
    if (rc != 0 || result == nullptr) {
      return error == NO_DATA ? Lookup::kNoAddress : Lookup::kFailed;
    }
    break;
  }
  // The loop below copies exactly four bytes per address, so the length must be checked first.
  if (result->h_addrtype != AF_INET || result->h_length != 4 || result->h_addr_list == nullptr ||
      result->h_addr_list[0] == nullptr) {
    return Lookup::kNoAddress;
  }
  // Cleared only now: on any other result the caller's list is left as it was.
  all->clear();
  for (char** p = result->h_addr_list; *p != nullptr; ++p) {
    Ipv4 a;
    std::memcpy(a.a, *p, 4);
    all->push_back(a);
  }
  return Lookup::kOk;
}

bool HostName(char* name, int size) {
  if (gethostname(name, static_cast<size_t>(size)) != 0) {
    SetLastSocketErrorFromErrno(errno);
    return false;
  }
  // A name that does not fit may be cut without a terminator, so one is forced; size must be at
  // least 1.
  name[size - 1] = '\0';
  return true;
}

Handle OpenUdp() { return OpenSocket(SOCK_DGRAM, 0); }
Handle OpenTcp() { return OpenSocket(SOCK_STREAM, 0); }

bool Close(Handle h) { return Check(close(h)); }

bool Bind(Handle h, const Ipv4& addr, std::uint16_t port) {
  sockaddr_in sa = ToSockaddr(addr, port);
  return Check(bind(h, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

bool Listen(Handle h, int backlog) { return Check(listen(h, backlog)); }

Handle Accept(Handle h, Ipv4* peer, std::uint16_t* peer_port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd;
  do {
    fd = accept4(h, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  fd = posix::AboveStdio(fd);
  if (fd < 0) {
    FailIo(h);
    return kInvalidHandle;
  }
  FromSockaddr(sa, peer, peer_port);
  return fd;
}

bool Connect(Handle h, const Ipv4& addr, std::uint16_t port) {
  sockaddr_in sa = ToSockaddr(addr, port);
  int rc;
  do {
    rc = connect(h, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return true;
  SetLastSocketErrorFromErrno(errno);
  return false;
}

bool LocalAddress(Handle h, Ipv4* addr, std::uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (!Check(getsockname(h, reinterpret_cast<sockaddr*>(&sa), &len))) return false;
  FromSockaddr(sa, addr, port);
  return true;
}

int SendTo(Handle h, const void* data, int length, const Ipv4& to, std::uint16_t port) {
  sockaddr_in sa = ToSockaddr(to, port);
  ssize_t n;
  do {
    n = sendto(h, data, static_cast<size_t>(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
               sizeof sa);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? FailIo(h) : static_cast<int>(n);
}

int Send(Handle h, const void* data, int length, bool urgent) {
  ssize_t n;
  do {
    // May send fewer bytes than asked; the caller must go on from the returned count. With urgent
    // set, TCP marks the last byte sent as the urgent one.
    n = send(h, data, static_cast<size_t>(length), MSG_NOSIGNAL | (urgent ? MSG_OOB : 0));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? FailIo(h) : static_cast<int>(n);
}

int RecvFrom(Handle h, void* buffer, int capacity, Ipv4* from, std::uint16_t* from_port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n;
  do {
    n = recvfrom(h, buffer, static_cast<size_t>(capacity), 0, reinterpret_cast<sockaddr*>(&sa),
                 &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailIo(h);
  FromSockaddr(sa, from, from_port);
  return static_cast<int>(n);
}

int RecvFromQueued(Handle h, void* buffer, int capacity, Ipv4* from, std::uint16_t* from_port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n;
  do {
    // MSG_DONTWAIT makes this one call non-blocking whatever the socket's mode. FailIo is avoided
    // below for that reason: on a blocking socket it would report an empty queue as a time-out.
    n = recvfrom(h, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&sa), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastSocketErrorFromErrno(errno);  // nothing queued: kWsaEwouldblock
    return -1;
  }
  FromSockaddr(sa, from, from_port);
  return static_cast<int>(n);
}

int Recv(Handle h, void* buffer, int capacity, bool urgent) {
  ssize_t n;
  do {
    // On a stream, 0 means the peer has closed its side, not that nothing has arrived.
    n = recv(h, buffer, static_cast<size_t>(capacity), urgent ? MSG_OOB : 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? FailIo(h) : static_cast<int>(n);
}

int RecvNow(Handle h, void* buffer, int capacity) {
  ssize_t n;
  do {
    n = recv(h, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<int>(n);
  SetLastSocketErrorFromErrno(errno);  // nothing there: kWsaEwouldblock
  return -1;
}

bool SetSendTimeout(Handle h, int milliseconds) { return SetTimeout(h, SO_SNDTIMEO, milliseconds); }
bool SetRecvTimeout(Handle h, int milliseconds) { return SetTimeout(h, SO_RCVTIMEO, milliseconds); }
bool SetSendBuffer(Handle h, int bytes) { return SetIntOption(h, SOL_SOCKET, SO_SNDBUF, bytes); }
bool SetRecvBuffer(Handle h, int bytes) { return SetIntOption(h, SOL_SOCKET, SO_RCVBUF, bytes); }
int RecvBufferBytes(Handle h) {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(h, SOL_SOCKET, SO_RCVBUF, &value, &length) == 0 ? value : -1;
}
bool SetReuseAddress(Handle h, bool on) { return SetIntOption(h, SOL_SOCKET, SO_REUSEADDR, on); }
bool SetOobInline(Handle h, bool on) { return SetIntOption(h, SOL_SOCKET, SO_OOBINLINE, on); }

bool SetNonBlocking(Handle h, bool on) {
  int flags = fcntl(h, F_GETFL);
  if (flags < 0) {
    SetLastSocketErrorFromErrno(errno);
    return false;
  }
  // Changes one bit of the flags just read, so the other status flags survive.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // Check takes only 0 as success, hence the mapping of the result.
  return Check(fcntl(h, F_SETFL, flags) < 0 ? -1 : 0);
}

bool Shutdown(Handle h) { return Check(shutdown(h, SHUT_RDWR)); }

bool KeepAlive(Handle h, int idle_ms, int interval_ms, int count) {
  auto seconds = [](int ms) { return ms < 1000 ? 1 : (ms + 999) / 1000; };
  // Also bounds data that the peer never acknowledges, which keep-alive
  // alone would leave to the retransmissions' minutes.
  const int user_timeout_ms = seconds(idle_ms) * 1000 + count * seconds(interval_ms) * 1000;
  return SetIntOption(h, SOL_SOCKET, SO_KEEPALIVE, 1) &&
         SetIntOption(h, IPPROTO_TCP, TCP_KEEPIDLE, seconds(idle_ms)) &&
         SetIntOption(h, IPPROTO_TCP, TCP_KEEPINTVL, seconds(interval_ms)) &&
         SetIntOption(h, IPPROTO_TCP, TCP_KEEPCNT, count) &&
         SetIntOption(h, IPPROTO_TCP, TCP_USER_TIMEOUT, user_timeout_ms);
}

bool Broken(Handle h) {
  pollfd p{};
  p.fd = h;
  p.events = 0;  // errors and hang-ups are reported whatever is asked
  if (poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Readable as Windows' select reports it: urgent data that is not inline
// (POLLPRI) does not count, so that a receive after the wait finds ordinary
// data or the end of the stream.
int WaitReadable(Handle h, std::int64_t timeout_us) { return Wait(h, POLLIN, timeout_us); }

bool DatagramQueued(Handle h) {
  pollfd p{};
  p.fd = h;
  p.events = POLLIN;
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}
int WaitWritable(Handle h, std::int64_t timeout_us) { return Wait(h, POLLOUT, timeout_us); }

int AwaitConnect(Handle h, std::int64_t timeout_us) {
  int rc = Wait(h, POLLOUT, timeout_us);
  if (rc <= 0) return rc;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(h, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err == 0) return 1;
  SetLastSocketErrorFromErrno(err);
  return -1;
}

int WaitAny(WaitItem* items, int count, std::int64_t timeout_us) {
  pollfd p[8];
  // The bound is the size of p; it is tested before anything is written there.
  if (count < 1 || count > 8) {
    SetLastSocketError(kWsaEinval);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    p[i] = pollfd{};
    p[i].fd = items[i].h;
    p[i].events = items[i].write ? POLLOUT : POLLIN;
    items[i].ready = false;
  }
  // poll counts in milliseconds, so the time is rounded up: 100 us becomes 1 ms, not a busy zero.
  int ms = timeout_us <= 0 ? 0 : static_cast<int>((timeout_us + 999) / 1000);
  int rc;
  do {
    rc = poll(p, static_cast<nfds_t>(count), ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    SetLastSocketErrorFromErrno(errno);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    // Items before this one may already be marked ready when the call fails here, so the marks
    // count only after a positive result.
    if (p[i].revents & POLLNVAL) {
      SetLastSocketError(kWsaEnotsock);
      return -1;
    }
    // Errors and hang-ups count as ready too, even though they were not asked for.
    items[i].ready = p[i].revents != 0;
  }
  return rc;
}

bool AllowRebindInTimeWait(Handle h) { return SetReuseAddress(h, true); }

Waker::Waker() {
  int fd = posix::AboveStdio(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  handle_ = fd < 0 ? kInvalidHandle : fd;
}

Waker::~Waker() {
  if (handle_ != kInvalidHandle) close(handle_);
}

void Waker::Wake() {
  // If the eventfd could not be made, Wake and Clear do nothing and the wait runs without a waker.
  if (handle_ == kInvalidHandle) return;
  std::uint64_t one = 1;
  ssize_t n;
  do {
    // An eventfd takes exactly eight bytes and adds them to its counter, so a wake sent before the
    // wait begins is kept.
    n = write(handle_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void Waker::Clear() {
  if (handle_ == kInvalidHandle) return;
  std::uint64_t count = 0;
  ssize_t n;
  do {
    // One read takes the whole counter back to zero, however many wakes had added up.
    n = read(handle_, &count, sizeof count);
  } while (n < 0 && errno == EINTR);
}

int WaitReadableOrWoken(Handle h, Waker& waker, std::int64_t timeout_us) {
  pollfd p[2] = {};
  p[0].fd = h;
  p[0].events = POLLIN;
  p[1].fd = waker.handle();  // a negative fd is skipped by poll
  p[1].events = POLLIN;
  int ms = timeout_us < 0 ? -1 : static_cast<int>((timeout_us + 999) / 1000);
  for (;;) {
    int rc = poll(p, 2, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      SetLastSocketErrorFromErrno(errno);
      return -1;
    }
    if (rc == 0) return 0;
    // The waker is looked at first, so 2 wins when both are ready. The signal is not consumed
    // here: until Clear is called, further waits return 2 at once.
    if (p[1].revents & POLLIN) return 2;
    if (p[0].revents & POLLNVAL) {
      SetLastSocketError(kWsaEnotsock);
      return -1;
    }
    return 1;
  }
}

// Edge-triggered: a stream is reported once for each arrival while its
// urgent byte waits unpassed, not again and again until it is passed.
UrgentWatch::UrgentWatch()
    : fd_(epoll_create1(EPOLL_CLOEXEC)), interrupt_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = 0;  // the interrupt's key
  // The set is kept only if the interrupt is in it, since otherwise an endless Wait could not be
  // ended. On failure ok() is false, and the destructor closes interrupt_fd_ if it was opened.
  if (fd_ >= 0 && (interrupt_fd_ < 0 || epoll_ctl(fd_, EPOLL_CTL_ADD, interrupt_fd_, &e) != 0)) {
    close(fd_);
    fd_ = -1;
  }
}

void UrgentWatch::Interrupt() {
  std::uint64_t one = 1;
  if (interrupt_fd_ >= 0 && write(interrupt_fd_, &one, sizeof one) < 0) {
  }  // already set
}

UrgentWatch::~UrgentWatch() {
  if (fd_ >= 0) close(fd_);
  if (interrupt_fd_ >= 0) close(interrupt_fd_);
}

bool UrgentWatch::ok() const { return fd_ >= 0; }

// The key must not be 0, which Wait takes for the interrupt.
bool UrgentWatch::Add(Handle h, std::uint64_t key) {
  epoll_event e{};
  e.events = EPOLLPRI | EPOLLET;
  e.data.u64 = key;
  return fd_ >= 0 && epoll_ctl(fd_, EPOLL_CTL_ADD, h, &e) == 0;
}

void UrgentWatch::Remove(Handle h) {
  if (fd_ >= 0) epoll_ctl(fd_, EPOLL_CTL_DEL, h, nullptr);
}

bool UrgentWatch::Wait(int timeout_ms, std::vector<std::uint64_t>* keys) {
  keys->clear();
  if (fd_ < 0) return false;
  epoll_event events[64];
  int n = epoll_wait(fd_, events, 64, timeout_ms);
  if (n < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == 0) {
      std::uint64_t count = 0;
      if (read(interrupt_fd_, &count, sizeof count) < 0) {
      }  // taken by an earlier wait
    } else {
      keys->push_back(events[i].data.u64);
    }
  }
  return true;
}

}  // namespace qm::net
