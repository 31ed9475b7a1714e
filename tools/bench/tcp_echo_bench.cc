// Benchmark: messages per second through the TCP message server (TS_) with
// busy clients on loopback, against a plain poll() echo loop over the same
// clients, in the same process run.
//
//   qm_tcp_echo_bench [--clients 10,100] [--windows 1,8] [--seconds 1] [--runs 5]
//                     [--bytes 64]
//
// Every client keeps a number of messages in flight (the window): it sends
// that many, and one more for each echo that comes back, so each server
// always has work from some clients. Window 1 is ping-pong: every message
// is its own read and its own send, so each carries the full cost of the
// probe byte that the library sends ahead of every send (a segment of its
// own: the system sends urgent data at once). A larger window lets reads
// take several messages at a time, as they do under load.
//
// The clients are the same for both servers: plain sockets driven by
// poll() in a few threads, with urgent data kept in the stream so that the
// server's probe bytes can be told from the echoed bytes and left out of
// the count. The library's host sweeps its connections in turn with
// TS_ReadMsg (read wait 0) and answers what it read with TS_SendMsg.
//
// Prints, for each client count and window, one line:
//   echo <N> clients window <W>  <quelmarn msg/s>  poll_echo  <anchor msg/s>  msg/s  higher
// Runs interleave the two servers; values are medians.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quelmarn.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<int> clients = {10, 100};
  std::vector<int> windows = {1, 8};
  int window = 1;
  double seconds = 1.0;
  int runs = 5;
  int bytes = 64;
  std::string only;  // "library" or "anchor": one side alone, for profiling
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

int ConnectClient(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
  sockaddr_in sa = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Drives `fds` until `stop`, each with `window` messages in flight; every
// `bytes` echoed (probe bytes left out) count one message.
void RunClients(const std::vector<int>& fds, int bytes, int window, const std::atomic<bool>& stop,
                std::atomic<long>& messages) {
  std::vector<pollfd> pfds(fds.size());
  std::vector<long> credit(fds.size(), 0);
  std::string message(static_cast<std::size_t>(bytes), 'm');
  char buf[65536];
  for (std::size_t i = 0; i < fds.size(); ++i) {
    pfds[i].fd = fds[i];
    pfds[i].events = POLLIN;
    for (int w = 0; w < window; ++w) send(fds[i], message.data(), message.size(), MSG_NOSIGNAL);
  }
  long done = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    int rc = poll(pfds.data(), pfds.size(), 50);
    if (rc <= 0) continue;
    for (std::size_t i = 0; i < pfds.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      credit[i] += n - std::count(buf, buf + n, '~');
      while (credit[i] >= bytes) {
        credit[i] -= bytes;
        ++done;
        send(fds[i], message.data(), message.size(), MSG_NOSIGNAL);
      }
    }
  }
  messages.fetch_add(done);
}

// Connects `n` clients, lets them run for `seconds` once `ready` says the
// server has them all, and returns messages per second (negative on
// failure).
template <typename Ready>
double DriveClients(int port, int n, const Options& o, Ready ready) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ConnectClient(port);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  double rate = -1;
  if (static_cast<int>(fds.size()) == n && ready()) {
    const int threads = std::min(n, 4);
    std::vector<std::vector<int>> parts(static_cast<std::size_t>(threads));
    for (int i = 0; i < n; ++i)
      parts[static_cast<std::size_t>(i % threads)].push_back(fds[static_cast<std::size_t>(i)]);
    std::atomic<bool> stop{false};
    std::atomic<long> messages{0};
    std::vector<std::thread> ts;
    auto start = Clock::now();
    for (const auto& part : parts) {
      ts.emplace_back([&, part] { RunClients(part, o.bytes, o.window, stop, messages); });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    stop.store(true);
    for (std::thread& t : ts) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    rate = static_cast<double>(messages.load()) / elapsed;
  }
  for (int fd : fds) close(fd);
  return rate;
}

