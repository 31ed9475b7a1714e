// qm udp, qm ping, qm tcp: plain datagrams, echo, the TCP message server
// and client.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "console.h"
#include "quelmarn.h"

namespace qmcli {
namespace {

constexpr int kUdpTimeoutMs = 200;

std::string MessageArgument(const Invocation& inv, const std::string& text, bool* ok) {
  *ok = true;
  std::string message = text == "-" ? ReadStdin() : text;
  if (inv.Has("hex")) {
    *ok = FromHex(message, &message);
    return message;
  }
  return FromTerminal(message);
}

std::string Shown(const Invocation& inv, const std::string& bytes) {
  return inv.Has("hex") ? ToHex(bytes) : ForTerminal(bytes);
}

int OpenUdp(const Invocation& inv, int* socket) {
  long long port = 0;
  if (!inv.GetInt("port", 0, &port)) return kUsage;
  std::string local = inv.Get("local", "127.0.0.1");
  if (port != 0) {
    int s = OpenUdpSocket(local.c_str(), static_cast<int>(port), kUdpTimeoutMs);
    if (s <= 0) return Fail("OpenUdpSocket", "udp", s);
    *socket = s;
    return kOk;
  }
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  int start = static_cast<int>(static_cast<unsigned long long>(ticks) % 20000);
  int s = 0;
  for (int i = 0; i < 200; ++i) {
    s = OpenUdpSocket(local.c_str(), 40000 + (start + i * 37) % 20000, kUdpTimeoutMs);
    if (s > 0) {
      *socket = s;
      return kOk;
    }
    if (s != -3) break;
  }
  return Fail("OpenUdpSocket", "udp", s);
}

int UdpSend(const Invocation& inv) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(inv.Get("to"), &host, &port)) return UsageError("--to needs HOST:PORT");
  bool ok = false;
  std::string data = MessageArgument(inv, inv.Positional()[0], &ok);
  if (!ok) return UsageError("the data is not hexadecimal");
  int s = 0;
  if (int rc = OpenUdp(inv, &s); rc != kOk) return rc;
  int rc = WriteUdpSocket(s, host.c_str(), port, data.data(), static_cast<int>(data.size()));
  CloseUdpSocket(s);
  if (rc <= 0 && rc != -9) return Fail("WriteUdpSocket", "udp", rc);
  std::printf("sent %zu bytes to %s:%d\n", data.size(), host.c_str(), port);
  return kOk;
}

int UdpRecv(const Invocation& inv) {
  long long count = 1, timeout = 0;
  if (!inv.GetInt("count", 1, &count) || !inv.GetInt("timeout", 0, &timeout)) return kUsage;
  if (!inv.Has("port")) return UsageError("--port is needed");
  int s = 0;
  if (int rc = OpenUdp(inv, &s); rc != kOk) return rc;
  std::int64_t deadline = timeout > 0 ? NowMs() + timeout : -1;
  long long received = 0;
  static char data[40961];
  while (!Interrupted() && (count == 0 || received < count) &&
         (deadline < 0 || NowMs() < deadline)) {
    char sender[16];
    short port = 0;
    int n = ReadUdpSocket(s, sender, &port, data);
    if (n == 0) continue;
    if (n < 0) {
      CloseUdpSocket(s);
      return Fail("ReadUdpSocket", "udp", n);
    }
    ++received;
    std::printf("from %s:%u, %d bytes: %s\n", sender, static_cast<unsigned short>(port), n,
                Shown(inv, std::string(data, static_cast<size_t>(n))).c_str());
    std::fflush(stdout);
  }
  CloseUdpSocket(s);
  if (Interrupted()) return kInterrupted;
  if (count != 0 && received < count) {
    std::fprintf(stderr, "qm: %lld of %lld datagrams arrived within the time-out\n", received, count);
    return kFailed;
  }
  return kOk;
}

int PingHost(const Invocation& inv) {
  const std::string& host = inv.Positional()[0];
  bool alive = Ping(host.c_str());
  std::printf("%s %s\n", host.c_str(), alive ? "answers" : "does not answer");
  return alive ? kOk : kFailed;
}

int TcpServe(const Invocation& inv) {
  long long port = 0, count = 0;
  if (!inv.GetInt("port", 0, &port) || !inv.GetInt("count", 0, &count)) return kUsage;
  if (port <= 0) return UsageError("--port is needed");
  std::string local = inv.Get("local", "127.0.0.1");
  int server = TS_OpenTcpServer(local.c_str(), static_cast<int>(port), 5, 1000);
  if (server <= 0) return Fail("TS_OpenTcpServer", "tcp", server);
  if (int rc = TS_StartAccept(server); rc != 1) {
    TS_CloseTcpServer(server);
    return Fail("TS_StartAccept", "tcp", rc);
  }
  std::printf("serving on %s:%lld%s\n", local.c_str(), port, inv.Has("echo") ? ", echoing" : "");
  std::fflush(stdout);
  std::vector<int> connections;
  long long messages = 0;
  static char buffer[8193];
  while (!Interrupted() && (count == 0 || messages < count)) {
    int connection = 0;
    char peer[16] = "";
    short peer_port = 0;
    while (TS_AcceptConn(server, &connection, peer, &peer_port) == 1) {
      connections.push_back(connection);
      std::printf("connection %d from %s:%u\n", connection, peer,
                  static_cast<unsigned short>(peer_port));
      std::fflush(stdout);
    }
    for (size_t i = 0; i < connections.size();) {
      int c = connections[i];
      int n = TS_ReadMsg(server, c, buffer, sizeof buffer);
      if (n == -36 || n == -49) {
        std::printf("connection %d closed\n", c);
        std::fflush(stdout);
        connections.erase(connections.begin() + static_cast<long>(i));
        continue;
      }
      if (n > 0) {
        ++messages;
        std::string message(buffer, static_cast<size_t>(n));
        std::printf("connection %d, %d bytes: %s\n", c, n, Shown(inv, message).c_str());
        std::fflush(stdout);
        if (inv.Has("echo")) {
          int sent = TS_SendMsg(server, c, message.data(), n);
          if (sent < 0) Fail("TS_SendMsg", "tcp", sent);
        }
      } else if (n < 0) {
        Fail("TS_ReadMsg", "tcp", n);
      }
      ++i;
    }
    SleepMs(10);
  }
  TS_CloseTcpServer(server);
  return Interrupted() ? kInterrupted : kOk;
}

