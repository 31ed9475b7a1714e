/*
 * Gives C callers a serial port at 8 data bits, no parity and one stop bit. Open hands out the
 * handle only after line, queues, time-outs and event mask are all set, and the blocking reads and
 * writes rely on those time-outs to return. Write empties both queues first, so a reply must be
 * read before the next write.
 */
#include "ports/serial.h"

#include <algorithm>

#include "frame/export.h"

namespace qm::serial {
namespace {

constexpr std::uint32_t kWriteSlackMs = 5000;

}  // namespace

comm::Timeouts TimeoutsFor(std::uint32_t baud) {
  comm::Timeouts t;
  t.read_interval = 1;
  t.read_multiplier = 2;
  t.read_constant = 2;
  // Rounds up: 9600 baud gives 29599 / 9600 = 3 ms a byte. Baud 0 is split off to avoid dividing
  // by zero.
  std::uint32_t per_byte = baud == 0 ? 20000 : (20000 + baud - 1) / baud;
  // For a baud near 2^32, such as a baud_rate of -1, the sum above wraps and the quotient is 0;
  // this keeps it at 1.
  t.write_multiplier = std::max<std::uint32_t>(per_byte, 1);
  t.write_constant = kWriteSlackMs;
  return t;
}

int Open(const char* port_name, int baud_rate) {
  comm::Handle h = comm::Open(port_name);
  if (h == comm::kNoHandle) return kOpenFailed;
  std::uint32_t baud = static_cast<std::uint32_t>(baud_rate);
  // The chain stops at the first step that fails, and the port is then closed.
  bool ready = comm::SetLine(h, baud) && comm::SetQueues(h, kQueueBytes, kQueueBytes) &&
               comm::SetTimeouts(h, TimeoutsFor(baud)) &&
               comm::SetEventMask(h, comm::kEventRxChar | comm::kEventTxEmpty);
  if (!ready) {
    comm::Close(h);
    return kOpenFailed;
  }
  return h;
}

int Read(int handle, char* buffer) {
  if (handle == 0) {
    buffer[0] = '\0';
    return kHandleZero;
  }
  int count = 0;
  bool ok = comm::Read(handle, buffer, kReadBytes, &count);
  count = std::clamp(count, 0, kReadBytes);
  buffer[count] = '\0';
  // After a failed read the buffer is still terminated, behind any bytes that came.
  return ok ? count : kReadFailed;
}

int Write(int handle, const char* data, int count) {
  if (handle == 0) return kWriteFailed;
  // These three steps precede the check of `count`, so a negative count discards both queues as
  // well.
  comm::ClearErrors(handle);
  comm::Purge(handle, comm::kPurgeTxClear);
  comm::Purge(handle, comm::kPurgeRxClear);
  // A negative count would have the system read far past the caller's data.
  if (count < 0) return kWriteFailed;
  int written = 0;
  // Unlike the parallel port's write, a pending one counts as failed. A write cut off by its
  // time-out is kDone, so the result may be below `count`, even 0.
  if (comm::Write(handle, data, count, &written) != comm::WriteResult::kDone) return kWriteFailed;
  return written;
}

int Close(int handle) {
  if (handle == 0) return kHandleZero;
  comm::Close(handle);
  return 1;
}

}  // namespace qm::serial

extern "C" {

QM_API int QM_CALL OpenComm(const char* port_name, int baud_rate) {
  return qm::Guarded<int>(qm::serial::kOpenFailed,
                          [&] { return qm::serial::Open(port_name, baud_rate); });
}

QM_API int QM_CALL ReadComm(int handle, char* buffer) {
  // Falls back to -2, so that -1 keeps meaning a zero handle.
  return qm::Guarded<int>(qm::serial::kReadFailed, [&] { return qm::serial::Read(handle, buffer); });
}

QM_API int QM_CALL WriteComm(int handle, const char* data, int count) {
  return qm::Guarded<int>(qm::serial::kWriteFailed,
                          [&] { return qm::serial::Write(handle, data, count); });
}

QM_API int QM_CALL CloseComm(int handle) {
  return qm::Guarded<int>(qm::serial::kHandleZero, [&] { return qm::serial::Close(handle); });
}

}  // extern "C"
