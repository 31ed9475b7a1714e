// Sockets: the thin seam over Windows Sockets 2 and POSIX sockets.
//
// Handles are the int values that hosts see. Failures report Windows Sockets
// error codes (LastError) on both platforms, because the library hands some
// of them to hosts negated and decides on others (time-out, not a socket,
// connection reset).
//
// Thread-safety: every function may be called from any thread; LastError is
// per thread. The seam assumes valid arguments; families check them first.
#ifndef QM_PLATFORM_NET_H_
#define QM_PLATFORM_NET_H_

#include <cstdint>
#include <vector>

namespace qm::net {

using Handle = int;
// The one "no socket" value, in the seam and in every family. A handle the
// seam gives is always positive: the POSIX seam never hands out fds 0 to 2
// (a host may run with them closed), and a Windows SOCKET is never 0.
constexpr Handle kInvalidHandle = -1;

// Windows Sockets error codes that the library names.
enum WsaError : int {
  kWsaEintr = 10004,
  kWsaEbadf = 10009,
  kWsaEacces = 10013,
  kWsaEfault = 10014,
  kWsaEinval = 10022,
  kWsaEmfile = 10024,
  kWsaEwouldblock = 10035,
  kWsaEinprogress = 10036,
  kWsaEalready = 10037,
  kWsaEnotsock = 10038,
  kWsaEmsgsize = 10040,
  kWsaEprotonosupport = 10043,
  kWsaEopnotsupp = 10045,
  kWsaEafnosupport = 10047,
  kWsaEaddrinuse = 10048,
  kWsaEaddrnotavail = 10049,
  kWsaEnetdown = 10050,
  kWsaEnetunreach = 10051,
  kWsaEconnaborted = 10053,
  kWsaEconnreset = 10054,
  kWsaEnobufs = 10055,
  kWsaEisconn = 10056,
  kWsaEnotconn = 10057,
  kWsaEshutdown = 10058,
  kWsaEtimedout = 10060,
  kWsaEconnrefused = 10061,
  kWsaEhostunreach = 10065,
  kWsaNotinitialised = 10093,
  kWsaSyscallfailure = 10107,
};

// An IPv4 address; octets in network order (a[0] is the first number of
// the dotted text).
struct Ipv4 {
  std::uint8_t a[4] = {0, 0, 0, 0};
};
bool operator==(const Ipv4& x, const Ipv4& y);
inline bool operator!=(const Ipv4& x, const Ipv4& y) { return !(x == y); }

// Starts the socket library at the given version (WSAStartup); each
// successful start is balanced by one Cleanup. POSIX needs no start; it
// only counts, so that tests can check the balance.
bool Startup(int major, int minor);
void Cleanup();
// Starts minus cleanups so far (POSIX only; Windows keeps its own count).
int StartCount();

// Windows Sockets error code of the calling thread's last failed call.
int LastError();

// Name lookup (accepts names and dotted text): every IPv4 address of a
// name, in the order the resolver lists them.
enum class Lookup { kOk, kFailed, kNoAddress };
Lookup LookupAllIpv4(const char* host, std::vector<Ipv4>* all);
// The first of them.
inline Lookup LookupIpv4(const char* host, Ipv4* first) {
  std::vector<Ipv4> all;
  Lookup result = LookupAllIpv4(host, &all);
  if (result == Lookup::kOk) *first = all.front();
  return result;
}

// The local host's name (gethostname) into `name` of `size` bytes; false
// when it cannot be read (on Windows also before the socket library is
// started).
bool HostName(char* name, int size);

// Socket creation; kInvalidHandle on failure.
Handle OpenUdp();
Handle OpenTcp();

// Closes the socket; false when the system refused.
bool Close(Handle h);

bool Bind(Handle h, const Ipv4& addr, std::uint16_t port);
bool Listen(Handle h, int backlog);
// The accepted socket, with the peer's address and port; kInvalidHandle on
// failure.
Handle Accept(Handle h, Ipv4* peer, std::uint16_t* peer_port);
bool Connect(Handle h, const Ipv4& addr, std::uint16_t port);
// The local address and port a socket is bound to.
bool LocalAddress(Handle h, Ipv4* addr, std::uint16_t* port);

// Bytes sent, or -1. Never raises a signal for a broken connection.
int SendTo(Handle h, const void* data, int length, const Ipv4& to, std::uint16_t port);
int Send(Handle h, const void* data, int length, bool urgent = false);
// Bytes received, or -1. A datagram longer than capacity is cut to
// capacity and reported as received. A timed-out blocking receive fails
// with kWsaEtimedout.
int RecvFrom(Handle h, void* buffer, int capacity, Ipv4* from, std::uint16_t* from_port);
// The same without waiting: a datagram already queued, or -1 with
// kWsaEwouldblock when none is.
int RecvFromQueued(Handle h, void* buffer, int capacity, Ipv4* from, std::uint16_t* from_port);
int Recv(Handle h, void* buffer, int capacity, bool urgent = false);
// Ordinary data that has already arrived, without waiting for more, on a
// blocking socket too: bytes received, or -1 with kWsaEwouldblock when
// there are none (0 at the end of the stream).
int RecvNow(Handle h, void* buffer, int capacity);

// Socket options; false when the system refused.
bool SetSendTimeout(Handle h, int milliseconds);
bool SetRecvTimeout(Handle h, int milliseconds);
bool SetSendBuffer(Handle h, int bytes);
bool SetRecvBuffer(Handle h, int bytes);
// The receive buffer the system gives the socket, in bytes as it counts
// them; -1 when it cannot be read.
int RecvBufferBytes(Handle h);
bool SetNonBlocking(Handle h, bool on);
bool SetReuseAddress(Handle h, bool on);
// Urgent data delivered in the stream (SO_OOBINLINE).
bool SetOobInline(Handle h, bool on);
// Stops further sends and receives (wakes threads blocked on the socket).
bool Shutdown(Handle h);

// Has the system itself watch a TCP connection: after idle_ms without
// anything heard from the peer it sends keep-alive probes, every
// interval_ms, and gives the connection up when `count` go unanswered, or
// when what it sent stays unacknowledged for idle_ms + count * interval_ms.
// Linux counts the idle time and the interval in whole seconds (at least 1).
bool KeepAlive(Handle h, int idle_ms, int interval_ms, int count);
// Whether the system has given the connection up (a keep-alive or a send
// that went unanswered, a reset); does not take the error away from the
// socket's next call where the system allows (Linux).
bool Broken(Handle h);

// Waits until the socket is readable: 1 readable, 0 time-out, -1 failure
// (LastError tells why, e.g. kWsaEnotsock).
int WaitReadable(Handle h, std::int64_t timeout_us);
// Whether a datagram (of at least one byte) is queued at h, without
// waiting and at the cost of one cheap call: it is asked once a datagram.
// (On Windows a select of no time-out goes through wine's server, which
// a loaded machine schedules late.)
bool DatagramQueued(Handle h);
// Same for writable (a connect in progress completes as writable).
int WaitWritable(Handle h, std::int64_t timeout_us);
// Waits for a connect that a non-blocking socket began: 1 connected, 0
// still under way at the time-out, -1 failed (LastError tells why).
int AwaitConnect(Handle h, std::int64_t timeout_us);

// Ends a wait of WaitReadableOrWoken from another thread. A wake that finds
// no waiter stays until Clear, so that the next wait returns at once.
// Thread-safe: Wake from any thread; Clear and waits from one.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // False when the system gave no means to wake (then waits are not
  // woken and end at their time-out only).
  bool Valid() const { return handle_ != kInvalidHandle; }
  void Wake();
  void Clear();
  Handle handle() const { return handle_; }

