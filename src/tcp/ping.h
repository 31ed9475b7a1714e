// ICMP echo: the Ping export, and the liveness test of the TCP server's and
// client's detection threads.
#ifndef QM_TCP_PING_H_
#define QM_TCP_PING_H_

#include <cstddef>
#include <cstdint>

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

}  // namespace qm::ping

#endif  // QM_TCP_PING_H_
