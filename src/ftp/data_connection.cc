#include "ftp/data_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/resolve.h"
#include "platform/clock.h"

namespace qm::ftp {
namespace {

void CloseIfOpen(net::Handle* h) {
  if (*h != net::kInvalidHandle) {
    net::Close(*h);
    *h = net::kInvalidHandle;
  }
}

// Connects to the server's data port without blocking the halt: the
// connect is waited for in slices. 1, or kConnectFailed.
int ConnectData(FtpSession& s, std::uint16_t port, net::Handle* data) {
  *data = net::OpenTcp();
  if (*data == net::kInvalidHandle) return kSocketCreateFailed;
  net::SetNonBlocking(*data, true);
  if (net::Connect(*data, s.server, port)) return kOk;
  int e = net::LastError();
  if (e != net::kWsaEwouldblock && e != net::kWsaEinprogress) return kConnectFailed;
  std::int64_t deadline = MonotonicMs() + kDataConnectionBoundMs;
  for (;;) {
    if (s.halting) return kConnectFailed;
    std::int64_t left = deadline - MonotonicMs();
    if (left <= 0) return kConnectFailed;
    int rc = net::AwaitConnect(*data, std::min<std::int64_t>(left, 20) * 1000);
    if (rc == 1) return kOk;
    if (rc < 0) return kConnectFailed;
  }
}

// EPSV, then PASV: the server's data port, or the failure.
int PassivePort(FtpSession& s, std::uint16_t* port) {
  Reply reply;
  int rc = s.link.Command("EPSV", "", &reply, kReplyStartBoundMs, &s.halting);
  if (rc != kOk) return rc;
  if (CheckReply(reply.text, 229) == kOk) {
    int p = PortFromEpsv(reply.text);
    if (p > 0) {
      *port = static_cast<std::uint16_t>(p);
      return kOk;
    }
  }
  // Refused, or no port in it: the older command.
  rc = s.link.Command("PASV", "", &reply, kReplyStartBoundMs, &s.halting);
  if (rc != kOk) return rc;
  if (int check = CheckReply(reply.text, 227); check != kOk) return check;
  net::Ipv4 named;
  int p = PortFromPasv(reply.text, &named);
  if (p <= 0) return -227;
  *port = static_cast<std::uint16_t>(p);
  return kOk;
}

// Reads an unsigned decimal number of at most `digits` digits at *p.
bool ReadNumber(const char** p, int digits, unsigned* value) {
  const char* q = *p;
  unsigned v = 0;
  int n = 0;
  while (*q >= '0' && *q <= '9' && n < digits) {
    v = v * 10 + static_cast<unsigned>(*q - '0');
    ++q;
    ++n;
  }
  if (n == 0 || (*q >= '0' && *q <= '9')) return false;
  *p = q;
  *value = v;
  return true;
}

}  // namespace

void DataChannel::CloseListener() { CloseIfOpen(&listener); }
void DataChannel::CloseData() { CloseIfOpen(&data); }

int OpenDataChannel(FtpSession& s, DataChannel* channel) {
  if (!s.passive) return OpenDataListener(s, &channel->listener);
  std::uint16_t port = 0;
  int rc = PassivePort(s, &port);
  if (rc != kOk) return rc;
  return ConnectData(s, port, &channel->data);
}

int PortFromEpsv(const char* reply) {
  const char* open = std::strchr(reply, '(');
  if (open == nullptr) return 0;
  char d = open[1];
  // The delimiter is one printable character, the same four times.
  if (d < 33 || d > 126 || (d >= '0' && d <= '9')) return 0;
  if (open[2] != d || open[3] != d) return 0;
  const char* p = open + 4;
  unsigned port = 0;
  if (!ReadNumber(&p, 5, &port)) return 0;
  if (p[0] != d || p[1] != ')') return 0;
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
}

int PortFromPasv(const char* reply, net::Ipv4* address) {
  // After the code, the first place where six numbers follow (servers write
  // them in parentheses, after "=", or bare, and some put words with digits
  // before them).
  const char* p = reply;
  for (int i = 0; i < 3 && *p != '\0'; ++i) ++p;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') continue;
    const char* q = p;
    unsigned n[6];
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i) {
      ok = ReadNumber(&q, 3, &n[i]) && n[i] <= 255;
      if (ok && i < 5) ok = *q++ == ',';
    }
    if (!ok) continue;
    for (int i = 0; i < 4; ++i) address->a[i] = static_cast<std::uint8_t>(n[i]);
    unsigned port = n[4] * 256 + n[5];
    return port > 0 ? static_cast<int>(port) : 0;
  }
  return 0;
}

std::string PortArgument(const char* local_address, int port) {
  std::string host = local_address;
  std::replace(host.begin(), host.end(), '.', ',');
  char tail[16];
  std::snprintf(tail, sizeof tail, ",%d,%d", port / 256, port % 256);
  return host + tail;
}

int OpenDataListener(FtpSession& s, net::Handle* listener) {
  *listener = net::OpenTcp();
  if (*listener == net::kInvalidHandle) return kSocketCreateFailed;
  int port = TakeDataPort();
  // Every process starts its data ports at 5000: the connections of an
  // earlier one may still wait out TIME_WAIT on the port, which Windows lets
  // a listener bind and POSIX only with SO_REUSEADDR.
  net::AllowRebindInTimeWait(*listener);
  net::Ipv4 local;
  if (!ParseDotted(s.local_address, &local) ||
      !net::Bind(*listener, local, static_cast<std::uint16_t>(port))) {
    return kBindFailed;
  }
  if (!net::Listen(*listener, 1)) return kListenFailed;
  net::SetNonBlocking(*listener, true);
  Reply reply;
  // Whether the line went out or a reply came does not matter: without a
  // 200 the check fails (0 for no reply).
  s.link.Command("PORT ", PortArgument(s.local_address, port).c_str(), &reply, kReplyStartBoundMs,
                 &s.halting);
  return CheckReply(reply.text, 200);
}

int TryAccept(net::Handle listener, const net::Ipv4& server, net::Handle* data) {
  for (;;) {
    net::Ipv4 peer;
    std::uint16_t peer_port = 0;
    net::Handle h = net::Accept(listener, &peer, &peer_port);
    if (h == net::kInvalidHandle) {
      int e = net::LastError();
      if (e == net::kWsaEwouldblock || e == net::kWsaEconnreset || e == net::kWsaEconnaborted) {
        return 0;
      }
      return -1;
    }
    // Only the server may deliver the data: anyone else is turned away.
    if (peer != server) {
      net::Close(h);
      continue;
    }
    net::SetNonBlocking(h, true);
    *data = h;
    return 1;
  }
}

}  // namespace qm::ftp
