// ICMP echo sockets on Windows: raw sockets only.
#include "platform/icmp.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>

namespace qm::icmp {
namespace {

// Stays true unless SetAvailableForTesting clears it; atomic, as sockets may be opened on other
// threads meanwhile.
std::atomic<bool> g_raw_available{true};

}  // namespace

EchoSocket OpenEcho() {
  EchoSocket s;
  s.kind = Kind::kRaw;
  if (!g_raw_available.load()) {
    // The error Windows gives a process that may not open raw sockets, so callers see the same
    // failure as from a real refusal.
    WSASetLastError(WSAEACCES);
    return s;
  }
  SOCKET raw = WSASocketW(AF_INET, SOCK_RAW, IPPROTO_ICMP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (raw != INVALID_SOCKET) s.handle = static_cast<net::Handle>(raw);
  return s;
}

bool SystemIdentifier(const EchoSocket&, std::uint8_t*) { return false; }

std::uint32_t ProcessId() { return GetCurrentProcessId(); }

void SetAvailableForTesting(bool raw, bool) { g_raw_available.store(raw); }

}  // namespace qm::icmp
