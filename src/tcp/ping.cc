#include "tcp/ping.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "frame/export.h"
#include "frame/resolve.h"
#include "platform/clock.h"
#include "platform/icmp.h"

namespace qm::ping {
namespace {

constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;
constexpr int kSweepReceiveBufferBytes = 1 << 20;
// How many requests of a large round go out before the replies that came
// meanwhile are taken.
constexpr int kRequestsBetweenTakes = 32;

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

std::uint32_t Key(const net::Ipv4& a) {
  return static_cast<std::uint32_t>(a.a[0]) << 24 | static_cast<std::uint32_t>(a.a[1]) << 16 |
         static_cast<std::uint32_t>(a.a[2]) << 8 | a.a[3];
}

// The hosts of one sweep, sorted by address so that a reply finds its host
// by its sender.
class Sweep {
 public:
  Sweep(const icmp::EchoSocket& s, std::vector<net::Ipv4> hosts)
      : s_(s), hosts_(std::move(hosts)), state_(hosts_.size(), State::kAsking) {
    identifier_[0] = static_cast<std::uint8_t>(icmp::ProcessId() & 0xFF);
    identifier_[1] = static_cast<std::uint8_t>((icmp::ProcessId() >> 8) & 0xFF);
  }

  // False when the socket failed: then no host counts as answering.
  bool Run() {
    for (int attempt = 0; attempt < kTries; ++attempt) {
      if (!SendRound(static_cast<std::uint16_t>(attempt))) return false;
      if (!AwaitRound(static_cast<std::uint16_t>(attempt))) return false;
      if (asking_ == 0) break;
    }
    return true;
  }

  bool Answered(const net::Ipv4& host) const {
    std::size_t i = IndexOf(host);
    return i < hosts_.size() && state_[i] == State::kAnswered;
  }

 private:
  // The host's place in the sorted list, or hosts_.size() when it is not there.
  std::size_t IndexOf(const net::Ipv4& host) const {
    auto it = std::lower_bound(hosts_.begin(), hosts_.end(), Key(host),
                               [](const net::Ipv4& a, std::uint32_t k) { return Key(a) < k; });
    if (it == hosts_.end() || Key(*it) != Key(host)) return hosts_.size();
    return static_cast<std::size_t>(it - hosts_.begin());
  }

  enum class State { kAsking, kAnswered, kFailed };

  // Sends this round's request to every host still asked. A send that
  // times out uses up the host's try; any other send error ends the host's
  // tries, as it ends Ping. Once a send has timed out (the system's queue
  // does not drain), the round's other requests count as timed out too
  // rather than each waiting out its own time. Replies that arrive
  // meanwhile are taken at once, so that the socket's queue does not
  // overflow with a large sweep.
  bool SendRound(std::uint16_t sequence) {
    std::uint8_t request[kRequestBytes];
    bool stuck = false;
    int unread = 0;  // requests sent since the replies were last taken
    asking_ = 0;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      if (state_[i] != State::kAsking) continue;
      ++asking_;
      if (stuck) continue;
      BuildRequest(static_cast<std::uint16_t>(identifier_[0] | identifier_[1] << 8), sequence,
                   TickCount(), request);
      if (net::SendTo(s_.handle, request, kRequestBytes, hosts_[i], 0) < 0) {
        int error = net::LastError();
        if (error == net::kWsaEtimedout || error == net::kWsaEwouldblock) {
          stuck = true;
          continue;
        }
        state_[i] = State::kFailed;
        --asking_;
        continue;
      }
      if (s_.kind == icmp::Kind::kDatagram && !have_system_identifier_) {
        // The system chose the identifier with the first send.
        if (!icmp::SystemIdentifier(s_, identifier_)) return false;
        have_system_identifier_ = true;
      }
      if (++unread == kRequestsBetweenTakes) {
        unread = 0;
        if (!TakeReplies(sequence, 0)) return false;
      }
    }
    return true;
  }

  // Waits for the round's replies until every asked host answered or the
  // round's time is up.
  bool AwaitRound(std::uint16_t sequence) {
    const std::int64_t deadline = MonotonicMs() + kReplyWaitMs;
    while (asking_ > 0) {
      std::int64_t left_ms = deadline - MonotonicMs();
      if (left_ms <= 0) return true;
      if (!TakeReplies(sequence, left_ms * 1000)) return false;
    }
    return true;
  }

  // Waits up to wait_us for a datagram (0: does not wait), then takes what
  // has arrived, as long as a host of the round has not answered. A reply
  // of an asked host to this round or an earlier one counts: a host whose
  // echo takes longer than one round's wait is alive, not silent. Anything
  // else (another host's reply, the reply to another thread's ping, this
  // process's own request seen on loopback) is dropped, so that it can
  // neither make a silent host look alive nor hide the reply that counts.
  bool TakeReplies(std::uint16_t sequence, std::int64_t wait_us) {
    std::uint8_t reply[kBufferBytes];
    if (wait_us > 0) {
      int ready = net::WaitReadable(s_.handle, wait_us);
      if (ready == 0) return true;
      if (ready < 0) return net::LastError() == net::kWsaEtimedout;
    }
    while (asking_ > 0) {
      net::Ipv4 from;
      int n = net::RecvFrom(s_.handle, reply, kBufferBytes, &from, nullptr);
      if (n < 0) {
        int error = net::LastError();
        return error == net::kWsaEwouldblock || error == net::kWsaEtimedout;
      }
      std::size_t i = IndexOf(from);
      if (i == hosts_.size() || state_[i] != State::kAsking) continue;
      Expected expected{};
      expected.target = from;
      std::memcpy(expected.identifier, identifier_, 2);
      expected.last_sequence = sequence;
      expected.first_ticks = first_ticks_;
      expected.ip_header = s_.kind == icmp::Kind::kRaw;
      if (!MatchesReply(reply, n, from, expected)) continue;
      state_[i] = State::kAnswered;
      --asking_;
    }
    return true;
  }

