// A serial (or printer) line of the test's own: a pseudo-terminal whose
// device side the library opens by name and whose line side the test
// drives.
//
// Natively the test holds both sides of the pseudo-terminal (openpty) and
// the name is /dev/pts/N. Under wine a helper (tests/tools/pty_bridge.py)
// makes the pseudo-terminal, maps a name of the wine prefix's dosdevices to
// it (\\.\COMnn or \\.\LPTnn) and carries the line side over a loopback TCP
// connection.
#ifndef QM_TESTS_API_PTY_LINE_H_
#define QM_TESTS_API_PTY_LINE_H_

#include <algorithm>
#include <cstdint>
#include <string>

#include "support/testenv.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstdlib>

#include "platform/net.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace qmtest {

enum class LineKind {
  kSerial,    // a terminal named as a serial port
  kParallel,  // a terminal named as a printer port
  kFifo,      // a FIFO named as a printer port: not a device
};

class PtyLine {
 public:
  // `index` keeps two lines of one test apart.
  explicit PtyLine(LineKind kind = LineKind::kSerial, int index = 0) { Start(kind, index); }
  ~PtyLine() { Stop(); }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  bool Ready() const { return !name_.empty(); }
  const std::string& Error() const { return error_; }
  // The name to open.
  const std::string& Name() const { return name_; }

  // Puts bytes on the line, towards the device's input.
  bool Send(const std::string& bytes);
  // Takes up to `want` bytes that the device wrote, waiting at most
  // timeout_ms for them.
  std::string Receive(std::size_t want, int timeout_ms);
  // Waits until at least `count` bytes wait in the device's input queue
  // (sent bytes travel through the system, and under wine through the
  // helper, before a read can see them all at once).
  bool WaitUntilQueued(std::size_t count, int timeout_ms = 10000);
  // Ends the line's far side for good, as an unplugged adapter does: the
  // device side hangs up.
  void HangUp();
#if !defined(_WIN32)
  // The test's own descriptor of the device side (natively).
  int DeviceSide() const { return slave_; }
#endif

 private:
  void Start(LineKind kind, int index);
  void Stop();

  std::string name_;
  std::string error_;
#if defined(_WIN32)
  qm::net::Handle conn_ = qm::net::kInvalidHandle;
  HANDLE helper_ = nullptr;
#else
  int master_ = -1;
  int slave_ = -1;
  std::string fifo_dir_;
#endif
};

// Whether nothing holds the file open any more: natively an exclusive lock
// on it succeeds, under wine an unshared open does.
bool NothingHoldsOpen(const std::string& path);

// The line settings of an open port handle, as the system reports them.
struct LineState {
  bool ok = false;
  unsigned baud = 0;
  int data_bits = 0;
  bool parity = true;
  bool two_stop_bits = true;
  bool raw = false;  // binary: no byte is changed or swallowed on the way
};
LineState LineStateOf(int handle);

// ---- implementation ----

#if defined(_WIN32)

inline std::string BridgeScript() {
  // This header's own path, as the compiler found it, leads to the tools.
  std::string here = __FILE__;
  std::size_t cut = here.find_last_of("/\\");
  cut = here.find_last_of("/\\", cut - 1);
  return here.substr(0, cut) + "/tools/pty_bridge.py";
}

