// ICMP echo sockets on Linux: raw where the process may, else the
// unprivileged datagram kind.
#include "platform/icmp.h"

#include <netinet/in.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/posix/errors.h"
#include "platform/posix/fd.h"

namespace qm::icmp {
namespace {

std::atomic<bool> g_raw_available{true};
std::atomic<bool> g_datagram_available{true};

int Open(int type) {
  int fd = posix::AboveStdio(socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (fd < 0) net::SetLastSocketErrorFromErrno(errno);
  return fd;
}

// Lets only echo replies that carry this process's identifier through: a
// raw socket gets a copy of every echo reply that reaches the machine, and
// another program's burst of them (a thousand peers pinged at once) could
// fill the socket's queue and push out the reply that counts.
void KeepOwnReplies(int fd) {
  // The identifier as the requests carry it: least significant byte first;
  // the filter reads the two bytes as a big-endian half-word.
  const std::uint32_t pid = ProcessId();
  const std::uint32_t wire = (pid & 0xFF) << 8 | ((pid >> 8) & 0xFF);
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X = IPv4 header length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),   // ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHOREPLY, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),  // identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, wire, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFF),  // keep
      BPF_STMT(BPF_RET | BPF_K, 0),       // drop
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // Without it everything still works, only less surely under such floods.
  setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

}  // namespace

EchoSocket OpenEcho() {
  EchoSocket s;
  if (g_raw_available.load()) {
    s.handle = Open(SOCK_RAW);
    if (s.handle >= 0) {
      s.kind = Kind::kRaw;
      // Only echo replies reach the socket: the system's traffic (and this
      // process's own requests on loopback) would only be read and dropped.
      // Without the filter everything still works, so its result is moot.
      struct icmp_filter filter;
      filter.data = ~(1u << ICMP_ECHOREPLY);
      setsockopt(s.handle, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
      KeepOwnReplies(s.handle);
      return s;
    }
  } else {
    net::SetLastSocketError(net::kWsaEacces);
  }
  if (g_datagram_available.load()) {
    s.handle = Open(SOCK_DGRAM);
    if (s.handle >= 0) {
      s.kind = Kind::kDatagram;
      return s;
    }
  } else {
    net::SetLastSocketError(net::kWsaEacces);
  }
  s.handle = net::kInvalidHandle;
  return s;
}

bool SystemIdentifier(const EchoSocket& s, std::uint8_t out[2]) {
  if (s.kind != Kind::kDatagram) return false;
  // The system binds the socket, and so chooses its identifier, on the
  // first send; its "port" is the identifier, in network order like the
  // field of the request.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(s.handle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  std::memcpy(out, &sa.sin_port, 2);
  return true;
}

bool ServicePingAll(const std::vector<net::Ipv4>&, int, int, std::vector<bool>*) {
  return false;  // the datagram socket is Linux's way without rights
}

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(getpid()); }

void SetAvailableForTesting(bool raw, bool datagram) {
  g_raw_available.store(raw);
  g_datagram_available.store(datagram);
}

}  // namespace qm::icmp
