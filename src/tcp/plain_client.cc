/*
 * Hands the host a connected TCP socket as a bare handle, which it passes back to write, read and
 * close. Nothing is kept here between calls. A successful connect leaves one start of the socket
 * library open, and the close ends it with the socket, while a failed connect undoes its own.
 */
#include "tcp/plain_client.h"

#include <cstdint>

#include "frame/export.h"
#include "frame/resolve.h"
#include "platform/net.h"
#include "tb/udp.h"

namespace qm::plain {

int Connect(const char* server_host, int port, int timeout_ms) {
  net::Startup(2, 0);
  net::Ipv4 server;
  int rc = ResolveHostAddress(server_host, &server);
  if (rc != kResolveOk) {
    net::Cleanup();
    return rc;
  }
  net::Handle h = net::OpenTcp();
  if (h == net::kInvalidHandle) {
    net::Cleanup();
    return kNoSocket;
  }
  // Only the low 16 bits of the port count, so 65616 connects to port 80.
  if (!net::Connect(h, server, static_cast<std::uint16_t>(port & 0xFFFF))) {
    net::Close(h);
    net::Cleanup();
    return kConnectFailed;
  }
  // Set after the connect, so timeout_ms does not bound the connect itself.
  net::SetSendTimeout(h, timeout_ms);
  net::SetRecvTimeout(h, timeout_ms);
  return h;
}

int Write(int socket, const char* data, int length) {
  if (length > kMaxWrite || length <= 0) return kBadLength;
  if (socket == 0) return kWriteFailed;
  net::Send(socket, &kProbe, 1, /*urgent=*/true);  // its outcome does not count
  int n = net::Send(socket, data, length);
  // The count leaves out the probe byte.
  return n < 0 ? kWriteFailed : n;
}

int Read(int socket, char* buffer) {
  // A failed wait also gives 0, like no data in time.
  if (net::WaitReadable(socket, kReadWaitUs) != 1) return 0;
  int n = net::Recv(socket, buffer, kReadBytes);
  if (n == 0) return kPeerClosed;
  if (n < 0) return kReadFailed;
  // The zero lands at index 8192, not after the n bytes, so only the returned count marks where
  // the data ends.
  buffer[kReadBytes] = '\0';
  return n;
}

}  // namespace qm::plain

extern "C" {

QM_API int QM_CALL ConnectToServer(const char* server_host, int port, int timeout_ms) {
  return qm::Guarded<int>(qm::plain::kNoSocket,
                          [&] { return qm::plain::Connect(server_host, port, timeout_ms); });
}

QM_API int QM_CALL WriteTcpClient(int socket, const char* data, int length) {
  return qm::Guarded<int>(qm::plain::kWriteFailed,
                          [&] { return qm::plain::Write(socket, data, length); });
}

QM_API int QM_CALL ReadTcpClient(int socket, char* buffer) {
  return qm::Guarded<int>(0, [&] { return qm::plain::Read(socket, buffer); });
}

// Closes like CloseUdpSocket: the socket, then one start of the socket
// library.
QM_API int QM_CALL CloseTcpSocket(int socket) {
  return qm::Guarded<int>(qm::udp::kCloseFailed, [&] { return qm::udp::Close(socket); });
}

}  // extern "C"
