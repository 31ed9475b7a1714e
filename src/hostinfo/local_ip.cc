/*
 * Resolves the local host's own name and writes the resulting IPv4 addresses as dotted text,
 * either the first alone or a joined list. Both queries share one lookup step and write to the
 * caller's buffer only after it has succeeded.
 */
#include "hostinfo/local_ip.h"

#include <cstring>
#include <string>

#include "frame/export.h"
#include "frame/resolve.h"

namespace qm::hostinfo {
namespace {

constexpr int kHostNameRoom = 255;

int LocalAddresses(const HostQueries& q, std::vector<net::Ipv4>* all) {
  char name[kHostNameRoom];
  if (!q.host_name(name, kHostNameRoom)) return kNoHostName;
  // An empty answer counts as unresolved, which lets GetLocalIp call front() without a check.
  if (q.lookup_all(name, all) != net::Lookup::kOk || all->empty()) return kNotResolved;
  return 0;
}

}  // namespace

int GetLocalIp(char* out, const HostQueries& q) {
  std::vector<net::Ipv4> all;
  int rc = LocalAddresses(q, &all);
  if (rc != 0) return rc;
  FormatDotted(all.front(), out);
  return 0;
}

int GetLocalIpAddresses(char* out, const HostQueries& q) {
  std::vector<net::Ipv4> all;
  int rc = LocalAddresses(q, &all);
  if (rc != 0) return rc;
  std::string text;
  int count = 0;
  for (const net::Ipv4& a : all) {
    char dotted[16];
    FormatDotted(a, dotted);
    size_t grown = text.size() + (count ? 1 : 0) + std::strlen(dotted);
    // The 1 is the terminator: 625 addresses of 15 characters with 624 separators need exactly
    // 10000 bytes. The first address that does not fit ends the list.
    if (grown + 1 > static_cast<size_t>(kAddressListRoom)) break;
    if (count) text += ';';
    text += dotted;
    ++count;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return count;
}

}  // namespace qm::hostinfo

extern "C" {

QM_API int QM_CALL GetLocalIP(char* output) {
  return qm::Guarded<int>(qm::hostinfo::kNoHostName,
                          [&] { return qm::hostinfo::GetLocalIp(output); });
}

QM_API int QM_CALL GetLocalIPAddress(char* output) {
  return qm::Guarded<int>(qm::hostinfo::kNoHostName,
                          [&] { return qm::hostinfo::GetLocalIpAddresses(output); });
}

}  // extern "C"
