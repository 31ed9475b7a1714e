// Host arguments to dotted IPv4 text: the one helper that every networking
// family uses, with the codes that each family maps into its own.
#ifndef QM_FRAME_RESOLVE_H_
#define QM_FRAME_RESOLVE_H_

#include "platform/net.h"

namespace qm {

enum ResolveResult : int {
  kResolveOk = 1,
  kResolveNullHost = -11,
  kResolveLookupFailed = -12,
  kResolveNoAddress = -13,
  kResolveFormatFailed = -14,
};

// Looks up `host` (a name or dotted IPv4 text) and writes the dotted text of
// its first IPv4 address, at most 15 characters and a terminator, to `out`.
// Returns kResolveOk, or a negative code with `out` unchanged.
// REQUIRES: the socket library is started; out has room for 16 bytes.
// Thread-safe: keeps no state.
int ResolveHostAddress(const char* host, char* out);

// Same lookup, giving the address itself.
int ResolveHostAddress(const char* host, net::Ipv4* out);

// Dotted decimal text of `addr` into `out` (16 bytes), zero-terminated.
void FormatDotted(const net::Ipv4& addr, char* out);

// Parses strict dotted decimal text (four numbers 0-255). False otherwise.
bool ParseDotted(const char* text, net::Ipv4* addr);

}  // namespace qm

#endif  // QM_FRAME_RESOLVE_H_
