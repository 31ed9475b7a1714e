// The serial ports of a Linux system, read from sysfs and /dev.
#ifndef QM_PLATFORM_POSIX_SERIAL_PORTS_H_
#define QM_PLATFORM_POSIX_SERIAL_PORTS_H_

#include <string>
#include <vector>

#include "platform/comm.h"

namespace qm::comm {

// The ports under `sys` (a sysfs root: "/sys") whose device nodes are under
// `dev` ("/dev"): every class/tty entry with a device behind it, except
// UART slots where no UART answered (their type reads 0). Sorted by name. The roots are parameters
// so that a test can hand a tree of its own.
std::vector<PortInfo> ListPortsUnder(const std::string& sys, const std::string& dev);

}  // namespace qm::comm

#endif  // QM_PLATFORM_POSIX_SERIAL_PORTS_H_