 private:
  Handle handle_ = kInvalidHandle;  // an eventfd (Linux), a loopback UDP socket (Windows)
};

// Waits until h is readable or the waker is woken: 1 readable, 2 woken
// (also when both are), 0 time-out, -1 failure. A negative time-out waits
// without limit.
int WaitReadableOrWoken(Handle h, Waker& waker, std::int64_t timeout_us);

// Streams watched for the arrival of urgent data, each under a key of the
// caller's: the system keeps one urgent mark per stream, so a reader that
// wants every urgent byte out of the data must take what the stream holds
// as each one arrives (tcp/stream.h). Where the system offers no such watch
// (Windows here), ok() is false and nothing is ever reported.
// Thread-safe.
class UrgentWatch {
 public:
  UrgentWatch();
  ~UrgentWatch();
  UrgentWatch(const UrgentWatch&) = delete;
  UrgentWatch& operator=(const UrgentWatch&) = delete;

  bool ok() const;
  bool Add(Handle h, std::uint64_t key);
  // REQUIRES: h is still open (closing it would end the watch anyway).
  void Remove(Handle h);
  // The keys of streams on which urgent data arrived since they were last
  // reported, waiting up to timeout_ms for one, or until Interrupt; false
  // on failure. Keys are never 0.
  bool Wait(int timeout_ms, std::vector<std::uint64_t>* keys);
  // Ends the Wait under way (or the next) early.
  void Interrupt();

 private:
  int fd_ = -1;
  int interrupt_fd_ = -1;
};

// One socket of a WaitAny: what it waits for, and whether it came.
struct WaitItem {
  Handle h = kInvalidHandle;
  bool write = false;  // writable rather than readable
  bool ready = false;  // set by WaitAny
};
// Waits until at least one of the sockets is ready, each judged as
// WaitReadable or WaitWritable judge it: the number ready, 0 at the
// time-out, -1 on failure.
int WaitAny(WaitItem* items, int count, std::int64_t timeout_us);

// Lets a socket that is about to listen bind a port whose earlier
// connections still wait out TIME_WAIT, as Windows allows by default (POSIX
// needs SO_REUSEADDR for it); a port that another socket holds stays
// refused on both.
bool AllowRebindInTimeWait(Handle h);

}  // namespace qm::net

#endif  // QM_PLATFORM_NET_H_
