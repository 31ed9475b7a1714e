// Raw byte I/O on a serial port, by the system's handle of the port.
#ifndef QM_PORTS_SERIAL_H_
#define QM_PORTS_SERIAL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/comm.h"

namespace qm::serial {

constexpr int kReadBytes = 1024;  // a read's most; its buffer needs one more
constexpr std::uint32_t kQueueBytes = 4096;

enum Code : int {
  kOpenFailed = -1,
  kHandleZero = -1,
  kReadFailed = -2,
  kWriteFailed = -1,
  kBadArgument = -3,
  kTimedOut = -4,
  kGone = -5,
  kBufferTooSmall = -6,
};

constexpr int kMaxWaitMs = 3600000;     // an hour: any longer is a mistake
constexpr int kMaxReadBytes = 1 << 20;  // ReadCommEx's most in one call

// The time-outs that OpenComm sets for a line at `baud`.
//
// Reads end at 1024 bytes, after a gap of more than 1 ms between two bytes,
// or after 2 x 1024 + 2 = 2050 ms in all.
//
// Writes are bounded at twice the time the bytes take on the line (10 bits
// a byte at 8N1: 20000 / baud ms a byte, rounded up, at least 1 ms) plus
// 5000 ms for flow control hold-ups; a write that reaches its bound returns
// the bytes that went out so far.
comm::Timeouts TimeoutsFor(std::uint32_t baud);

// OpenComm: the handle, or kOpenFailed with nothing left open.
int Open(const char* port_name, int baud_rate);
// ReadComm. REQUIRES: buffer holds kReadBytes + 1 bytes.
int Read(int handle, char* buffer);
// WriteComm: discards unsent output and unread input first.
int Write(int handle, const char* data, int count);
// CloseComm.
int Close(int handle);

// The ports as ListComm writes them: a line each, "NAME\tSTABLE\tDESCRIPTION
// \tVVVV:PPPP" ending in CR LF (fields the system does not know are empty).
std::string PortList(const std::vector<comm::PortInfo>& ports);
// ListComm: the list's length, or with a null buffer the length it needs;
// kBufferTooSmall (nothing written past `size`) or kBadArgument.
int List(char* buffer, int size);
// OpenCommEx: as Open with the given frame, flow control and read time-outs.
int OpenWith(const char* port_name, int baud_rate, int data_bits, int parity, int stop_bits,
             int flow, int interval_ms, int total_ms);
// ReadCommEx: up to `size` bytes within timeout_ms.
int ReadWithin(int handle, char* buffer, int size, int timeout_ms);

}  // namespace qm::serial

#endif  // QM_PORTS_SERIAL_H_
