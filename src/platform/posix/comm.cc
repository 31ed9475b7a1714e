// Serial and parallel ports on Linux: open(2), termios2 ioctls and ppoll,
// with the choices described in platform/comm.h.
//
// <asm/termbits.h> gives termios2 (any baud rate); it cannot be mixed with
// glibc's <termios.h>, so every terminal call here is an ioctl.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "platform/comm.h"
#include "platform/posix/fd.h"
#include "platform/posix/line_frame.h"

namespace qm::comm {
namespace {

// Opens ports as exclusively locked, non-blocking descriptors and builds timed reads and writes on
// them. Open hands out handles above 0, SetLine puts a terminal into raw 8-bit mode, and
// SetTimeouts stores limits in a process-wide table guarded by a mutex. Read and Write copy those
// limits once at their start, turn them into deadlines on the monotonic clock, and alternate
// system calls with WaitFor until the work is done or the time is up.
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

// The time-outs of each open handle, as a Windows driver keeps them.
struct TimeoutTable {
  std::mutex mu;
  std::unordered_map<int, Timeouts> by_handle;
};

// Built once on first use, even when several threads arrive together. As it is never freed, a call
// made during static destruction still finds a live mutex.
TimeoutTable& Table() {
  static TimeoutTable* table = new TimeoutTable();  // never destroyed
  return *table;
}

// Returns a copy made under the lock, so a later SetTimeouts does not disturb a transfer under
// way. A handle without an entry gets a default Timeouts.
Timeouts TimeoutsOf(Handle h) {
  TimeoutTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.by_handle.find(h);
  return it == t.by_handle.end() ? Timeouts{} : it->second;
}

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t Ms(std::uint64_t ms) { return static_cast<std::int64_t>(ms) * 1000000; }

bool IsTerminal(Handle h) {
  termios2 t;
  return h > 0 && ioctl(h, TCGETS2, &t) == 0;
}

// Waits until `events` or the deadline. 1 ready, 0 deadline, -1 failure.
int WaitFor(Handle h, short events, std::int64_t deadline) {
  for (;;) {
    pollfd p{};
    p.fd = h;
    p.events = events;
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline != kNoDeadline) {
      // Worked out anew on each pass, so a signal that interrupts ppoll does not restart the full
      // time-out. A deadline already past becomes 0, which makes ppoll check once without
      // sleeping; a negative time would be refused.
      std::int64_t left = std::max<std::int64_t>(deadline - NowNs(), 0);
      ts.tv_sec = static_cast<time_t>(left / 1000000000);
      ts.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &ts;
    }
    int rc = ppoll(&p, 1, timeout, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    // ppoll reports a closed descriptor as an event, not as a failure, so without this test the
    // caller would take it for ready.
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    // Readiness, or an error or hang-up that the next read or write reports.
    return 1;
  }
}

// BOTHER tells the kernel to take the rate from c_ispeed and c_ospeed, which SetLine fills in
// either case. 9600 gives B9600; 250000 is not listed and gives BOTHER.
speed_t StandardSpeed(std::uint32_t baud) {
  struct Rate {
    std::uint32_t baud;
    speed_t code;
  };
  static constexpr Rate kRates[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Rate& r : kRates) {
    if (r.baud == baud) return r.code;
  }
  return BOTHER;
}

}  // namespace

std::string DeviceName(const char* name) { return name; }

Handle Open(const char* name) {
  if (name == nullptr) return kNoHandle;
  int fd = posix::AboveStdio(open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) return kNoHandle;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return kNoHandle;
  }
  if (IsTerminal(fd)) ioctl(fd, TIOCEXCL);
  return fd;
}

void Close(Handle h) {
  if (h <= 0) return;
  {
    // The entry must go before close: once the number is free, another thread's Open may receive
    // it and store time-outs that a late erase would remove.
    TimeoutTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    t.by_handle.erase(h);
  }
  // The exclusive mark sits on the terminal, not on the descriptor, so it is cleared while the
  // descriptor still reaches it.
  if (IsTerminal(h)) ioctl(h, TIOCNXCL);
  close(h);
}

namespace {

tcflag_t CharSize(int data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// Raw byte mode at `line`'s rate and frame. `set_flow`: whether the flow
// control is the line's, or stays as the device reported it.
bool ApplyLine(Handle h, const LineSettings& line, bool set_flow) {
  termios2 t;
  if (h <= 0 || ioctl(h, TCGETS2, &t) != 0) return false;
  // B0 is not a rate but the order to hang up; drivers on Windows refuse 0.
  if (line.baud == 0) return false;
  FrameTermios(line, set_flow, &t);
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
  t.c_cflag |= StandardSpeed(line.baud);
  t.c_ispeed = line.baud;
  t.c_ospeed = line.baud;
  if (ioctl(h, TCSETS2, &t) != 0) return false;
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(h, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) return false;
  return true;
}

bool GoneErrno(int e) { return e == EIO || e == ENODEV || e == ENXIO || e == EPIPE; }

}  // namespace

void FrameTermios(const LineSettings& line, bool set_flow, termios2* t) {
  t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                       IXON | IXOFF | IXANY | IUCLC | IMAXBEL | INPCK | IGNPAR);
  t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  t->c_cflag |= CharSize(line.data_bits) | CREAD | CLOCAL;
  switch (line.parity) {
    case Parity::kNone:
      break;
    case Parity::kOdd:
      t->c_cflag |= PARENB | PARODD;
      break;
    case Parity::kEven:
      t->c_cflag |= PARENB;
      break;
    case Parity::kMark:
      t->c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case Parity::kSpace:
      t->c_cflag |= PARENB | CMSPAR;
      break;
  }
  // A byte with a parity error arrives as it came (no INPCK), as Windows
  // delivers it without fParity's checks.
  if (line.stop_bits != StopBits::kOne) t->c_cflag |= CSTOPB;
  if (set_flow) {
    t->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (line.flow == Flow::kRtsCts) t->c_cflag |= CRTSCTS;
    if (line.flow == Flow::kXonXoff) t->c_iflag |= IXON | IXOFF;
  }
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
}

