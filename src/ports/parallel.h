// Raw byte I/O on a parallel (printer) port, by the system's handle.
#ifndef QM_PORTS_PARALLEL_H_
#define QM_PORTS_PARALLEL_H_

#include "platform/comm.h"

namespace qm::lpt {

constexpr int kReadBytes = 100;  // a read's most; its buffer needs one more

enum Code : int {
  kOpenFailed = -1,
  kHandleZero = -1,
  kWriteFailed = -1,
};

// Reads end at 100 bytes, after more than 100 ms between two bytes, or
// after 100 x 1 + 250 = 350 ms; a write of n bytes after n + 2000 ms.
comm::Timeouts PortTimeouts();

// OpenLpt: the handle, or kOpenFailed with nothing left open.
int Open(const char* port_name);
// ReadLpt: the count of bytes that arrived (0 also when the read failed).
// REQUIRES: buffer holds kReadBytes + 1 bytes.
int Read(int handle, char* buffer);
// WriteLpt: the count written, or kWriteFailed when no byte moved.
int Write(int handle, const char* data, int count);
// CloseLpt.
int Close(int handle);

}  // namespace qm::lpt

#endif  // QM_PORTS_PARALLEL_H_
