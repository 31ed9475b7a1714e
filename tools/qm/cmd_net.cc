// qm udp, qm ping, qm tcp: plain datagrams, echo, the TCP message server
// and client.
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "channel_options.h"
#include "cli.h"
#include "files.h"
#include "os.h"
#include "quelmarn.h"
#include "report.h"
#include "runtime.h"
#include "system_reason.h"
#include "text.h"

namespace qmcli {
namespace {

// Provides the UDP, ping and TCP commands on top of the library's sockets. RegisterNet fills one
// argument object for each subcommand and queues a lambda that passes it to the function doing the
// work. The UDP functions share OpenUdp, while TcpServe and TcpConnect poll in loops and check for
// a stop on every round. The ping commands and the TCP link checks depend on the right to send
// ICMP, so missing rights are explained to the user. Received bytes pass through Printable for
// people and DataFields for JSON.
constexpr int kUdpTimeoutMs = 200;
// The read wait of the TCP exports, in microseconds (the server keeps at
// most 1000).
constexpr int kTcpReadWaitUs = 1000;

std::string Printable(bool hex, const std::string& bytes) {
  return hex ? ToHex(bytes) : Shown(bytes);
}

// Returns false only for bad hexadecimal and reports nothing itself; the caller words the error.
// Plain text is converted from the terminal's encoding.
bool MessageBytes(bool hex, const std::string& text, std::string* out, const std::string& what) {
  if (hex) return FromHex(text, out);
  *out = FromTerminal(text, what);
  return true;
}

// Text and hexadecimal are given side by side, because bytes that are not valid GB2312 can only be
// recovered from the latter.
Json DataFields(const std::string& bytes) {
  return {{"length", bytes.size()}, {"text", Gb2312ToUtf8(bytes)}, {"hex", ToHex(bytes)}};
}

// --- udp ---

struct UdpArgs {
  std::string local = "127.0.0.1";
  // 0 means that no port was given, and OpenUdp then looks for a free one.
  int port = 0;
  HostPort to;
  std::string data;
  bool hex = false;
  // Datagrams to wait for; 0 removes the limit. Used by recv only.
  long long count = 1;
  // 0 means no time limit, and the elapsed time is then not looked at.
  int timeout_ms = 0;
};

// Stores the socket and returns kOk, or reports the failure and leaves *socket alone. A given port
// is tried once; without one, up to 200 ports are tried.
int OpenUdp(const UdpArgs& a, int* socket) {
  auto fail = [&](int rc, int port) {
    std::string reason;
    // A reason is looked up only for codes that point to the bind or to the local address; other
    // codes are reported without one.
    if (rc == -3) reason = BindReason(false, a.local, port);
    if (rc >= -14 && rc <= -11) reason = LookupReason(a.local);
    return Failure("OpenUdpSocket", "udp_open", rc, reason, {{"local", a.local}, {"port", port}});
  };
  if (a.port != 0) {
    int s = OpenUdpSocket(a.local.c_str(), a.port, kUdpTimeoutMs);
    if (s <= 0) return fail(s, a.port);
    *socket = s;
    return kOk;
  }
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  // The cast to unsigned comes before the remainder, so the start is between 0 and 19999 whatever
  // the clock returns. Different start times make two runs unlikely to try the same ports first.
  int start = static_cast<int>(static_cast<unsigned long long>(ticks) % 20000);
  int s = 0, port = 0;
  for (int i = 0; i < 200; ++i) {
    // Stays within 40000 to 59999: a start of 19990 gives 59990 first, then (19990 + 37) % 20000 =
    // 27 and so port 40027. The 200 tries span at most 199 * 37 = 7363 steps, so no port is tried
    // twice.
    port = 40000 + (start + i * 37) % 20000;
    s = OpenUdpSocket(a.local.c_str(), port, kUdpTimeoutMs);
    if (s > 0) {
      *socket = s;
      return kOk;
    }
    // Only -3, the code treated as a bind failure, is worth another port. Any other error would
    // come back the same each time.
    if (s != -3) break;
  }
  return fail(s, port);
}

int UdpSend(const UdpArgs& a) {
  std::string data;
  std::string text = a.data == "-" ? ReadStdin() : a.data;
  if (a.hex) {
    if (!FromHex(text, &data)) return UsageError("the data is not hexadecimal");
  } else {
    data = a.data == "-" ? text : FromTerminal(text, "the data");
  }
  if (data.empty()) return UsageError("a datagram needs at least one byte");
  int s = 0;
  if (int rc = OpenUdp(a, &s); rc != kOk) return rc;
  int rc =
      WriteUdpSocket(s, a.to.host.c_str(), a.to.port, data.data(), static_cast<int>(data.size()));
  CloseUdpSocket(s);
  if (rc <= 0 && rc != -9) {
    std::string reason = rc <= -11 && rc >= -14 ? LookupReason(a.to.host) : "";
    return Failure("WriteUdpSocket", "udp_write", rc, reason, {{"to", a.to.Text()}});
  }
  if (rc == -9)
    Warn("the datagram of " + std::to_string(data.size()) +
         " bytes went out; the library reports datagrams above 10000 bytes with -9");
  Event("sent", {{"to", a.to.Text()}, {"length", data.size()}},
        "sent " + std::to_string(data.size()) + " bytes to " + a.to.Text());
  return kOk;
}

int UdpRecv(const UdpArgs& a) {
  int s = 0;
  if (int rc = OpenUdp(a, &s); rc != kOk) return rc;
  Event("listening", {{"local", a.local}, {"port", a.port}},
        "listening on " + a.local + ":" + std::to_string(a.port) + " for " +
            (a.count == 0   ? std::string("datagrams until Ctrl-C")
             : a.count == 1 ? std::string("one datagram (--count N for more, 0 until Ctrl-C)")
                            : std::to_string(a.count) + " datagrams (or Ctrl-C)"));
  auto start = std::chrono::steady_clock::now();
  auto waited_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  long long received = 0;
  static char data[40961];
  int status = kOk;
  while (!StopRequested() && (a.count == 0 || received < a.count) &&
         (a.timeout_ms == 0 || waited_ms() < a.timeout_ms)) {
    char sender[32] = "";
    short port = 0;
    int n = ReadUdpSocket(s, sender, &port, data);
    if (n == 0) continue;
    if (n < 0) {
      status = Failure("ReadUdpSocket", "udp_read", n);
      break;
    }
    ++received;
    std::string bytes(data, static_cast<size_t>(n));
    std::string from =
        std::string(sender) + ":" + std::to_string(static_cast<unsigned short>(port));
    if (Global().json) {
      Json f = DataFields(bytes);
      f["from"] = from;
      Event("datagram", f, "");
    } else {
      Note("datagram from " + from + ", " + std::to_string(n) + " bytes");
      Data(Printable(a.hex, bytes) + "\n");
    }
  }
  CloseUdpSocket(s);
  if (status == kOk && !StopRequested() && a.count != 0 && received < a.count) {
    return Problem(std::to_string(received) + " of " + std::to_string(a.count) +
                       " datagrams arrived within --timeout " + std::to_string(a.timeout_ms) +
                       " ms",
                   {{"received", received}});
  }
  return status;
}

// --- ping ---

void WarnPingRights(const std::string& consequence) {
  // Only warns and lets the caller go on; the consequence text says what the missing rights will
  // do to that command.
  PingRights rights = CheckPingRights();
  if (!rights.missing) return;
  Warn(rights.explanation + ". " + consequence + " " + rights.needs + ".",
       {{"ping_rights", false}});
}

// The rights are checked only after a failed ping: an answer proves they were there, while silence
// can mean either a silent host or missing rights.
int PingHost(const std::string& host) {
  bool alive = Ping(host.c_str());
  if (alive) {
    Event("ping", {{"host", host}, {"answers", true}}, "");
    if (!Global().json) Data(host + " answers\n");
    return kOk;
  }
  PingRights rights = CheckPingRights();
  // Must come before the verdict below. Without the rights a failed ping says nothing about the
  // host, so the message calls the answer unknown.
  if (rights.missing) {
    return Problem("cannot ping " + host + ": " + rights.explanation +
                       ". Without them Ping gives 0 for every host, so whether " + host +
                       " answers is unknown. " + rights.needs + ".",
                   {{"host", host}, {"answers", false}, {"ping_rights", false}});
  }
  // A name that cannot be resolved also ends here, and the reason in brackets tells it from a host
  // that stays silent.
  std::string reason = LookupReason(host);
  return Problem(host + " does not answer ICMP echo" + (reason.empty() ? "" : " (" + reason + ")"),
                 {{"host", host}, {"answers", false}});
}

// --- tcp serve ---

struct ServeArgs {
  std::string local = "127.0.0.1";
  int port = 0;
  bool echo = false;
  // Messages to receive before the server ends; 0 runs it until it is stopped.
  long long count = 0;
  bool hex = false;
};

int TcpServe(const ServeArgs& a) {
  WarnPingRights(
      "The server checks every peer with ICMP echo and drops those that do not answer; "
      "without the rights it watches each connection with TCP keep-alive instead and drops "
      "a peer about 2 s after it was last heard from.");
  int server = TS_OpenTcpServer(a.local.c_str(), a.port, 5, kTcpReadWaitUs);
  if (server <= 0) {
    std::string reason;
    if (server == -35) reason = BindReason(true, a.local, a.port);
    if (server == -16) reason = LookupReason(a.local);
    return Failure("TS_OpenTcpServer", "tcp", server, reason,
                   {{"local", a.local}, {"port", a.port}});
  }
  if (int rc = TS_StartAccept(server); rc != 1) {
    TS_CloseTcpServer(server);
    return Failure("TS_StartAccept", "tcp", rc);
  }
  Event("listening", {{"local", a.local}, {"port", a.port}, {"echo", a.echo}},
        "serving on " + a.local + ":" + std::to_string(a.port) + (a.echo ? ", echoing" : "") +
            "; Ctrl-C ends");
  std::vector<int> connections;
  long long messages = 0;
  static char buffer[8193];
  int status = kOk;
  while (!StopRequested() && (a.count == 0 || messages < a.count)) {
    int connection = 0;
    char peer[32] = "";
    short peer_port = 0;
    while (TS_AcceptConn(server, &connection, peer, &peer_port) == 1) {
      connections.push_back(connection);
      std::string from =
          std::string(peer) + ":" + std::to_string(static_cast<unsigned short>(peer_port));
      Event("connection", {{"connection", connection}, {"from", from}},
            "connection " + std::to_string(connection) + " from " + from);
    }
    for (size_t i = 0; i < connections.size();) {
      int c = connections[i];
      int n = TS_ReadMsg(server, c, buffer, sizeof buffer);
      if (n == -36 || n == -49) {
        std::string why = n == -36 ? "closed by the peer (or broken)"
                                   : "dropped by the server (its peer did not answer ICMP echo)";
        Event("closed", {{"connection", c}, {"code", n}, {"why", why}},
              "connection " + std::to_string(c) + " " + why);
        connections.erase(connections.begin() + static_cast<long>(i));
        continue;
      }
      if (n > 0) {
        ++messages;
        std::string message(buffer, static_cast<size_t>(n));
        if (Global().json) {
          Json f = DataFields(message);
          f["connection"] = c;
          Event("message", f, "");
        } else {
          Note("connection " + std::to_string(c) + ", " + std::to_string(n) + " bytes");
          Data(Printable(a.hex, message) + "\n");
        }
        if (a.echo) {
          int sent = TS_SendMsg(server, c, message.data(), n);
          if (sent < 0) status = Failure("TS_SendMsg", "tcp", sent);
        }
      } else if (n < 0) {
        status = Failure("TS_ReadMsg", "tcp", n);
      }
      ++i;
    }
    SleepUnlessStopped(10);
  }
  TS_CloseTcpServer(server);
  return status;
}

// --- tcp connect ---

// Why the link ended, as far as this end can tell: -36 the server closed
// it (or it broke), -49 this side's link detection closed it.
std::string ClosedReason(int code, bool detect, bool keep_alive,
                         std::chrono::steady_clock::duration open_for) {
  if (code == -49 && detect) {
    return keep_alive ? "the link was closed: the server's host stopped answering TCP keep-alive "
                        "(this process may not send ICMP echo, so link detection uses keep-alive)"
                      : "the link was closed: the server's host stopped answering ICMP echo";
  }
  if (code == -36 && detect && keep_alive) {
    return "the connection broke: the server closed it, or its host stopped answering TCP "
           "keep-alive";
  }
  std::string why = "the server closed the connection";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(open_for).count();
  if (os::IgnoresEcho()) {
    why += " after " + std::to_string(ms) +
           " ms; this machine ignores ICMP echo (net.ipv4.icmp_echo_ignore_all is on), and a "
           "quelmarn server drops peers whose echo does not answer within about 1.4 s";
  } else if (ms < 2000) {
    why += " " + std::to_string(ms) +
           " ms after it was made; a quelmarn server drops a peer whose host does not answer its "
           "ICMP echo within about 1.4 s (a firewall that drops echo, or a reply slower than "
           "0.6 s), so that may be why";
  }
  return why;
}

struct ConnectArgs {
  HostPort server;
  std::vector<std::string> messages;
  int wait_ms = 500;
  int connect_timeout_ms = 0;  // 0: as long as the system tries
  bool detect = false;
  bool hex = false;
};

int TcpConnect(const ConnectArgs& a) {
  bool keep_alive = false;  // the link is watched by keep-alive, not echo
  if (a.detect) {
    keep_alive = CheckPingRights().missing;
    WarnPingRights(
        "Link detection checks the server with ICMP echo and closes the link when it gets no "
        "answer; without the rights it watches the connection with TCP keep-alive instead "
        "and closes it about 2 s after the server was last heard from.");
  }
  // A host that does not answer leaves the connect waiting for the
  // system's own time-out: say what it waits for once that takes a while,
  // and give up at --connect-timeout. The call cannot be cut short, so it
  // runs on a thread of its own that the process leaves behind.
  struct Pending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int result = 0;
  };
  auto pending = std::make_shared<Pending>();
  std::thread([pending, host = a.server.host, port = a.server.port] {
    int c = TC_ConnToServer(host.c_str(), port, kTcpReadWaitUs);
    std::lock_guard<std::mutex> lock(pending->m);
    pending->done = true;
    pending->result = c;
    pending->cv.notify_all();
  }).detach();
  auto wait = [&pending](std::int64_t ms) {
    std::unique_lock<std::mutex> lock(pending->m);
    if (ms < 0) {
      pending->cv.wait(lock, [&] { return pending->done; });
      return true;
    }
    return pending->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pending->done; });
  };
  const std::int64_t limit = a.connect_timeout_ms;
  const std::int64_t first = limit > 0 ? std::min<std::int64_t>(limit, 1000) : 1000;
  bool ready = wait(first);
  if (!ready && (limit == 0 || limit > first)) {
    Note("connecting to " + a.server.Text() +
         ": waiting for the server's host to answer the connection request (a host that is "
         "down or drops it leaves the system retrying for about " +
         os::ConnectGiveUp() + "; " +
         (limit > 0 ? "giving up after " + std::to_string(limit) + " ms, as --connect-timeout says)"
                    : "--connect-timeout MS or --deadline SECONDS bounds the wait)"));
  }
  if (!ready) ready = wait(limit > 0 ? limit - first : -1);
  if (!ready) {
    int status = Problem("no answer from " + a.server.Text() + " within " + std::to_string(limit) +
                             " ms (--connect-timeout): its host is down or unreachable, or a "
                             "firewall drops the connection request",
                         {{"server", a.server.Text()}, {"connect_timeout_ms", limit}});
    // The connect still runs inside the library: end here, without it.
    ReportExit(status);
    FlushOutput();
    os::ExitProcessNow(status);
  }
  int c = pending->result;
  const auto connected_at = std::chrono::steady_clock::now();
  if (c <= 0) {
    std::string reason;
    if (c == -40) reason = ConnectReason(a.server.host, a.server.port);
    if (c == -18) reason = LookupReason(a.server.host);
    return Failure("TC_ConnToServer", "tcp", c, reason, {{"server", a.server.Text()}});
  }
  Event("connected", {{"server", a.server.Text()}}, "connected to " + a.server.Text());
  if (a.detect) {
    int rc = TC_StartDect(c);
    if (rc < 0) Failure("TC_StartDect", "tcp", rc);
  }
  bool from_stdin = a.messages.empty();
  static char buffer[8193];
  int status = kOk;
  bool closed = false;
  size_t sent_count = 0;
  auto read_replies = [&] {
    auto quiet_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.wait_ms);
    while (std::chrono::steady_clock::now() < quiet_until && !StopRequested()) {
      int n = TC_ReadMsg(c, buffer, sizeof buffer);
      if (n > 0) {
        std::string reply(buffer, static_cast<size_t>(n));
        if (Global().json) {
          Event("reply", DataFields(reply), "");
        } else {
          Note("reply, " + std::to_string(n) + " bytes");
          Data(Printable(a.hex, reply) + "\n");
        }
        quiet_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.wait_ms);
      } else if (n == -36 || n == -49) {
        std::string why =
            ClosedReason(n, a.detect, keep_alive, std::chrono::steady_clock::now() - connected_at);
        Event("closed", {{"code", n}, {"why", why}}, why);
        closed = true;
        return false;
      } else if (n < 0) {
        status = Failure("TC_ReadMsg", "tcp", n);
        return false;
      }
    }
    return true;
  };
  std::string line;
  for (size_t i = 0; !StopRequested();) {
    std::string text;
    if (from_stdin) {
      if (!std::getline(std::cin, line)) break;
      text = line;
    } else {
      if (i >= a.messages.size()) break;
      text = a.messages[i++];
    }
    std::string message;
    if (!MessageBytes(a.hex, text, &message, "a message")) {
      status = UsageError("a message is not hexadecimal");
      break;
    }
    int sent = TC_SendMsg(c, message.data(), static_cast<int>(message.size()));
    if (sent < 0) {
      status = Failure("TC_SendMsg", "tcp", sent);
      break;
    }
    ++sent_count;
    Event("sent", {{"length", sent}}, "sent " + std::to_string(sent) + " bytes");
    if (!read_replies()) break;
  }
  // Messages left unsent because the server went away are a failure.
  if (closed && !from_stdin && sent_count < a.messages.size()) {
    std::size_t unsent = a.messages.size() - sent_count;
    status = Problem(std::to_string(unsent) + (unsent == 1 ? " message was" : " messages were") +
                     " not sent: the connection closed");
  }
  TC_CloseConn(c);
  return status;
}

}  // namespace

