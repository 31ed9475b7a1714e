// The local host's IPv4 addresses, as its name resolves.
#ifndef QM_HOSTINFO_LOCAL_IP_H_
#define QM_HOSTINFO_LOCAL_IP_H_

#include <vector>

#include "platform/net.h"

namespace qm::hostinfo {

enum LocalIpCode : int {
  kNoHostName = -1,   // the local host name cannot be read
  kNotResolved = -2,  // the name does not resolve
};

// What the queries ask of the system; tests substitute their own.
struct HostQueries {
  bool (*host_name)(char* name, int size) = net::HostName;
  net::Lookup (*lookup_all)(const char* host, std::vector<net::Ipv4>* all) = net::LookupAllIpv4;
};

// The first address as dotted text into `out` (16 bytes). Returns 0 or a
// code; `out` is untouched on failure. Does not start the socket library.
int GetLocalIp(char* out, const HostQueries& q = HostQueries());

// All addresses joined by ';' into `out`, zero-terminated: at most
// kAddressListRoom bytes with the terminator, whole addresses only.
// Returns the number written, or a code with `out` untouched.
constexpr int kAddressListRoom = 10000;
int GetLocalIpAddresses(char* out, const HostQueries& q = HostQueries());

}  // namespace qm::hostinfo

#endif  // QM_HOSTINFO_LOCAL_IP_H_