  const icmp::EchoSocket& s_;
  std::vector<net::Ipv4> hosts_;  // sorted, each once
  std::vector<State> state_;
  std::size_t asking_ = 0;      // hosts of the round still without a reply
  std::uint8_t identifier_[2];  // as the requests carry it on the wire
  bool have_system_identifier_ = false;
  const std::uint32_t first_ticks_ = TickCount();  // no request of the call is older
};

std::vector<net::Ipv4> SortedOnce(std::vector<net::Ipv4> hosts) {
  std::sort(hosts.begin(), hosts.end(),
            [](const net::Ipv4& x, const net::Ipv4& y) { return Key(x) < Key(y); });
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

// REQUIRES: the socket library is started.
std::vector<bool> PingAllStarted(const std::vector<net::Ipv4>& targets, bool* cannot_ask) {
  std::vector<bool> alive(targets.size(), false);
  if (cannot_ask != nullptr) *cannot_ask = false;
  icmp::EchoSocket s = icmp::OpenEcho();
  if (s.handle == net::kInvalidHandle) {
    // Refused for want of rights: the system's own echo service, where it
    // has one, needs none.
    const int why = net::LastError();
    if (why == net::kWsaEacces) {
      const std::vector<net::Ipv4> sorted = SortedOnce(targets);
      std::vector<bool> answered;
      if (icmp::ServicePingAll(sorted, kTries, kReplyWaitMs, &answered)) {
        for (std::size_t i = 0; i < targets.size(); ++i) {
          auto it =
              std::lower_bound(sorted.begin(), sorted.end(), Key(targets[i]),
                               [](const net::Ipv4& a, std::uint32_t k) { return Key(a) < k; });
          alive[i] = answered[static_cast<std::size_t>(it - sorted.begin())];
        }
        return alive;
      }
      if (cannot_ask != nullptr) *cannot_ask = net::LastError() == net::kWsaEacces;
    }
    return alive;
  }
  SocketCloser closer(s.handle);
  if (!net::SetRecvTimeout(s.handle, kReplyWaitMs)) return alive;
  if (!net::SetSendTimeout(s.handle, kSendWaitMs)) return alive;
  // Replies are taken as long as there are any, then waited for; a send
  // that finds the system's queue full gives up at once.
  if (!net::SetNonBlocking(s.handle, true)) return alive;
  // Room for the replies of a large sweep; where the system allows less,
  // what overflows is asked again in the next round.
  if (targets.size() > 64) net::SetRecvBuffer(s.handle, kSweepReceiveBufferBytes);
  Sweep sweep(s, SortedOnce(targets));
  if (!sweep.Run()) return alive;
  for (std::size_t i = 0; i < targets.size(); ++i) alive[i] = sweep.Answered(targets[i]);
  return alive;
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
  if ((icmp[6] | icmp[7] << 8) > expected.last_sequence) return false;
  if (length < header + kRequestBytes) return true;  // no data echoed to tell calls apart
  const std::uint32_t ticks =
      static_cast<std::uint32_t>(icmp[8]) | static_cast<std::uint32_t>(icmp[9]) << 8 |
      static_cast<std::uint32_t>(icmp[10]) << 16 | static_cast<std::uint32_t>(icmp[11]) << 24;
  return ticks - expected.first_ticks < 0x80000000u;  // not before the call, across a wrap
}

Answer Ask(const char* host) {
  if (!net::Startup(2, 2)) return Answer::kSilent;
  net::Ipv4 target;
  bool cannot_ask = false;
  bool alive = FindTarget(host, &target) && PingAllStarted({target}, &cannot_ask).front();
  net::Cleanup();
  if (alive) return Answer::kAlive;
  return cannot_ask ? Answer::kCannotAsk : Answer::kSilent;
}

bool Ping(const char* host) { return Ask(host) == Answer::kAlive; }

std::vector<bool> PingAll(const std::vector<net::Ipv4>& targets, bool* cannot_ask) {
  if (cannot_ask != nullptr) *cannot_ask = false;
  if (targets.empty()) return {};
  if (!net::Startup(2, 2)) return std::vector<bool>(targets.size(), false);
  std::vector<bool> alive = PingAllStarted(targets, cannot_ask);
  net::Cleanup();
  return alive;
}

}  // namespace qm::ping

extern "C" QM_API QM_BOOL QM_CALL Ping(const char* host) {
  return qm::Guarded<QM_BOOL>(0, [&]() -> QM_BOOL { return qm::ping::Ping(host); });
}
