// ICMP echo sockets and the process id that echo requests carry.
//
// A raw ICMP socket sends the 8-byte ICMP header and data that the caller
// builds, and receives every ICMP message that reaches the machine, IPv4
// header first. Where the rights for a raw socket are missing, Linux offers
// the unprivileged ICMP datagram socket: its replies come without the IPv4
// header, the system puts an identifier of its own into each request, and
// it delivers only the replies that carry that identifier. Windows has no
// such socket, but its echo service (iphlpapi) needs no rights.
//
// Sockets are closed, sent on and received from with platform/net.h.
// Thread-safe.
#ifndef QM_PLATFORM_ICMP_H_
#define QM_PLATFORM_ICMP_H_

#include <cstdint>
#include <vector>

#include "platform/net.h"

namespace qm::icmp {

enum class Kind { kRaw, kDatagram };

struct EchoSocket {
  net::Handle handle = net::kInvalidHandle;
  Kind kind = Kind::kRaw;
};

// A raw ICMP socket where the rights allow, else the datagram socket; an
// invalid handle (net::LastError tells why) when neither opens.
EchoSocket OpenEcho();

// The identifier, as its two bytes stand on the wire, that the system puts
// into the requests of a datagram socket. False for a raw socket, whose
// requests carry the caller's own.
bool SystemIdentifier(const EchoSocket& s, std::uint8_t out[2]);

// Asks the system's echo service, where it has one that needs no rights
// (Windows), whether each of `targets` answers: up to `tries` requests to
// each host that has not answered yet, one every try_wait_ms, a reply to
// any of them counting until the last try's wait ends. (*alive)[i] tells
// whether targets[i] answered. False when there is no such service or it
// cannot be used (net::LastError is then kWsaEacces when the process may
// not send echo requests at all); the caller's error is kept where the
// system has no such service (Linux).
bool ServicePingAll(const std::vector<net::Ipv4>& targets, int tries, int try_wait_ms,
                    std::vector<bool>* alive);

// Id of the calling process.
std::uint32_t ProcessId();

// Lets tests take away the raw socket, and the unprivileged way (the
// datagram socket on Linux, the echo service on Windows), to reach what a
// process without the rights for them sees. Both are available by default.
void SetAvailableForTesting(bool raw, bool unprivileged);

}  // namespace qm::icmp

#endif  // QM_PLATFORM_ICMP_H_