inline void PtyLine::Start(LineKind kind, int index) {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr) {
    error_ = "WINEPREFIX is not set";
    return;
  }
  qm::net::Handle listener = qm::net::OpenTcp();
  qm::net::Ipv4 loopback;
  loopback.a[0] = 127;
  loopback.a[3] = 1;
  int port = TestPort(20 + index);
  if (listener == qm::net::kInvalidHandle || !qm::net::Bind(listener, loopback, port) ||
      !qm::net::Listen(listener, 1)) {
    error_ = "cannot listen on 127.0.0.1:" + std::to_string(port);
    if (listener != qm::net::kInvalidHandle) qm::net::Close(listener);
    return;
  }
  const char* kinds[] = {"com", "lpt", "fifo"};
  std::string cmd = "/usr/bin/python3 \"" + BridgeScript() + "\" --port " + std::to_string(port) +
                    " --dosdevices \"" + std::string(prefix) + "/dosdevices\" --kind " +
                    kinds[static_cast<int>(kind)] + " --start " +
                    std::to_string(TestPort(40 + index));
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    error_ = "cannot start " + cmd;
    qm::net::Close(listener);
    return;
  }
  CloseHandle(pi.hThread);
  helper_ = pi.hProcess;
  if (qm::net::WaitReadable(listener, 30 * 1000000LL) == 1)
    conn_ = qm::net::Accept(listener, nullptr, nullptr);
  qm::net::Close(listener);
  if (conn_ == qm::net::kInvalidHandle) {
    error_ = "the line helper did not connect: " + cmd;
    return;
  }
  std::string line;
  char c = 0;
  while (line.size() < 64 && qm::net::WaitReadable(conn_, 10 * 1000000LL) == 1 &&
         qm::net::Recv(conn_, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  if (c != '\n') {
    error_ = "the line helper gave no name";
    return;
  }
  name_ = line;
}

inline void PtyLine::Stop() {
  // The helper removes its mapping when the connection ends.
  if (conn_ != qm::net::kInvalidHandle) qm::net::Close(conn_);
  if (helper_) CloseHandle(helper_);
}

inline void PtyLine::HangUp() {
  // The helper closes the pseudo-terminal when its connection ends.
  if (conn_ != qm::net::kInvalidHandle) qm::net::Close(conn_);
  conn_ = qm::net::kInvalidHandle;
  if (helper_) {
    WaitForSingleObject(helper_, 10000);
    CloseHandle(helper_);
    helper_ = nullptr;
  }
}

inline bool PtyLine::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    int n = qm::net::Send(conn_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::string PtyLine::Receive(std::size_t want, int timeout_ms) {
  std::string got;
  std::int64_t deadline = NowMs() + timeout_ms;
  char buf[4096];
  while (got.size() < want) {
    std::int64_t left = deadline - NowMs();
    if (left <= 0 || qm::net::WaitReadable(conn_, left * 1000) != 1) break;
    int n = qm::net::Recv(conn_, buf, static_cast<int>(std::min(sizeof buf, want - got.size())));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

inline bool PtyLine::WaitUntilQueued(std::size_t count, int timeout_ms) {
  // A handle of the test's own asks the device; wine lets it open beside
  // the library's.
  HANDLE h = CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::int64_t deadline = NowMs() + timeout_ms;
  bool queued = false;
  for (;;) {
    DWORD errors = 0;
    COMSTAT status{};
    queued = ClearCommError(h, &errors, &status) && status.cbInQue >= count;
    if (queued || NowMs() >= deadline) break;
    Sleep(5);
  }
  CloseHandle(h);
  return queued;
}

inline bool NothingHoldsOpen(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

inline LineState LineStateOf(int handle) {
  LineState s;
  DCB dcb;
  ZeroMemory(&dcb, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
  if (!GetCommState(h, &dcb)) return s;
  s.ok = true;
  s.baud = dcb.BaudRate;
  s.data_bits = dcb.ByteSize;
  s.parity = dcb.Parity != NOPARITY || dcb.fParity;
  s.two_stop_bits = dcb.StopBits != ONESTOPBIT;
  s.raw = dcb.fBinary && !dcb.fOutX && !dcb.fInX;
  return s;
}

#else

inline void PtyLine::Start(LineKind kind, int index) {
  (void)index;
  if (kind == LineKind::kFifo) {
    char dir[] = "/tmp/qm-line-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    fifo_dir_ = dir;
    std::string fifo = fifo_dir_ + "/line.fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0) {
      error_ = "mkfifo failed";
      return;
    }
    name_ = fifo;
    return;
  }
  char name[128];
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    error_ = "openpty failed";
    return;
  }
  // The test keeps the device side open as well, so the line never hangs up
  // between the library's opens and closes.
  termios t;
  tcgetattr(master_, &t);
  cfmakeraw(&t);
  tcsetattr(master_, TCSANOW, &t);
  name_ = name;
}

inline void PtyLine::Stop() {
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  if (!fifo_dir_.empty()) {
    unlink((fifo_dir_ + "/line.fifo").c_str());
    rmdir(fifo_dir_.c_str());
  }
}

inline void PtyLine::HangUp() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

inline bool PtyLine::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::string PtyLine::Receive(std::size_t want, int timeout_ms) {
  std::string got;
  std::int64_t deadline = NowMs() + timeout_ms;
  char buf[4096];
  while (got.size() < want) {
    std::int64_t left = deadline - NowMs();
    pollfd p{master_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
    ssize_t n = read(master_, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

inline bool PtyLine::WaitUntilQueued(std::size_t count, int timeout_ms) {
  std::int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int queued = 0;
    if (ioctl(slave_, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) >= count)
      return true;
    if (NowMs() >= deadline) return false;
    usleep(5000);
  }
}

inline bool NothingHoldsOpen(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

inline LineState LineStateOf(int handle) {
  LineState s;
  termios t;
  if (tcgetattr(handle, &t) != 0) return s;
  struct Rate {
    speed_t code;
    unsigned baud;
  };
  const Rate rates[] = {{B1200, 1200},   {B2400, 2400},     {B4800, 4800},
                        {B9600, 9600},   {B19200, 19200},   {B38400, 38400},
                        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
  for (const Rate& r : rates) {
    if (cfgetospeed(&t) == r.code) s.baud = r.baud;
  }
  s.ok = true;
  s.data_bits = (t.c_cflag & CSIZE) == CS8 ? 8 : (t.c_cflag & CSIZE) == CS7 ? 7 : 0;
  s.parity = (t.c_cflag & PARENB) || (t.c_iflag & INPCK);
  s.two_stop_bits = (t.c_cflag & CSTOPB) != 0;
  s.raw = !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_oflag & OPOST) &&
          !(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP));
  return s;
}

#endif

}  // namespace qmtest

#endif  // QM_TESTS_API_PTY_LINE_H_
