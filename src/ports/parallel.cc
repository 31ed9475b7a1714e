#include "ports/parallel.h"

#include <algorithm>
#include <cstring>

#include "frame/export.h"

namespace qm::lpt {

comm::Timeouts PortTimeouts() {
  comm::Timeouts t;
  t.read_interval = 100;
  t.read_multiplier = 1;
  t.read_constant = 250;
  t.write_multiplier = 1;
  t.write_constant = 2000;
  return t;
}

int Open(const char* port_name) {
  comm::Handle h = comm::Open(port_name);
  if (h == comm::kNoHandle) return kOpenFailed;
  if (!comm::SetTimeouts(h, PortTimeouts())) {
    comm::Close(h);
    return kOpenFailed;
  }
  comm::Purge(
      h, comm::kPurgeTxAbort | comm::kPurgeRxAbort | comm::kPurgeTxClear | comm::kPurgeRxClear);
  return h;
}

int Read(int handle, char* buffer) {
  // Whether the read failed is not asked: only what arrived counts.
  char block[kReadBytes] = {};
  int count = 0;
  comm::Read(handle, block, kReadBytes, &count);
  // Keeps the copy and the terminator inside the caller's 101 bytes: at most buffer[100] is set to
  // 0.
  count = std::clamp(count, 0, kReadBytes);
  std::memcpy(buffer, block, static_cast<std::size_t>(count));
  buffer[count] = '\0';
  return count;
}

int Write(int handle, const char* data, int count) {
  // A negative count would have the system read far past the caller's data.
  if (count < 0) return kWriteFailed;
  int written = 0;
  comm::WriteResult r = comm::Write(handle, data, count, &written);
  // A write that times out before any byte moved is kDone with 0 written and falls through to
  // kWriteFailed, as does a `count` of 0.
  if (r == comm::WriteResult::kDone && written > 0) return written;
  if (r == comm::WriteResult::kPending) return written;
  return kWriteFailed;
}

int Close(int handle) {
  // Only 0 is refused; any other handle yields 1, whatever the system answers.
  if (handle == 0) return kHandleZero;
  comm::Close(handle);
  return 1;
}

}  // namespace qm::lpt

extern "C" {

QM_API int QM_CALL OpenLpt(const char* port_name) {
  return qm::Guarded<int>(qm::lpt::kOpenFailed, [&] { return qm::lpt::Open(port_name); });
}

QM_API int QM_CALL ReadLpt(int handle, char* buffer) {
  // The fallback is 0, matching Read, which also reports a failed read as 0 bytes.
  return qm::Guarded<int>(0, [&] { return qm::lpt::Read(handle, buffer); });
}

QM_API int QM_CALL WriteLpt(int handle, const char* data, int count) {
  return qm::Guarded<int>(qm::lpt::kWriteFailed,
                          [&] { return qm::lpt::Write(handle, data, count); });
}

QM_API int QM_CALL CloseLpt(int handle) {
  return qm::Guarded<int>(qm::lpt::kHandleZero, [&] { return qm::lpt::Close(handle); });
}

}  // extern "C"
