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

// The echo request of one try: type 8, code 0, checksum, identifier,
// sequence, and the tick count as data; 16- and 32-bit fields least
// significant byte first.
void BuildRequest(std::uint16_t identifier, std::uint16_t sequence, std::uint32_t ticks,
                  std::uint8_t out[kRequestBytes]);

// Internet checksum (RFC 1071) of `length` bytes, as it is stored: the two
// bytes of the result in memory order.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t length);

// What a received datagram must be to count as the reply to a try.
struct Expected {
  net::Ipv4 target;             // the reply comes from the pinged host
  std::uint8_t identifier[2];   // as the request carried it on the wire
  std::uint16_t sequence;       // the try's number
  bool ip_header;               // raw sockets deliver the IPv4 header first
};

// Whether `data` (as received, from `from`) is an echo reply to the try.
bool MatchesReply(const std::uint8_t* data, int length, const net::Ipv4& from,
                  const Expected& expected);

// Up to four echo requests to `host` (a name or dotted text); true when the
// host answered one of them. Every failure is false.
bool Ping(const char* host);

// One round of liveness for several hosts at once, on one socket: each
// round sends every host that has not answered yet its next request
// (sequences 0 to 3, as Ping does), then waits up to kReplyWaitMs for the
// replies, which are told apart by sender, identifier and sequence. So each
// host keeps Ping's four tries and its bound of about a second, however
// many hosts are silent. A host listed twice is asked once. alive[i] tells
// whether targets[i] answered; every failure of the socket is false for
// all.
std::vector<bool> PingAll(const std::vector<net::Ipv4>& targets);

}  // namespace qm::ping

#endif  // QM_TCP_PING_H_
