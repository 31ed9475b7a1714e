/*
 * Turns a host argument into an IPv4 address and converts between addresses and dotted text. The
 * text overload of ResolveHostAddress goes through the address overload and formats what it gives.
 * The lookups and ParseDotted work on a local copy and write the caller's output only on success.
 */
#include "frame/resolve.h"

#include <cstdio>
#include <cstring>

namespace qm {

int ResolveHostAddress(const char* host, net::Ipv4* out) {
  if (host == nullptr) return kResolveNullHost;
  net::Ipv4 first;
  switch (net::LookupIpv4(host, &first)) {
    case net::Lookup::kOk:
      *out = first;
      return kResolveOk;
    case net::Lookup::kNoAddress:
      return kResolveNoAddress;
    case net::Lookup::kFailed:
      break;
  }
  return kResolveLookupFailed;
}

int ResolveHostAddress(const char* host, char* out) {
  net::Ipv4 addr;
  int rc = ResolveHostAddress(host, &addr);
  if (rc != kResolveOk) return rc;
  char text[16];
  FormatDotted(addr, text);
  std::memcpy(out, text, std::strlen(text) + 1);
  return kResolveOk;
}

void FormatDotted(const net::Ipv4& addr, char* out) {
  std::snprintf(out, 16, "%u.%u.%u.%u", addr.a[0], addr.a[1], addr.a[2], addr.a[3]);
}

bool ParseDotted(const char* text, net::Ipv4* addr) {
  if (text == nullptr) return false;
  net::Ipv4 parsed;
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return false;
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      // Tested at each digit, so value cannot overflow: "256" fails at its third digit, and "0001"
      // at its fourth although its value is only 1.
      if (++digits > 3 || value > 255) return false;
      ++p;
    }
    parsed.a[i] = static_cast<std::uint8_t>(value);
    if (i < 3) {
      if (*p != '.') return false;
      ++p;
    }
  }
  if (*p != '\0') return false;
  *addr = parsed;
  return true;
}

}  // namespace qm
