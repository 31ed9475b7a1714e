#include "tb/udp.h"

#include <cstdint>

#include "frame/export.h"
#include "frame/resolve.h"
#include "platform/net.h"

namespace qm::udp {
namespace {

constexpr int kDefaultTimeoutMs = 100;
constexpr int kBufferBytes = 65536;

// Keeps the low 16 bits: 65536 becomes 0 and is refused as kPortZero, while 65537 becomes port 1.
std::uint16_t Port16(int port) { return static_cast<std::uint16_t>(port & 0xFFFF); }

}  // namespace

int Open(const char* local_host, int port, int timeout_ms) {
  if (Port16(port) == 0) return kPortZero;
  if (timeout_ms == 0) timeout_ms = kDefaultTimeoutMs;
  net::Startup(2, 0);
  net::Ipv4 local;
  int rc = ResolveHostAddress(local_host, &local);
  if (rc != kResolveOk) {
    net::Cleanup();
    return rc;
  }
  net::Handle s = net::OpenUdp();
  if (s == net::kInvalidHandle) {
    net::Cleanup();
    return kNoSocket;
  }
  if (!net::Bind(s, local, Port16(port))) {
    net::Close(s);
    net::Cleanup();
    return kBindFailed;
  }
  // The results of the options do not decide the open.
  net::SetSendTimeout(s, timeout_ms);
  net::SetRecvTimeout(s, timeout_ms);
  net::SetSendBuffer(s, kBufferBytes);
  net::SetRecvBuffer(s, kBufferBytes);
  return s;
}

int Write(int socket, const char* peer_host, int peer_port, const char* data, int length) {
  if (Port16(peer_port) == 0) return kPortZero;
  if (length <= 0) return kBadLength;
  net::Ipv4 peer;
  int rc = ResolveHostAddress(peer_host, &peer);
  if (rc != kResolveOk) return rc;
  return WriteTo(socket, peer, Port16(peer_port), data, length);
}

int WriteTo(int socket, const net::Ipv4& to, std::uint16_t port, const char* data, int length) {
  if (port == 0) return kPortZero;
  if (length <= 0) return kBadLength;
  int sent = net::SendTo(socket, data, length, to, port);
  if (sent <= 0) return kSendFailed;
  // The limit itself still counts as a normal send: 10000 bytes return 10000, 10001 return -9.
  if (sent > kLargeDatagram) return kSentLarge;
  return sent;
}

int Read(int socket, char* sender_addr, short* sender_port, char* data, int* error_out) {
  net::Ipv4 from;
  std::uint16_t from_port = 0;
  // Asking for at most 40960 bytes puts the terminator at data[40960] at the latest, the last byte
  // of the room the caller must provide.
  int n = net::RecvFrom(socket, data, kMaxDatagram, &from, &from_port);
  if (n > 0) {
    FormatDotted(from, sender_addr);
    *sender_port = static_cast<short>(from_port);
    data[n] = '\0';
    return n;
  }
  // An empty datagram gives n == 0 without a socket error, so LastError, which could still hold an
  // older one, is asked only after a negative count.
  int error = n < 0 ? net::LastError() : 0;
  if (error_out) *error_out = error;
  data[0] = '\0';
  sender_addr[0] = '\0';
  return error == net::kWsaEnotsock ? kNotSocket : 0;
}

int Close(int socket) {
  bool closed = net::Close(socket);
  // Runs even when the close failed, so call Close once per successful Open.
  net::Cleanup();
  return closed ? 1 : kCloseFailed;
}

}  // namespace qm::udp

extern "C" {

QM_API int QM_CALL OpenUdpSocket(const char* local_host, int local_port, int timeout_ms) {
  return qm::Guarded<int>(qm::udp::kNoSocket,
                          [&] { return qm::udp::Open(local_host, local_port, timeout_ms); });
}

QM_API int QM_CALL WriteUdpSocket(int socket, const char* peer_host, int peer_port,
                                  const char* data, int length) {
  return qm::Guarded<int>(qm::udp::kSendFailed, [&] {
    return qm::udp::Write(socket, peer_host, peer_port, data, length);
  });
}

QM_API int QM_CALL ReadUdpSocket(int socket, char* sender_addr, short* sender_port, char* data) {
  return qm::Guarded<int>(0, [&] { return qm::udp::Read(socket, sender_addr, sender_port, data); });
}

QM_API int QM_CALL CloseUdpSocket(int socket) {
  return qm::Guarded<int>(qm::udp::kCloseFailed, [&] { return qm::udp::Close(socket); });
}

}  // extern "C"
