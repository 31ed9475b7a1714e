// ICMP echo on Windows: a raw socket where the process may open one (an
// administrator), else the system's echo service of iphlpapi, which needs
// no rights.
#include "platform/icmp.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>

#include "platform/clock.h"

namespace qm::icmp {
namespace {

std::atomic<bool> g_raw_available{true};
std::atomic<bool> g_service_available{true};

// How long the requests still under way may take to report once the call's
// own wait is over; they were given that wait as their time-out.
constexpr int kSettleMs = 500;

constexpr int kRequestDataBytes = 8;
// A reply, the data it echoes and room for an ICMP error's extra bytes.
constexpr DWORD kReplyBytes = sizeof(ICMP_ECHO_REPLY) + kRequestDataBytes + 8 + 64;

IPAddr ToIpAddr(const net::Ipv4& a) {
  IPAddr out;
  std::memcpy(&out, a.a, 4);  // network order, as it stands in memory
  return out;
}

// One request under way: its event, the buffer the service writes its
// reply into, and the host it asks.
struct Request {
  HANDLE event = nullptr;
  unsigned char reply[kReplyBytes] = {};
  std::size_t host = 0;
  bool done = false;
};

// Whether the finished request brought an echo reply from its host. A
// request that the service could not send at all ends with nothing to
// parse (*unsent); one that got no answer ends with its time-out's status.
bool Answered(Request& r, const net::Ipv4& target, bool* unsent) {
  const auto* echo = reinterpret_cast<const ICMP_ECHO_REPLY*>(r.reply);
  const bool parsed = IcmpParseReplies(r.reply, kReplyBytes) != 0;
  *unsent = !parsed && echo->Status != IP_REQ_TIMED_OUT && GetLastError() != IP_REQ_TIMED_OUT;
  return parsed && echo->Status == IP_SUCCESS && echo->Address == ToIpAddr(target);
}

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

bool ServicePingAll(const std::vector<net::Ipv4>& targets, int tries, int try_wait_ms,
                    std::vector<bool>* alive) {
  alive->assign(targets.size(), false);
  if (!g_service_available.load()) {
    WSASetLastError(WSAEACCES);
    return false;
  }
  HANDLE service = IcmpCreateFile();
  if (service == INVALID_HANDLE_VALUE) {
    WSASetLastError(WSAEACCES);
    return false;
  }
  // Stable places: the service writes into a request's buffer until its
  // event is set.
  auto* owned = new std::deque<Request>();
  std::deque<Request>& requests = *owned;
  std::size_t answered = 0;
  std::size_t unsent = 0;  // requests the service could not send
  const std::int64_t start = MonotonicMs();

  auto take_finished = [&] {
    for (Request& r : requests) {
      if (r.done || WaitForSingleObject(r.event, 0) != WAIT_OBJECT_0) continue;
      r.done = true;
      bool not_sent = false;
      if (Answered(r, targets[r.host], &not_sent) && !(*alive)[r.host]) {
        (*alive)[r.host] = true;
        ++answered;
      }
      unsent += not_sent;
    }
  };

  for (int k = 0; k < tries && answered < targets.size(); ++k) {
    // Each request waits until the last try's wait ends, so a late reply to
    // an early try still counts.
    const DWORD timeout = static_cast<DWORD>((tries - k) * try_wait_ms);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if ((*alive)[i]) continue;
      requests.emplace_back();
      Request& r = requests.back();
      r.host = i;
      r.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (r.event == nullptr) {
        r.done = true;
        ++unsent;
        continue;
      }
      std::uint32_t ticks = TickCount();
      unsigned char data[kRequestDataBytes] = {};
      std::memcpy(data, &ticks, sizeof ticks);
      DWORD n = IcmpSendEcho2(service, r.event, nullptr, nullptr, ToIpAddr(targets[i]), data,
                              kRequestDataBytes, nullptr, r.reply, kReplyBytes, timeout);
      if (n != 0) {
        // Answered at once, without the event.
        r.done = true;
        bool not_sent = false;
        if (Answered(r, targets[i], &not_sent)) {
          (*alive)[i] = true;
          ++answered;
        }
        unsent += not_sent;
        continue;
      }
      if (GetLastError() != ERROR_IO_PENDING) {
        r.done = true;
        ++unsent;
      }
    }
    const std::int64_t round_end = start + static_cast<std::int64_t>(k + 1) * try_wait_ms;
    for (;;) {
      take_finished();
      if (answered == targets.size() || MonotonicMs() >= round_end) break;
      Sleep(1);
    }
  }
  // Every request was given a time-out that ends with the call's wait;
  // none may be left writing into a buffer that goes away.
  const std::int64_t settle_end =
      start + static_cast<std::int64_t>(tries) * try_wait_ms + kSettleMs;
  bool pending = true;
  while (pending) {
    take_finished();
    pending = false;
    for (const Request& r : requests) pending = pending || !r.done;
    if (!pending || MonotonicMs() >= settle_end) break;
    Sleep(1);
  }
  IcmpCloseHandle(service);
  for (Request& r : requests) {
    if (r.event != nullptr && r.done) CloseHandle(r.event);
  }
  // Not one request went out: the service cannot send echo for this
  // process (wine's, for one, without the Linux rights), which is not the
  // same as hosts that do not answer.
  const bool none_sent = !requests.empty() && unsent == requests.size();
  // Should the service never have reported some, their buffers stay,
  // unused, rather than be freed under a write.
  if (!pending) delete owned;
  if (none_sent) {
    WSASetLastError(WSAEACCES);
    return false;
  }
  return true;
}

std::uint32_t ProcessId() { return GetCurrentProcessId(); }

void SetAvailableForTesting(bool raw, bool unprivileged) {
  g_raw_available.store(raw);
  g_service_available.store(unprivileged);
}

}  // namespace qm::icmp
