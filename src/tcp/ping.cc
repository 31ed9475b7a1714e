#include "tcp/ping.h"

#include <cstring>

#include "frame/export.h"
#include "frame/resolve.h"
#include "platform/clock.h"
#include "platform/icmp.h"

namespace qm::ping {
namespace {

constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class SocketCloser {
 public:
  explicit SocketCloser(net::Handle h) : h_(h) {}
  ~SocketCloser() { net::Close(h_); }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  net::Handle h_;
};

// A text that parses as the all-zero address is taken as it is; anything
// else goes through the name lookup, which also accepts dotted text.
bool FindTarget(const char* host, net::Ipv4* target) {
  if (host == nullptr) return false;
  net::Ipv4 parsed;
  if (ParseDotted(host, &parsed)) {
    *target = parsed;
    return true;
  }
  return net::LookupIpv4(host, target) == net::Lookup::kOk;
}

enum class Outcome { kReply, kTimeout, kFailed };

// Receives until this try's reply arrives or its time is up. Anything else
// that arrives meanwhile (another host's reply, the reply to another
// thread's ping, a late reply to an earlier try, this process's own request
// seen on loopback) is dropped without ending the try, so that it can
// neither make a silent host look alive nor hide the reply that counts.
Outcome AwaitReply(const icmp::EchoSocket& s, const Expected& expected) {
  std::uint8_t reply[kBufferBytes];
  const std::int64_t deadline = MonotonicMs() + kReplyWaitMs;
  for (;;) {
    std::int64_t left_ms = deadline - MonotonicMs();
    if (left_ms <= 0) return Outcome::kTimeout;
    int ready = net::WaitReadable(s.handle, left_ms * 1000);
    if (ready == 0) return Outcome::kTimeout;
    if (ready < 0) return net::LastError() == net::kWsaEtimedout ? Outcome::kTimeout : Outcome::kFailed;
    net::Ipv4 from;
    int n = net::RecvFrom(s.handle, reply, kBufferBytes, &from, nullptr);
    if (n < 0) {
      int error = net::LastError();
      if (error == net::kWsaEtimedout || error == net::kWsaEwouldblock) continue;
      return Outcome::kFailed;
    }
    if (MatchesReply(reply, n, from, expected)) return Outcome::kReply;
  }
}

bool PingStarted(const char* host) {
  icmp::EchoSocket s = icmp::OpenEcho();
  if (s.handle == net::kInvalidHandle) return false;
  SocketCloser closer(s.handle);
  if (!net::SetRecvTimeout(s.handle, kReplyWaitMs)) return false;
  if (!net::SetSendTimeout(s.handle, kSendWaitMs)) return false;
  net::Ipv4 target;
  if (!FindTarget(host, &target)) return false;

  const auto identifier = static_cast<std::uint16_t>(icmp::ProcessId() & 0xFFFF);
  std::uint8_t request[kRequestBytes];
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const auto sequence = static_cast<std::uint16_t>(attempt);
    BuildRequest(identifier, sequence, TickCount(), request);
    if (net::SendTo(s.handle, request, kRequestBytes, target, 0) < 0) {
      if (net::LastError() == net::kWsaEtimedout) continue;
      return false;
    }
    Expected expected{};
    expected.target = target;
    expected.sequence = sequence;
    expected.ip_header = s.kind == icmp::Kind::kRaw;
    if (s.kind == icmp::Kind::kRaw) {
      std::memcpy(expected.identifier, request + 4, 2);
    } else if (!icmp::SystemIdentifier(s, expected.identifier)) {
      return false;
    }
    switch (AwaitReply(s, expected)) {
      case Outcome::kReply:
        return true;
      case Outcome::kTimeout:
        continue;
      case Outcome::kFailed:
        return false;
    }
  }
  return false;
}

}  // namespace

std::uint16_t Checksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (length % 2) sum += data[length - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

void BuildRequest(std::uint16_t identifier, std::uint16_t sequence, std::uint32_t ticks,
                  std::uint8_t out[kRequestBytes]) {
  std::memset(out, 0, kRequestBytes);
  out[0] = kEchoRequest;
  out[1] = 0;
  Put16(out + 4, identifier);
  Put16(out + 6, sequence);
  Put32(out + 8, ticks);
  std::uint16_t sum = Checksum(out, kRequestBytes);
  out[2] = static_cast<std::uint8_t>(sum >> 8);
  out[3] = static_cast<std::uint8_t>(sum & 0xFF);
}

bool MatchesReply(const std::uint8_t* data, int length, const net::Ipv4& from,
                  const Expected& expected) {
  int header = expected.ip_header && length > 0 ? (data[0] & 0x0F) * 4 : 0;
  if (length < header + 8) return false;
  const std::uint8_t* icmp = data + header;
  if (icmp[0] != kEchoReply) return false;
  if (from != expected.target) return false;
  if (icmp[4] != expected.identifier[0] || icmp[5] != expected.identifier[1]) return false;
  return (icmp[6] | icmp[7] << 8) == expected.sequence;
}

bool Ping(const char* host) {
  if (!net::Startup(2, 2)) return false;
  bool alive = PingStarted(host);
  net::Cleanup();
  return alive;
}

}  // namespace qm::ping

extern "C" QM_API QM_BOOL QM_CALL Ping(const char* host) {
  return qm::Guarded<QM_BOOL>(0, [&]() -> QM_BOOL { return qm::ping::Ping(host); });
}