bool SetLine(Handle h, std::uint32_t baud) {
  LineSettings line;
  line.baud = baud;
  return ApplyLine(h, line, false);
}

bool SetLineSettings(Handle h, const LineSettings& line) {
  if (line.data_bits < 5 || line.data_bits > 8) return false;
  // The UARTs give 1.5 stop bits only for 5 data bits (CSTOPB there).
  if (line.stop_bits == StopBits::kOneAndHalf && line.data_bits != 5) return false;
  if (line.stop_bits == StopBits::kTwo && line.data_bits == 5) return false;
  return ApplyLine(h, line, true);
}

bool SetQueues(Handle h, std::uint32_t, std::uint32_t) { return IsTerminal(h); }

bool SetTimeouts(Handle h, const Timeouts& timeouts) {
  struct stat st;
  if (h <= 0 || fstat(h, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  TimeoutTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.by_handle[h] = timeouts;
  return true;
}

bool SetEventMask(Handle h, std::uint32_t) { return IsTerminal(h); }

void ClearErrors(Handle) {
  // Linux keeps no error state on a terminal that a read would report.
}

bool Purge(Handle h, unsigned flags) {
  if (!IsTerminal(h)) return false;
  // Reads and writes are synchronous: there is never one to abort.
  bool ok = true;
  if (flags & kPurgeTxClear) ok = ioctl(h, TCFLSH, TCOFLUSH) == 0 && ok;
  // The ioctl stands before ok so that this flush runs even when the first one failed.
  if (flags & kPurgeRxClear) ok = ioctl(h, TCFLSH, TCIFLUSH) == 0 && ok;
  return ok;
}

namespace {

enum class End { kDone, kEndOfFile, kGone, kFailed };

// Reads within `t`'s rules.
End ReadBy(Handle h, const Timeouts& t, void* buffer, int capacity, int* count) {
  *count = 0;
  if (h <= 0 || capacity < 0) {
    errno = EBADF;
    return End::kFailed;
  }
  const std::int64_t start = NowNs();
  const bool total_used = t.read_multiplier != 0 || t.read_constant != 0;
  const std::int64_t total_deadline = start + Ms(static_cast<std::uint64_t>(t.read_multiplier) *
                                                     static_cast<std::uint64_t>(capacity) +
                                                 t.read_constant);
  auto* out = static_cast<unsigned char*>(buffer);
  int got = 0;
  std::int64_t last_byte = 0;
  while (got < capacity) {
    std::int64_t deadline = total_used ? total_deadline : kNoDeadline;
    if (t.read_interval != 0 && got > 0)
      deadline = std::min(deadline, last_byte + Ms(t.read_interval));
    int ready = WaitFor(h, POLLIN, deadline);
    if (ready < 0) {
      *count = got;
      return End::kFailed;
    }
    if (ready == 0) break;
    ssize_t n = read(h, out + got, static_cast<size_t>(capacity - got));
    if (n > 0) {
      got += static_cast<int>(n);
      last_byte = NowNs();
    } else if (n == 0) {
      *count = got;
      return End::kEndOfFile;  // nothing more will come
    } else if (errno != EAGAIN && errno != EINTR) {
      *count = got;
      return GoneErrno(errno) ? End::kGone : End::kFailed;
    }
  }
  *count = got;
  return End::kDone;
}

}  // namespace

bool Read(Handle h, void* buffer, int capacity, int* count) {
  End end = ReadBy(h, TimeoutsOf(h), buffer, capacity, count);
  return end == End::kDone || end == End::kEndOfFile;
}

ReadEnd ReadWithin(Handle h, void* buffer, int capacity, std::uint32_t total_ms, int* count) {
  Timeouts t = TimeoutsOf(h);
  t.read_multiplier = 0;
  t.read_constant = total_ms == 0 ? 1 : total_ms;
  switch (ReadBy(h, t, buffer, capacity, count)) {
    case End::kDone:
      return ReadEnd::kDone;
    // A terminal that reads end of file has hung up: an unplugged adapter
    // or a closed pty master. Bytes that came first are still delivered.
    case End::kEndOfFile:
    case End::kGone:
      return *count > 0 ? ReadEnd::kDone : ReadEnd::kGone;
    case End::kFailed:
      break;
  }
  return ReadEnd::kFailed;
}

WriteResult Write(Handle h, const void* data, int count, int* written) {
  *written = 0;
  if (h <= 0 || count < 0) {
    errno = EBADF;
    return WriteResult::kFailed;
  }
  const Timeouts t = TimeoutsOf(h);
  const bool total_used = t.write_multiplier != 0 || t.write_constant != 0;
  const std::int64_t deadline = total_used
                                    ? NowNs() + Ms(static_cast<std::uint64_t>(t.write_multiplier) *
                                                       static_cast<std::uint64_t>(count) +
                                                   t.write_constant)
                                    : kNoDeadline;
  const auto* in = static_cast<const unsigned char*>(data);
  int done = 0;
  while (done < count) {
    ssize_t n = write(h, in + done, static_cast<size_t>(count - done));
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      *written = done;
      return WriteResult::kFailed;
    }
    int ready = WaitFor(h, POLLOUT, deadline);
    if (ready < 0) {
      *written = done;
      return WriteResult::kFailed;
    }
    if (ready == 0) break;  // the time-out ends the write with what went out
  }
  *written = done;
  return WriteResult::kDone;
}

}  // namespace qm::comm
