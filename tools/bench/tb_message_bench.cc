// Benchmark: short messages between two datagram channels on loopback, and
// what an exchange leaves behind for the calls that follow it.
//
//   qm_tb_message_bench [--port P] [--rounds R] [--messages N]
//
// Prints one line per figure, tab-separated:
//   case, quelmarn value, anchor name, anchor value, unit, lower|higher
// Each value is the median of R runs; every run of a case is followed by a
// run of its anchor, so that both see the same load.
//
// Cases:
//  - messages back to back on one pair (one thread sends N messages in a
//    loop, another reads them in a loop), in exchanges per second; anchor:
//    the same number of UDP round trips of the same sizes (the packet out,
//    the acknowledgement back) between two plain sockets of the system,
//    not the library's, so that the anchor carries no cost of ours.
//  - TB_StartRev, TB_StartSend and TB_CloseSocket right after a message
//    exchange, in microseconds; anchor: the same call on a channel that has
//    not exchanged anything.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "os.h"
#include "quelmarn.h"

namespace {

using bench::Clock;
using bench::Micros;

const char* const kHost = "127.0.0.1";

struct Pair {
  int a = 0, b = 0;
  int port_a = 0, port_b = 0;
  bool ok() const { return a > 0 && b > 0; }
};

Pair OpenPair(bench::Ports& ports, const char* encoding) {
  Pair p;
  p.a = ports.OpenChannel(&p.port_a, 8000, 3, 2000, 32, encoding);
  p.b = ports.OpenChannel(&p.port_b, 8000, 3, 2000, 32, encoding);
  return p;
}

void ClosePair(const Pair& p) {
  if (p.a > 0) TB_CloseSocket(p.a);
  if (p.b > 0) TB_CloseSocket(p.b);
}

bool ReadOne(int socket, int wait_ms, std::string* data) {
  char from[16];
  short port = 0, length = 0;
  data->resize(8000);
  if (TB_ReadShortMsg(socket, from, &port, &(*data)[0], &length, wait_ms) != 1) return false;
  data->resize(static_cast<std::size_t>(length));
  return true;
}

// n messages from a to b, back to back; exchanges per second, or -1 when a
// message failed or arrived wrong.
double BackToBack(const Pair& p, int n, int bytes) {
  std::string message(static_cast<std::size_t>(bytes), 'm');
  bool read_ok = true;
  std::thread reader([&] {
    std::string got;
    for (int i = 0; i < n && read_ok; ++i) read_ok = ReadOne(p.b, 5000, &got) && got == message;
  });
  auto start = Clock::now();
  bool sent_ok = true;
  for (int i = 0; i < n && sent_ok; ++i) {
    sent_ok = TB_SendShortMsg(p.a, kHost, p.port_b, message.data(), bytes) == 1;
  }
  reader.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return sent_ok && read_ok ? n / seconds : -1;
}

// A plain UDP socket on a loopback port that is free.
bench::os::Socket BoundUdp(bench::Ports& ports, int* port) {
  for (int tries = 0; tries < 50; ++tries) {
    // Find a free port through the library, then take it with a plain socket.
    int probe = ports.OpenUdp(port);
    if (probe <= 0) return bench::os::kNoSocket;
    CloseUdpSocket(probe);
    bench::os::Socket s = bench::os::BindLoopbackUdp(*port);
    if (s != bench::os::kNoSocket) return s;
  }
  return bench::os::kNoSocket;
}

// The anchor: n round trips of the same datagram sizes between two plain
// UDP sockets of the system (not the library's); round trips per second.
double UdpRoundTrips(bench::Ports& ports, int n, int out_bytes, int back_bytes) {
  int port_x = 0, port_y = 0;
  bench::os::Socket x = BoundUdp(ports, &port_x), y = BoundUdp(ports, &port_y);
  if (x == bench::os::kNoSocket || y == bench::os::kNoSocket) {
    if (x != bench::os::kNoSocket) bench::os::Close(x);
    if (y != bench::os::kNoSocket) bench::os::Close(y);
    return -1;
  }
  std::string out(static_cast<std::size_t>(out_bytes), 'u'),
      back(static_cast<std::size_t>(back_bytes), 'a');
  std::thread echo([&] {
    std::vector<char> buf(65536);
    for (int i = 0; i < n;) {
      if (bench::os::Receive(y, buf.data(), static_cast<int>(buf.size())) <= 0) continue;
      bench::os::SendTo(y, back.data(), back_bytes, port_x);
      ++i;
    }
  });
  std::vector<char> buf(65536);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    bench::os::SendTo(x, out.data(), out_bytes, port_y);
    while (bench::os::Receive(x, buf.data(), static_cast<int>(buf.size())) <= 0) {
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  echo.join();
  bench::os::Close(x);
  bench::os::Close(y);
  return n / seconds;
}

// One message from a to b, so that both channels have exchanged.
bool Exchange(const Pair& p) {
  bool read_ok = false;
  std::thread reader([&] {
    std::string got;
    read_ok = ReadOne(p.b, 5000, &got);
  });
  bool sent = TB_SendShortMsg(p.a, kHost, p.port_b, "hello", 5) == 1;
  reader.join();
  return sent && read_ok;
}

}  // namespace

int main(int argc, char** argv) {
  bench::os::StartSockets();
  bench::Args args(argc, argv);
  int rounds = args.Int("--rounds", 5);
  int messages = args.Int("--messages", 2000);
  bench::Ports ports(args.Int("--port", 31200));
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qm-tb-message-bench-" + std::to_string(ports.base()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "file.bin").string();
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(100000, 'f');
  }
  const std::string target = bench::Target();