int TcpConnect(const Invocation& inv) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(inv.Positional()[0], &host, &port)) {
    return UsageError("the server must be HOST:PORT");
  }
  long long wait = 500;
  if (!inv.GetInt("wait", 500, &wait)) return kUsage;
  int c = TC_ConnToServer(host.c_str(), port, 1000);
  if (c <= 0) return Fail("TC_ConnToServer", "tcp", c);
  if (inv.Has("detect")) TC_StartDect(c);
  std::vector<std::string> messages(inv.Positional().begin() + 1, inv.Positional().end());
  bool from_stdin = messages.empty();
  static char buffer[8193];
  int status = kOk;
  bool closed = false;
  size_t sent_count = 0;
  auto read_replies = [&] {
    std::int64_t quiet_until = NowMs() + wait;
    while (NowMs() < quiet_until && !Interrupted()) {
      int n = TC_ReadMsg(c, buffer, sizeof buffer);
      if (n > 0) {
        std::printf("reply, %d bytes: %s\n", n,
                    Shown(inv, std::string(buffer, static_cast<size_t>(n))).c_str());
        std::fflush(stdout);
        quiet_until = NowMs() + wait;
      } else if (n == -36 || n == -49) {
        std::printf("the server closed the connection\n");
        closed = true;
        return false;
      } else if (n < 0) {
        status = Fail("TC_ReadMsg", "tcp", n);
        return false;
      }
    }
    return true;
  };
  std::string line;
  for (size_t i = 0; !Interrupted();) {
    std::string message;
    if (from_stdin) {
      if (!std::getline(std::cin, line)) break;
      message = line;
    } else {
      if (i >= messages.size()) break;
      message = messages[i++];
    }
    bool ok = false;
    message = MessageArgument(inv, message, &ok);
    if (!ok) {
      status = UsageError("a message is not hexadecimal");
      break;
    }
    int sent = TC_SendMsg(c, message.data(), static_cast<int>(message.size()));
    if (sent < 0) {
      status = Fail("TC_SendMsg", "tcp", sent);
      break;
    }
    ++sent_count;
    std::printf("sent %d bytes\n", sent);
    std::fflush(stdout);
    if (!read_replies()) break;
  }
  // Messages left unsent because the server went away are a failure.
  if (closed && !from_stdin && sent_count < messages.size()) status = kFailed;
  TC_CloseConn(c);
  return Interrupted() ? kInterrupted : status;
}

}  // namespace

void RegisterNet(std::vector<Command>* out) {
  const Option local = {"local", "HOST", "local address", "127.0.0.1"};
  const Option hex = {"hex", nullptr, "data as hexadecimal", nullptr};
  out->push_back({"udp", "send", "DATA|-", "send one UDP datagram",
                  {{"to", "HOST:PORT", "the receiver", nullptr},
                   local,
                   {"port", "PORT", "local port", "a free one"},
                   hex},
                  1, 1, UdpSend});
  out->push_back({"udp", "recv", "", "receive UDP datagrams and print them",
                  {local,
                   {"port", "PORT", "local port", nullptr},
                   {"count", "N", "datagrams to wait for (0: until Ctrl-C)", "1"},
                   {"timeout", "MS", "give up after this long (0: never)", "0"},
                   hex},
                  0, 0, UdpRecv});
  out->push_back({"ping", "", "HOST", "ask whether a host answers ICMP echo", {}, 1, 1, PingHost});
  out->push_back({"tcp", "serve", "",
                  "run the TCP message server: show connections and messages",
                  {local,
                   {"port", "PORT", "local port, at most 32767", nullptr},
                   {"echo", nullptr, "send every message back", nullptr},
                   {"count", "N", "stop after N messages (0: until Ctrl-C)", "0"},
                   hex},
                  0, 0, TcpServe});
  out->push_back({"tcp", "connect", "HOST:PORT [MESSAGE...]",
                  "connect, send each message (or each line of input) and print the replies",
                  {{"wait", "MS", "how long to wait for replies after a message", "500"},
                   {"detect", nullptr, "watch the server with ICMP echo", nullptr},
                   hex},
                  1, -1, TcpConnect});
}

}  // namespace qmcli
