// ICMP echo: the Ping export, and the liveness test of the TCP server's and
// client's detection threads.
#ifndef QM_TCP_PING_H_
#define QM_TCP_PING_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/net.h"

namespace qm::ping {

constexpr int kRequestBytes = 12;
constexpr int kTries = 4;
constexpr int kReplyWaitMs = 150;
constexpr int kSendWaitMs = 100;
constexpr int kBufferBytes = 1024;

// Where the process may not send echo requests, the TCP server's and
// client's detection threads have the system watch each connection with
// keep-alive instead: probes after this long without a word from the peer,
// and the connection given up when one goes unanswered for the interval
// (Linux counts both in whole seconds).
constexpr int kKeepAliveIdleMs = 1000;
constexpr int kKeepAliveIntervalMs = 1000;
constexpr int kKeepAliveCount = 1;

// The echo request of one try: type 8, code 0, checksum, identifier,
// sequence, and the tick count as data; 16- and 32-bit fields least
// significant byte first.
void BuildRequest(std::uint16_t identifier, std::uint16_t sequence, std::uint32_t ticks,
                  std::uint8_t out[kRequestBytes]);

// Internet checksum (RFC 1071) of `length` bytes, as it is stored: the two
// bytes of the result in memory order.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t length);

// What a received datagram must be to count as a reply to the call: a
// reply to any try so far counts, so a host whose echo takes longer than
// one try's wait still answers within the call's tries.
struct Expected {
  net::Ipv4 target;             // the reply comes from the pinged host
  std::uint8_t identifier[2];   // as the request carried it on the wire
  std::uint16_t last_sequence;  // the number of the try under way
  std::uint32_t first_ticks;    // the tick count the call's first request carried
  bool ip_header;               // raw sockets deliver the IPv4 header first
};

// Whether `data` (as received, from `from`) is an echo reply to one of the
// tries 0 to expected.last_sequence of this call: the tick count it echoes
// is not older than the call, so the late reply to an earlier call (which
// used the same identifier and sequences) does not count.
bool MatchesReply(const std::uint8_t* data, int length, const net::Ipv4& from,
                  const Expected& expected);

// What asking a host gave.
enum class Answer {
  kAlive,      // an echo reply came
  kSilent,     // none came (or the host did not resolve, or a send failed)
  kCannotAsk,  // this process may not send echo requests at all
};

// Up to four echo requests to `host` (a name or dotted text); true when the
// host answered one of them. Every failure is false.
bool Ping(const char* host);
// The same, telling a missing right to send echo apart from silence.
Answer Ask(const char* host);

// One round of liveness for several hosts at once, on one socket: each
// round sends every host that has not answered yet its next request
// (sequences 0 to 3, as Ping does), then waits up to kReplyWaitMs for the
// replies, which are told apart by sender and identifier; a reply to any of
// the host's requests so far counts (MatchesReply). So each
// host keeps Ping's four tries and its bound of about a second, however
// many hosts are silent. A host listed twice is asked once. alive[i] tells
// whether targets[i] answered; every failure of the socket is false for
// all. *cannot_ask (when given) tells whether the process may not send echo
// requests at all: then no host answered, and none was asked.
std::vector<bool> PingAll(const std::vector<net::Ipv4>& targets, bool* cannot_ask = nullptr);

}  // namespace qm::ping

#endif  // QM_TCP_PING_H_
