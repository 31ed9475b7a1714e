// Communications devices: serial and parallel ports.
//
// A handle is the system's handle as hosts see it: a Win32 HANDLE on
// Windows, a file descriptor on Linux. 0 is never a handle (on Linux the
// calls refuse it rather than touch standard input); kNoHandle means that
// nothing was opened.
//
// Windows: the communications API (CreateFileA, GetCommState/SetCommState,
// SetupComm, SetCommTimeouts, SetCommMask, ClearCommError, PurgeComm,
// ReadFile, WriteFile), synchronous.
//
// Linux: open(2), termios and poll on the named device, with these choices:
//  - Open is exclusive: it takes flock(LOCK_EX) on the device, so a second
//    open of the same device through this library fails while the first
//    is open, and on a terminal sets TIOCEXCL, which keeps other programs
//    (without CAP_SYS_ADMIN) from opening it.
//  - The time-outs follow Windows' COMMTIMEOUTS rules (total = multiplier
//    x bytes + constant, interval between bytes once the first arrived,
//    0 = not used) and are kept per handle by the seam, as the driver keeps
//    them on Windows. Only character devices take them.
//  - SetLine puts a terminal in raw byte mode, as a Windows port is: no
//    echo, line editing, CR/LF translation, signal or XON/XOFF characters;
//    it always receives and ignores modem status (CREAD, CLOCAL). Hardware
//    flow control and hang-up on close stay as the device reported them. A
//    device without modem-control lines (a pseudo-terminal) has no DTR or
//    RTS to raise; that is not a failure.
//  - The queue sizes and the event mask are accepted for a terminal and
//    otherwise change nothing: no call of the library waits for events.
//
// Thread-safety: every function may be called from any thread; calls on
// one handle are not serialised.
#ifndef QM_PLATFORM_COMM_H_
#define QM_PLATFORM_COMM_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qm::comm {

using Handle = int;
constexpr Handle kNoHandle = -1;

// COMMTIMEOUTS, in milliseconds.
struct Timeouts {
  std::uint32_t read_interval = 0;
  std::uint32_t read_multiplier = 0;
  std::uint32_t read_constant = 0;
  std::uint32_t write_multiplier = 0;
  std::uint32_t write_constant = 0;
};

// SetCommMask events.
constexpr std::uint32_t kEventRxChar = 0x0001;
constexpr std::uint32_t kEventTxEmpty = 0x0004;

// PurgeComm flags.
constexpr unsigned kPurgeTxAbort = 0x0001;
constexpr unsigned kPurgeRxAbort = 0x0002;
constexpr unsigned kPurgeTxClear = 0x0004;
constexpr unsigned kPurgeRxClear = 0x0008;

// The system's name for a port name: on Windows "COM10" and above become
// "\\.\COM10", which is how Windows opens them; anything else is kept.
std::string DeviceName(const char* name);
// Opens an existing device by name (through DeviceName) for reading and
// writing, not shared.
Handle Open(const char* name);
// Closes the handle; what the system answers is not reported.
void Close(Handle h);

// Reads the device's line settings and writes them back with `baud`,
// 8 data bits, no parity, one stop bit, binary mode, no parity checking,
// and DTR and RTS raised while the port is open (GetCommState +
// SetCommState). False when either step fails.
bool SetLine(Handle h, std::uint32_t baud);
// Driver queue sizes in bytes (SetupComm).
bool SetQueues(Handle h, std::uint32_t input_bytes, std::uint32_t output_bytes);
bool SetTimeouts(Handle h, const Timeouts& timeouts);
bool SetEventMask(Handle h, std::uint32_t events);
// Clears the device's error state (ClearCommError); the flags are dropped.
void ClearErrors(Handle h);
bool Purge(Handle h, unsigned flags);

// Line settings beyond 8N1, as the DCB of Windows takes them.
enum class Parity { kNone = 0, kOdd = 1, kEven = 2, kMark = 3, kSpace = 4 };
enum class StopBits { kOne = 0, kOneAndHalf = 1, kTwo = 2 };
enum class Flow { kNone = 0, kRtsCts = 1, kXonXoff = 2 };
struct LineSettings {
  std::uint32_t baud = 9600;
  int data_bits = 8;  // 5 to 8
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;
  Flow flow = Flow::kNone;
};
// As SetLine, with the given frame and flow control. False when the device
// or the system refuses a setting (Linux has 1.5 stop bits only with 5 data
// bits, as the UARTs do).
bool SetLineSettings(Handle h, const LineSettings& line);

enum class ReadEnd {
  kDone,    // the read ended within its bounds (*count may be 0)
  kGone,    // the device went away (unplugged, or the far end of a pty closed)
  kFailed,  // any other failure
};
// Reads up to `capacity` bytes: waits at most total_ms for all of them,
// and ends once the handle's interval time-out passes between two bytes.
ReadEnd ReadWithin(Handle h, void* buffer, int capacity, std::uint32_t total_ms, int* count);

// A serial port the system knows.
struct PortInfo {
  std::string name;         // what Open takes
  std::string stable_name;  // Linux: the /dev/serial/by-id link, where there is one
  std::string description;
  int usb_vendor = -1;  // -1: not a USB device, or not known
  int usb_product = -1;
};
// The serial ports present, sorted by name.
std::vector<PortInfo> ListPorts();

// Reads up to `capacity` bytes within the handle's time-outs. Returns
// whether the read succeeded; *count is the number of bytes that arrived
// either way.
bool Read(Handle h, void* buffer, int capacity, int* count);

enum class WriteResult {
  kDone,     // the write ended (all bytes, or fewer at its time-out)
  kPending,  // the write failed as still in progress (ERROR_IO_PENDING)
  kFailed,
};
// Writes `count` bytes within the handle's write time-out; *written is the
// number of bytes that went out.
WriteResult Write(Handle h, const void* data, int count, int* written);

}  // namespace qm::comm

#endif  // QM_PLATFORM_COMM_H_
