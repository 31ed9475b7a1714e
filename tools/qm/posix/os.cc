// qm's seam on Linux: POSIX signals, sockets and files.
#include "os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <langinfo.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

namespace qmcli::os {
namespace {

// Set once by PrepareStops and read by Wake, so PrepareStops has to run first, on the thread that
// will wait.
pthread_t g_main_thread;

// PrepareStops blocks this set and WaitForStop waits on it, so both must use the same one. A
// signal that is waited for but not blocked would take its default action and end the process.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // Wake
  return set;
}

// The four address bytes are already in network order and are copied as they stand; only the port
// needs htons.
sockaddr_in ToSockaddr(const Address& addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, addr.a, 4);
  sa.sin_port = htons(static_cast<unsigned short>(port));
  return sa;
}

}  // namespace

void SetBinaryStdio() {}

bool StderrIsTerminal() { return isatty(fileno(stderr)) != 0; }

bool TerminalIsUtf8() {
  // The locale is looked up once, on the first call. Without setlocale the program stays in the
  // "C" locale and nl_langinfo would not tell the user's character set.
  static const bool utf8 = [] {
    setlocale(LC_CTYPE, "");
    std::string codeset = nl_langinfo(CODESET);
    for (char& c : codeset) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A terminal that speaks GB2312 (or GBK, GB18030) takes the library's
    // bytes as they are; any other is given UTF-8.
    return codeset.find("GB") == std::string::npos;
  }();
  return utf8;
}

bool WriteConsoleText(std::FILE*, const std::string&, bool) { return false; }

// Neither argument is used here: a stop is not delivered to a handler but picked up by
// WaitForStop. Threads inherit the mask of the thread that starts them, which is why this must
// come before any other thread.
void PrepareStops(void (*)(StopReason), int) {
  g_main_thread = pthread_self();
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader that went away (qm ... | head) ends the output, not qm.
  signal(SIGPIPE, SIG_IGN);
}

StopReason WaitForStop(std::int64_t ms) {
  sigset_t set = StopSignals();
  int sig;
  if (ms < 0) {
    sig = sigwaitinfo(&set, nullptr);
  } else {
    // 1500 ms becomes 1 s and 500000000 ns; the nanoseconds must stay below one second.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    sig = sigtimedwait(&set, nullptr, &ts);
  }
  if (sig == SIGINT) return StopReason::kInterrupt;
  if (sig == SIGTERM) return StopReason::kTerminate;
  // Wake's SIGUSR1, a timeout and an interrupted wait all end here, so the caller has to check for
  // itself what changed.
  return StopReason::kNone;
}

// The signal is blocked, so one sent before the main thread waits stays pending and ends the next
// wait at once. Several sent before that wait count as one.
void Wake() { pthread_kill(g_main_thread, SIGUSR1); }

// _exit runs no atexit handlers or static destructors and does not flush stdio, so output still
// buffered is lost.
void ExitProcessNow(int status) { _exit(status); }

bool Resolve(const std::string& host, Address* out, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || !list) {
    // EAI_SYSTEM means that the real cause is in errno; other codes have their own text.
    if (why) *why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return false;
  }
  std::memcpy(out->a, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, 4);
  freeaddrinfo(list);
  return true;
}

std::string BindError(bool tcp, const Address& addr, int port, bool* no_socket) {
  sockaddr_in sa = ToSockaddr(addr, port);
  int s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  *no_socket = s < 0;
  if (s < 0) return std::strerror(errno);
  int rc = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Saved before close, which may overwrite errno.
  int error = errno;
  close(s);
  return rc == 0 ? "" : std::strerror(error);
}

std::string ConnectError(const Address& addr, int port, int timeout_ms, bool* no_socket) {
  sockaddr_in sa = ToSockaddr(addr, port);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  *no_socket = s < 0;
  if (s < 0) return std::strerror(errno);
  int error = 0;
  // A blocking connect would wait as long as the system likes; non-blocking, it returns
  // EINPROGRESS and poll applies timeout_ms.
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      int n = poll(&p, 1, timeout_ms);
      if (n == 0) {
        error = ETIMEDOUT;
      } else {
        // A socket becomes ready when the attempt ends, well or badly; SO_ERROR tells which, with
        // 0 for a connection made.
        socklen_t len = sizeof error;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
      }
    }
  }
  close(s);
  return error == 0 ? "" : std::strerror(error);
}

std::string WriteError(const std::string& path) {
  errno = 0;
  // O_EXCL tells a file made here from one that was there: only the former is unlinked. An
  // existing file is opened without O_TRUNC and keeps its content.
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
  return std::strerror(error);
}

PingRights CheckPingRights() {
  PingRights r;
  // Either kind of ICMP socket is enough: raw needs CAP_NET_RAW, datagram a group inside
  // ping_group_range.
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
  // The file holds two numbers; "1 0", a range whose start is above its end, admits no group.
  if (in >> lo >> hi) range = std::to_string(lo) + " " + std::to_string(hi);
  std::string groups = std::to_string(getgid());
  gid_t list[64];
  int n = getgroups(64, list);
  for (int i = 0; i < n; ++i) {
    // The list may repeat the primary group, which is already in the text.
    if (list[i] != getgid()) groups += "," + std::to_string(list[i]);
  }
  r.missing = true;
  r.explanation =
      "Linux gives this process no ICMP rights: it lacks CAP_NET_RAW, and its groups (" + groups +
      ") are outside net.ipv4.ping_group_range (" + range + ")";
  r.needs =
      "Ping needs CAP_NET_RAW (run as root, or 'setcap cap_net_raw+ep' on the program) or a "
      "group inside the range ('sysctl net.ipv4.ping_group_range=\"0 2147483647\"')";
  return r;
}

bool IgnoresEcho() {
  std::ifstream in("/proc/sys/net/ipv4/icmp_echo_ignore_all");
  int v = 0;
  // A file that cannot be read counts as not ignoring.
  return (in >> v) && v != 0;
}

const char* ConnectGiveUp() { return "2 minutes"; }

}  // namespace qmcli::os