void RegisterNet(CLI::App& app, Commands* out) {
  CLI::App* udp = app.add_subcommand("udp", "plain UDP datagrams");
  udp->require_subcommand(1);

  auto send_args = std::make_shared<UdpArgs>();
  CLI::App* send = udp->add_subcommand("send", "send one UDP datagram");
  AddHostPort(send, "--to", &send_args->to, 65535, "the receiver")->required();
  send->add_option("--local", send_args->local, "local address")->capture_default_str();
  send->add_option("-p,--port", send_args->port, "local port (default: a free one)")
      ->check(CLI::Range(1, 65535));
  send->add_flag("--hex", send_args->hex, "the data is hexadecimal");
  send->add_option("data", send_args->data, "the data, or - for standard input")->required();
  out->push_back({send, "udp send", [send_args] { return UdpSend(*send_args); }});

  auto recv_args = std::make_shared<UdpArgs>();
  CLI::App* recv = udp->add_subcommand(
      "recv", "receive UDP datagrams and print each on a line (one, unless --count says more)");
  recv->add_option("--local", recv_args->local, "local address")->capture_default_str();
  recv->add_option("-p,--port", recv_args->port, "local port")
      ->check(CLI::Range(1, 65535))
      ->required();
  recv->add_option("--count", recv_args->count, "datagrams to wait for (0: until stopped)")
      ->check(CLI::Range(0LL, 1000000000LL))
      ->capture_default_str();
  recv->add_option("-t,--timeout", recv_args->timeout_ms, "give up after this many ms (0: never)")
      ->check(CLI::Range(0, 2000000000))
      ->capture_default_str();
  recv->add_flag("--hex", recv_args->hex, "print the data as hexadecimal");
  out->push_back({recv, "udp recv", [recv_args] { return UdpRecv(*recv_args); }});

  auto host = std::make_shared<std::string>();
  CLI::App* ping = app.add_subcommand(
      "ping",
      "ask whether a host answers ICMP echo (about 1 s at most; on Linux it needs "
      "CAP_NET_RAW or a group inside net.ipv4.ping_group_range)");
  ping->add_option("host", *host, "host name or address")->required();
  out->push_back({ping, "ping", [host] { return PingHost(*host); }});

  CLI::App* tcp = app.add_subcommand("tcp", "the TCP message server and client");
  tcp->require_subcommand(1);

  auto serve_args = std::make_shared<ServeArgs>();
  CLI::App* serve = tcp->add_subcommand(
      "serve", "run the TCP message server: show connections, print messages (Ctrl-C ends)");
  serve->add_option("--local", serve_args->local, "local address")->capture_default_str();
  serve->add_option("-p,--port", serve_args->port, "local port")
      ->check(CLI::Range(1, kTcpMaxPort))
      ->required();
  serve->add_flag("--echo", serve_args->echo, "send every message back");
  serve->add_option("--count", serve_args->count, "stop after N messages (0: until stopped)")
      ->check(CLI::Range(0LL, 1000000000LL))
      ->capture_default_str();
  serve->add_flag("--hex", serve_args->hex, "print messages as hexadecimal");
  out->push_back({serve, "tcp serve", [serve_args] { return TcpServe(*serve_args); }});

  auto connect_args = std::make_shared<ConnectArgs>();
  CLI::App* connect = tcp->add_subcommand(
      "connect",
      "connect, send each message (or each line of standard input), print the replies; the "
      "connect waits as long as the system's does (minutes for a host that does not answer, "
      "which it says after a second) unless --connect-timeout bounds it");
  AddHostPort(connect, "server", &connect_args->server, kTcpMaxPort, "the server")->required();
  connect->add_option("messages", connect_args->messages, "messages to send");
  connect
      ->add_option("--wait", connect_args->wait_ms,
                   "milliseconds to wait for replies after each message")
      ->check(CLI::Range(0, 60000))
      ->capture_default_str();
  connect
      ->add_option("--connect-timeout", connect_args->connect_timeout_ms,
                   "milliseconds to wait for the server's host to take the connection "
                   "(0: as long as the system tries)")
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
  connect->add_flag("--detect", connect_args->detect,
                    "watch the server with ICMP echo (TCP keep-alive without ICMP rights)");
  connect->add_flag("--hex", connect_args->hex, "messages and replies as hexadecimal");
  out->push_back({connect, "tcp connect", [connect_args] { return TcpConnect(*connect_args); }});
}

}  // namespace qmcli
