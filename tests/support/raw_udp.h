// A UDP socket of the test's own (through the platform seam, not the
// library's exports), to play a peer that misbehaves.
#ifndef QM_TESTS_SUPPORT_RAW_UDP_H_
#define QM_TESTS_SUPPORT_RAW_UDP_H_

#include <cstdint>
#include <string>

#include "platform/net.h"
#include "support/testenv.h"

namespace qmtest {

// Another port of the test range (10000 to 31999) to try when `port` is
// taken: under wine every UDP socket is bound to all addresses, so a port of
// one test can be in use by a program of another build tree.
inline int AlternatePort(int port, int attempt) {
  return 10000 + (port - 10000 + attempt * 1009) % 22000;
}

class RawUdp {
 public:
  // Binds to host and port, or to an alternate port when that one is taken;
  // port() tells which, and the first form also updates the caller's port.
  RawUdp(const std::string& host, int& port) : RawUdp(host, static_cast<int&&>(port)) {
    port = port_;
  }
  RawUdp(const std::string& host, int&& port) : port_(port) {
    qm::net::LookupIpv4(host.c_str(), &addr_);
    h_ = qm::net::OpenUdp();
    if (h_ == qm::net::kInvalidHandle) return;
    for (int attempt = 0; attempt < 20 && !bound_; ++attempt) {
      port_ = AlternatePort(port, attempt);
      bound_ = qm::net::Bind(h_, addr_, static_cast<std::uint16_t>(port_));
    }
    qm::net::SetRecvTimeout(h_, 20);
    qm::net::SetRecvBuffer(h_, 1 << 20);
  }
  ~RawUdp() {
    if (h_ != qm::net::kInvalidHandle) qm::net::Close(h_);
  }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  bool Bound() const { return bound_; }
  int port() const { return port_; }

  void SendTo(const std::string& host, int port, const std::string& bytes) {
    qm::net::Ipv4 to;
    qm::net::LookupIpv4(host.c_str(), &to);
    qm::net::SendTo(h_, bytes.data(), static_cast<int>(bytes.size()), to,
                    static_cast<std::uint16_t>(port));
  }

  void SetReceiveTimeout(int ms) { qm::net::SetRecvTimeout(h_, ms); }

  // One receive within the socket's time-out (20 ms unless set otherwise).
  bool ReceiveOnce(std::string* datagram, int* from_port = nullptr,
                   std::string* from_host = nullptr) {
    std::string buf(65536, '\0');
    qm::net::Ipv4 from;
    std::uint16_t port = 0;
    int n = qm::net::RecvFrom(h_, &buf[0], static_cast<int>(buf.size()), &from, &port);
    if (n <= 0) return false;
    if (from_port) *from_port = port;
    if (from_host) {
      *from_host = std::to_string(from.a[0]) + "." + std::to_string(from.a[1]) + "." +
                   std::to_string(from.a[2]) + "." + std::to_string(from.a[3]);
    }
    *datagram = buf.substr(0, static_cast<size_t>(n));
    return true;
  }

  // The next datagram within about timeout_ms, or false.
  bool Receive(std::string* datagram, int timeout_ms = 3000, int* from_port = nullptr) {
    std::string buf(65536, '\0');
    std::int64_t deadline = NowMs() + timeout_ms;
    do {
      qm::net::Ipv4 from;
      std::uint16_t port = 0;
      int n = qm::net::RecvFrom(h_, &buf[0], static_cast<int>(buf.size()), &from, &port);
      if (n > 0) {
        if (from_port) *from_port = port;
        *datagram = buf.substr(0, static_cast<size_t>(n));
        return true;
      }
    } while (NowMs() < deadline);
    return false;
  }

 private:
  int h_ = qm::net::kInvalidHandle;
  int port_;
  qm::net::Ipv4 addr_;
  bool bound_ = false;
};

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_RAW_UDP_H_
