#include "ports/serial.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

std::string PortList(const std::vector<comm::PortInfo>& ports) {
  auto field = [](std::string text) {
    // A field never breaks its line or its neighbour.
    for (char& c : text) {
      if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
    return text;
  };
  std::string out;
  for (const comm::PortInfo& p : ports) {
    out += field(p.name) + "\t" + field(p.stable_name) + "\t" + field(p.description) + "\t";
    if (p.usb_vendor >= 0 && p.usb_product >= 0) {
      char ids[16];
      std::snprintf(ids, sizeof ids, "%04x:%04x", p.usb_vendor & 0xffff, p.usb_product & 0xffff);
      out += ids;
    }
    out += "\r\n";
  }
  return out;
}

int List(char* buffer, int size) {
  if (size < 0) return kBadArgument;
  std::string text = PortList(comm::ListPorts());
  int length = static_cast<int>(std::min<std::size_t>(text.size(), 0x7fffffff));
  if (buffer == nullptr) return length;
  if (length >= size) {
    if (size > 0) buffer[0] = '\0';
    return kBufferTooSmall;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return length;
}

int OpenWith(const char* port_name, int baud_rate, int data_bits, int parity, int stop_bits,
             int flow, int interval_ms, int total_ms) {
  if (port_name == nullptr || baud_rate <= 0 || data_bits < 5 || data_bits > 8 || parity < 0 ||
      parity > 4 || stop_bits < 0 || stop_bits > 2 || flow < 0 || flow > 2 || interval_ms < 0 ||
      interval_ms > kMaxWaitMs || total_ms < 1 || total_ms > kMaxWaitMs)
    return kBadArgument;
  comm::LineSettings line;
  line.baud = static_cast<std::uint32_t>(baud_rate);
  line.data_bits = data_bits;
  line.parity = static_cast<comm::Parity>(parity);
  line.stop_bits = static_cast<comm::StopBits>(stop_bits);
  line.flow = static_cast<comm::Flow>(flow);
  comm::Timeouts t = TimeoutsFor(line.baud);
  t.read_interval = static_cast<std::uint32_t>(interval_ms);
  t.read_multiplier = 0;
  t.read_constant = static_cast<std::uint32_t>(total_ms);

  comm::Handle h = comm::Open(port_name);
  if (h == comm::kNoHandle) return kOpenFailed;
  bool ready = comm::SetLineSettings(h, line) && comm::SetQueues(h, kQueueBytes, kQueueBytes) &&
               comm::SetTimeouts(h, t) &&
               comm::SetEventMask(h, comm::kEventRxChar | comm::kEventTxEmpty);
  if (!ready) {
    comm::Close(h);
    return kOpenFailed;
  }
  return h;
}

int ReadWithin(int handle, char* buffer, int size, int timeout_ms) {
  if (handle == 0) return kHandleZero;
  if (buffer == nullptr || size < 1 || size > kMaxReadBytes || timeout_ms < 0 ||
      timeout_ms > kMaxWaitMs)
    return kBadArgument;
  int count = 0;
  comm::ReadEnd end =
      comm::ReadWithin(handle, buffer, size, static_cast<std::uint32_t>(timeout_ms), &count);
  count = std::clamp(count, 0, size);
  if (end == comm::ReadEnd::kGone) return kGone;
  if (end == comm::ReadEnd::kFailed) return count > 0 ? count : kReadFailed;
  return count > 0 ? count : kTimedOut;
}

}  // namespace qm::serial

extern "C" {

QM_API int QM_CALL ListComm(char* buffer, int size) {
  return qm::Guarded<int>(qm::serial::kBadArgument, [&] { return qm::serial::List(buffer, size); });
}

QM_API int QM_CALL OpenCommEx(const char* port_name, int baud_rate, int data_bits, int parity,
                              int stop_bits, int flow, int interval_ms, int total_ms) {
  return qm::Guarded<int>(qm::serial::kOpenFailed, [&] {
    return qm::serial::OpenWith(port_name, baud_rate, data_bits, parity, stop_bits, flow,
                                interval_ms, total_ms);
  });
}

QM_API int QM_CALL ReadCommEx(int handle, char* buffer, int size, int timeout_ms) {
  return qm::Guarded<int>(qm::serial::kReadFailed,
                          [&] { return qm::serial::ReadWithin(handle, buffer, size, timeout_ms); });
}

QM_API int QM_CALL OpenComm(const char* port_name, int baud_rate) {
  return qm::Guarded<int>(qm::serial::kOpenFailed,
                          [&] { return qm::serial::Open(port_name, baud_rate); });
}

QM_API int QM_CALL ReadComm(int handle, char* buffer) {
  return qm::Guarded<int>(qm::serial::kReadFailed,
                          [&] { return qm::serial::Read(handle, buffer); });
}

QM_API int QM_CALL WriteComm(int handle, const char* data, int count) {
  return qm::Guarded<int>(qm::serial::kWriteFailed,
                          [&] { return qm::serial::Write(handle, data, count); });
}

QM_API int QM_CALL CloseComm(int handle) {
  return qm::Guarded<int>(qm::serial::kHandleZero, [&] { return qm::serial::Close(handle); });
}

}  // extern "C"