  struct Form {
    const char* encoding;
    const char* name;
  };
  for (Form form : {Form{"ansi", "binary"}, Form{"utf-8", "text"}}) {
    for (int bytes : {16, 8000}) {
      std::vector<double> ours, anchor;
      for (int r = 0; r < rounds; ++r) {
        Pair p = OpenPair(ports, form.encoding);
        if (p.ok()) ours.push_back(BackToBack(p, messages, bytes));
        ClosePair(p);
        // The packet: 20 (binary) or 28 (text) header bytes and the data;
        // the acknowledgement: its header and "1~qm:msg".
        int header = form.encoding[0] == 'a' ? 20 : 28;
        anchor.push_back(UdpRoundTrips(ports, messages, header + bytes, header + 8));
      }
      bench::Line(
          target + " TB messages back to back, " + form.name + ", " + std::to_string(bytes) + " B",
          bench::Median(ours), "UDP round trips of the same sizes, plain sockets",
          bench::Median(anchor), "exchanges/s", "higher");
    }
  }

  // The calls after an exchange, against the same call on a channel that
  // has not exchanged anything.
  struct Call {
    const char* name;
    std::function<double(const Pair&)> timed;  // microseconds; the pair is used up
  };
  const Call calls[] = {
      {"TB_StartRev",
       [&](const Pair& p) {
         auto t = Clock::now();
         int rc = TB_StartRev(p.b, (dir / "to.bin").string().c_str());
         double us = Micros(Clock::now() - t);
         TB_Halt(p.b);
         return rc == 1 ? us : -1;
       }},
      {"TB_StartSend",
       [&](const Pair& p) {
         auto t = Clock::now();
         int rc = TB_StartSend(p.a, kHost, p.port_b, file.c_str());
         double us = Micros(Clock::now() - t);
         TB_Halt(p.a);
         return rc == 1 ? us : -1;
       }},
      {"TB_CloseSocket",
       [&](const Pair& p) {
         auto t = Clock::now();
         int rc = TB_CloseSocket(p.a);
         double us = Micros(Clock::now() - t);
         return rc == 1 ? us : -1;
       }},
  };
  for (const Call& call : calls) {
    std::vector<double> ours, anchor;
    for (int r = 0; r < rounds * 4; ++r) {
      Pair p = OpenPair(ports, "ansi");
      if (p.ok() && Exchange(p)) ours.push_back(call.timed(p));
      ClosePair(p);  // a channel closed by the call gives -25 here
      Pair fresh = OpenPair(ports, "ansi");
      if (fresh.ok()) anchor.push_back(call.timed(fresh));
      ClosePair(fresh);
    }
    bench::Line(target + " " + call.name + " after a message exchange", bench::Median(ours),
                std::string(call.name) + " on a fresh channel", bench::Median(anchor), "us",
                "lower");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
