// The system's reason for a failure that the library reports by code
// only. qm learns it by trying the same step itself (binding the port,
// connecting, looking the name up, opening the file) and reports what the
// system said only when its own try failed too; an empty result means qm
// saw no reason.
#ifndef QM_TOOLS_QM_SYSTEM_REASON_H_
#define QM_TOOLS_QM_SYSTEM_REASON_H_

#include <string>

namespace qmcli {

std::string BindReason(bool tcp, const std::string& host, int port);
std::string ConnectReason(const std::string& host, int port);
std::string LookupReason(const std::string& host);
std::string ReadFileReason(const std::string& path);
// Whether the file could be created or written; a file that qm creates to
// find out is removed again.
std::string WriteFileReason(const std::string& path);

// ICMP echo rights. `missing` is true when the system refuses this process
// every kind of ICMP socket; `explanation` then says what is missing, what
// it needs and what follows from it.
struct PingRights {
  bool missing = false;
  std::string explanation;
  std::string needs;
};
PingRights CheckPingRights();

}  // namespace qmcli

#endif  // QM_TOOLS_QM_SYSTEM_REASON_H_