// The anchor: one thread, one poll() over every accepted socket, each
// message sent back as it came.
double PollEchoRun(int n, const Options& o) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = Loopback(0);
  socklen_t len = sizeof sa;
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener, 256) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(listener);
    return -1;
  }
  int port = ntohs(sa.sin_port);
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread server([&] {
    std::vector<pollfd> pfds;
    pfds.push_back({listener, POLLIN, 0});
    char buf[65536];
    while (!stop.load(std::memory_order_relaxed)) {
      if (poll(pfds.data(), pfds.size(), 50) <= 0) continue;
      for (std::size_t i = 1; i < pfds.size(); ++i) {
        if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = recv(pfds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) send(pfds[i].fd, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL);
      }
      if (pfds[0].revents & POLLIN) {
        int c = accept(listener, nullptr, nullptr);
        if (c >= 0) {
          pfds.push_back({c, POLLIN, 0});
          accepted.fetch_add(1);
        }
      }
    }
    for (std::size_t i = 1; i < pfds.size(); ++i) close(pfds[i].fd);
  });
  double rate = DriveClients(port, n, o, [&] {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (accepted.load() < n && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return accepted.load() == n;
  });
  stop.store(true);
  server.join();
  close(listener);
  return rate;
}

// A port for the library's server: it takes ports up to 32767, below the
// system's range for ephemeral ports.
int OpenLibraryServer(int* port) {
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  for (int i = 0; i < 200; ++i) {
    *port = 20000 + static_cast<int>(rng() % 12000);
    int s = TS_OpenTcpServer("127.0.0.1", *port, 256, 0);
    if (s > 0) return s;
  }
  return -1;
}

double LibraryEchoRun(int n, const Options& o) {
  int port = 0;
  int server = OpenLibraryServer(&port);
  if (server <= 0 || TS_StartAccept(server) != 1) return -1;
  std::atomic<bool> stop{false};
  std::atomic<int> announced{0};
  std::thread host([&] {
    std::vector<int> conns;
    std::vector<char> buf(65536);
    while (!stop.load(std::memory_order_relaxed)) {
      int conn = 0;
      char addr[16];
      short peer_port = 0;
      if (TS_AcceptConn(server, &conn, addr, &peer_port) == 1) {
        conns.push_back(conn);
        announced.fetch_add(1);
      }
      if (conns.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int c : conns) {
        int got = TS_ReadMsg(server, c, buf.data(), static_cast<int>(buf.size()));
        if (got > 0) TS_SendMsg(server, c, buf.data(), got);
      }
    }
  });
  double rate = DriveClients(port, n, o, [&] {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (announced.load() < n && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return announced.load() == n;
  });
  stop.store(true);
  host.join();
  TS_CloseTcpServer(server);
  return rate;
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    out.push_back(std::atoi(p));
    const char* comma = std::strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--clients")
      o.clients = ParseList(argv[i + 1]);
    else if (flag == "--seconds")
      o.seconds = std::atof(argv[i + 1]);
    else if (flag == "--windows")
      o.windows = ParseList(argv[i + 1]);
    else if (flag == "--runs")
      o.runs = std::atoi(argv[i + 1]);
    else if (flag == "--bytes")
      o.bytes = std::atoi(argv[i + 1]);
    else if (flag == "--only")
      o.only = argv[i + 1];
  }
  // The server's detection thread drops peers that do not answer echo.
  bool echo = Ping("127.0.0.1");
  if (!echo)
    std::printf("# this process cannot send ICMP echo: the library's server drops every client\n");
  std::printf("# %d-byte messages, %g s per run, %d runs each, interleaved\n", o.bytes, o.seconds,
              o.runs);
  for (int window : o.windows) {
    o.window = window;
    for (int n : o.clients) {
      std::vector<double> ours, anchor;
      for (int r = 0; r < o.runs; ++r) {
        double a = o.only != "library" ? PollEchoRun(n, o) : -1;
        double q = echo && o.only != "anchor" ? LibraryEchoRun(n, o) : -1;
        if (a > 0) anchor.push_back(a);
        if (q > 0) ours.push_back(q);
      }
      std::string q = ours.empty() ? "-" : std::to_string(static_cast<long>(Median(ours)));
      std::string a = anchor.empty() ? "-" : std::to_string(static_cast<long>(Median(anchor)));
      std::printf("echo %d clients window %d\t%s\tpoll_echo\t%s\tmsg/s\thigher\n", n, window,
                  q.c_str(), a.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
