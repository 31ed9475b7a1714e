// Benchmark: files between two datagram channels on loopback, against
// TFTP, the UDP round trip of a block, and the DLL under wine.
//
//   qm_tb_file_bench [--port P] [--rounds R] [--dir D] [--sizes 1,50,500]
//                    [--tftpd PATH] [--curl PATH] [--poll-us US]
//                    [--wine-runner PATH --wine-program PATH]
//   qm_tb_file_bench --one FILE FORM [--port P]   (one transfer; prints its seconds)
//   qm_tb_file_bench --floor ROUND_TRIPS [--port P]  (the UDP round trip; prints microseconds)
//
// --poll-us is the pause of the host between its status queries (100;
// under wine the system's shortest sleep).
//
// Prints one line per figure, tab-separated: case, quelmarn value, anchor
// name, anchor value, unit, lower|higher. Every value is the median of R
// runs, and the runs of a case alternate with those of its anchors in this
// one process run, so that both see the same load:
//  - TB file, each form and size, in microseconds per 8000-byte block,
//    against curl's TFTP client at blksize 8000 fetching the same file from
//    tftpd-hpa on 127.0.0.1. Both per block alike: the time of the file
//    less the time of a one-block file, over the blocks but one, so that
//    what a transfer costs once (curl's and tftpd's start; the channels'
//    worker threads and the description) does not count;
//  - the binary form against the UDP round trip of a block (8020 bytes
//    out, 30 back) between two plain sockets;
//  - the peak memory of the process after the largest size, against that
//    after the smallest (flat memory: a ratio near 1);
//  - with --wine-program, instead of all of the above: the DLL under wine
//    sending to itself (two channels of one process, timed inside it)
//    against this library on the same file, and against the UDP round trip
//    of a block between two plain sockets under wine (what wine's socket
//    layer allows at best).
// A figure whose anchor cannot run (no tftpd, no wine) prints "-" there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "os.h"
#include "quelmarn.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

constexpr int kBlock = 8000;
const char* const kHost = "127.0.0.1";

std::int64_t Blocks(std::int64_t size) { return (size + kBlock - 1) / kBlock; }

// Writes a file of `size` bytes in pieces: random-looking bytes, or
// printable ASCII for the text form (which carries text only).
bool MakeFile(const std::string& path, std::int64_t size, bool text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 20);
  std::uint32_t x = 2463534242u;
  for (std::int64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      chunk[i] = text ? static_cast<char>(' ' + x % 95) : static_cast<char>(x & 0xFF);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= static_cast<std::int64_t>(n);
  }
  return static_cast<bool>(out);
}

int g_poll_us = 100;

int WaitFinal(int socket) {
  for (;;) {
    char peer[16];
    short port = 0;
    int percent = 0, state = 0, elapsed = 0;
    TB_QueryStatus(socket, peer, &port, &percent, &state, &elapsed);
    if (state != 71 && state != 79) return state;
    // A short pause: a host that spins would take a processor from the
    // transfer; one that sleeps long would add its sleep to the figure.
    bench::os::PollPause(g_poll_us);
  }
}

// One transfer of `path` between two channels of this process; seconds,
// or -1 when it failed or the copy differs in size.
double Transfer(bench::Ports& ports, const std::string& path, const std::string& to, bool text) {
  const char* encoding = text ? "utf-8" : "ansi";
  int port_a = 0, port_b = 0;
  int a = ports.OpenChannel(&port_a, kBlock, 3, 2000, 32, encoding);
  int b = ports.OpenChannel(&port_b, kBlock, 3, 2000, 32, encoding);
  double seconds = -1;
  if (a > 0 && b > 0 && TB_StartRev(b, to.c_str()) == 1) {
    auto start = Clock::now();
    if (TB_StartSend(a, kHost, port_b, path.c_str()) == 1) {
      int rx = WaitFinal(b);
      auto end = Clock::now();
      int tx = WaitFinal(a);
      std::error_code ec;
      if (rx == 78 && tx == 78 && fs::file_size(to, ec) == fs::file_size(path, ec)) {
        seconds = std::chrono::duration<double>(end - start).count();
      }
    } else {
      TB_Halt(b);
    }
  }
  if (a > 0) TB_CloseSocket(a);
  if (b > 0) TB_CloseSocket(b);
  std::error_code ec;
  fs::remove(to, ec);
  return seconds;
}

// The UDP round trip of a block: 8020 bytes out, 30 back, between two
// plain sockets of this process; microseconds per round trip.
using bench::os::Socket;

// A plain socket on a port that the library found free, with its port.
Socket BoundUdp(bench::Ports& ports, int* port) {
  for (int tries = 0; tries < 50; ++tries) {
    int probe = ports.OpenUdp(port);
    if (probe <= 0) return bench::os::kNoSocket;
    CloseUdpSocket(probe);
    Socket s = bench::os::BindLoopbackUdp(*port);
    if (s != bench::os::kNoSocket) return s;
  }
  return bench::os::kNoSocket;
}

double UdpFloorUs(bench::Ports& ports, int rounds) {
  int port_a = 0, port_b = 0;
  Socket a = BoundUdp(ports, &port_a), b = BoundUdp(ports, &port_b);
  if (a == bench::os::kNoSocket || b == bench::os::kNoSocket) return -1;
  std::thread echo([&] {
    std::vector<char> buf(65536);
    char ack[30] = {};
    for (int i = 0; i < rounds; ++i) {
      if (bench::os::Receive(b, buf.data(), static_cast<int>(buf.size())) <= 0) break;
      bench::os::SendTo(b, ack, sizeof ack, port_a);
    }
  });
  std::vector<char> block(kBlock + 20, 'b'), buf(65536);
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    bench::os::SendTo(a, block.data(), static_cast<int>(block.size()), port_b);
    bench::os::Receive(a, buf.data(), static_cast<int>(buf.size()));
  }
  double us = bench::Micros(Clock::now() - start) / rounds;
  echo.join();
  bench::os::Close(a);
  bench::os::Close(b);
  return us;
}

// The physical limit of loopback in one direction: a sendto loop of
// 8000-byte datagrams against a recv loop, whose socket asks for the
// receive buffer that the library asks for. Megabytes a second that
// arrived (what overflowed the buffer does not count), or -1.
double UdpStreamMbps(bench::Ports& ports, int datagrams) {
  int port_a = 0, port_b = 0;
  Socket a = BoundUdp(ports, &port_a), b = BoundUdp(ports, &port_b);
  double mbps = -1;
  if (a != bench::os::kNoSocket && b != bench::os::kNoSocket &&
      bench::os::SetReceiveOptions(b, 4 << 20, 200)) {
    Clock::time_point first, last;
    std::int64_t bytes = 0;
    std::thread reader([&] {
      std::vector<char> buf(65536);
      // Ends 200 ms after the last datagram, which the time leaves out.
      for (int n; (n = bench::os::Receive(b, buf.data(), static_cast<int>(buf.size()))) > 0;) {
        last = Clock::now();
        if (bytes == 0) first = last;
        bytes += n;
      }
    });
    std::vector<char> block(kBlock, 's');
    for (int i = 0; i < datagrams; ++i) {
      bench::os::SendTo(a, block.data(), kBlock, port_b);
    }
    reader.join();
    // From the first arrival: that datagram's bytes are not timed.
    double seconds = std::chrono::duration<double>(last - first).count();
    if (bytes > kBlock && seconds > 0) mbps = static_cast<double>(bytes - kBlock) / seconds / 1e6;
  }
  if (a != bench::os::kNoSocket) bench::os::Close(a);
  if (b != bench::os::kNoSocket) bench::os::Close(b);
  return mbps;
}

using bench::os::RunProgram;

// tftpd-hpa on 127.0.0.1 only, serving `dir`, for as long as it lives.
class TftpServer {
 public:
  TftpServer(const std::string& tftpd, const std::string& dir, bench::Ports& ports) {
    if (!bench::os::IsExecutable(tftpd)) return;
    for (int tries = 0; tries < 20 && id_ == 0; ++tries) {
      int probe = ports.OpenUdp(&port_);
      if (probe <= 0) return;
      CloseUdpSocket(probe);
      std::string address = std::string(kHost) + ":" + std::to_string(port_);
      // Listening in the foreground; --secure serves the folder as root.
      std::vector<std::string> argv = {tftpd,   "--listen", "--foreground", "--address",
                                       address, "--secure", "--blocksize",  "65464"};
      if (bench::os::IsRoot()) {
        argv.push_back("--user");
        argv.push_back("root");
      }
      argv.push_back(dir);
      id_ = bench::os::Start(argv);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (id_ != 0 && bench::os::Exited(id_)) id_ = 0;  // it did not stay up
    }
  }
  ~TftpServer() {
    if (id_ != 0) bench::os::Stop(id_);
  }
  bool Up() const { return id_ != 0; }
  int port() const { return port_; }

 private:
  std::intptr_t id_ = 0;
  int port_ = 0;
};

// Seconds for curl to fetch `name` from the server into `to`, or -1.
double TftpFetch(const std::string& curl, const TftpServer& server, const std::string& name,
                 const std::string& to, std::int64_t size) {
  std::string url =
      "tftp://" + std::string(kHost) + ":" + std::to_string(server.port()) + "/" + name;
  auto start = Clock::now();
  bool ok = false;
  RunProgram({curl, "--silent", "--show-error", "--tftp-blksize", "8000", "--output", to, url}, &ok,
             fs::path(to).parent_path().string());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ec;
  bool whole = ok && static_cast<std::int64_t>(fs::file_size(to, ec)) == size;
  fs::remove(to, ec);
  return whole ? seconds : -1;
}

std::string WinePath(const std::string& path) {
  std::string p = "Z:" + fs::absolute(path).string();
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// The UDP round trip of a block under wine, in microseconds, or -1.
double WineFloor(const std::string& runner, const std::string& program, int round_trips, int port,
                 const std::string& scratch) {
  bool ok = false;
  std::string out = RunProgram(
      {runner, program, "--floor", std::to_string(round_trips), "--port", std::to_string(port)},
      &ok, scratch);
  double us = -1;
  if (ok && std::sscanf(out.c_str(), "%lf", &us) != 1) us = -1;
  return us;
}

// One transfer in the DLL under wine; seconds as it timed them, or -1.
double WineTransfer(const std::string& runner, const std::string& program, const std::string& path,
                    bool text, int port) {
  bool ok = false;
  std::string out = RunProgram({runner, program, "--one", WinePath(path), text ? "text" : "binary",
                                "--port", std::to_string(port)},
                               &ok, fs::path(path).parent_path().string());
  double seconds = -1;
  if (ok && std::sscanf(out.c_str(), "%lf", &seconds) != 1) seconds = -1;
  return seconds;
}

std::vector<int> SizesOf(const std::string& list) {
  std::vector<int> sizes;
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) sizes.push_back(std::atoi(item.c_str()));
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  bench::Ports ports(args.Int("--port", 31400));
  g_poll_us = args.Int("--poll-us", g_poll_us);
  const std::string target = bench::Target();
  bench::os::StartSockets();

  if (args.Has("--floor")) {
    // The UDP round trip of a block, here (under wine: wine's).
    double us = UdpFloorUs(ports, args.Int("--floor", 2000));
    std::printf("%.3f\n", us);
    return us < 0 ? 1 : 0;
  }

  if (args.Has("--one")) {
    // The wine side of the comparison: one transfer, timed here.
    std::string path;
    std::string form;
    for (int i = 1; i + 2 < argc; ++i) {
      if (std::strcmp(argv[i], "--one") == 0) {
        path = argv[i + 1];
        form = argv[i + 2];
      }
    }
    std::string to = path + ".received";
    double seconds = Transfer(ports, path, to, form == "text");
    std::printf("%.6f\n", seconds);
    return seconds < 0 ? 1 : 0;
  }

  const int rounds = args.Int("--rounds", 5);
  fs::path dir = args.Text("--dir", "");
  if (dir.empty())
    dir = fs::temp_directory_path() / ("qm-tb-file-bench-" + std::to_string(ports.base()));
  fs::create_directories(dir);
  const std::vector<int> sizes = SizesOf(args.Text("--sizes", "1,50,500"));

  // The anchors are programs that only the Linux build starts.
  const bool anchors = bench::os::RunsPrograms();
  const std::string curl = args.Text("--curl", "/usr/bin/curl");
  const std::string wine_runner = args.Text("--wine-runner", "");
  const std::string wine_program = anchors ? args.Text("--wine-program", "") : "";
  TftpServer tftp(anchors && wine_program.empty() ? args.Text("--tftpd", "/usr/sbin/in.tftpd") : "",
                  dir.string(), ports);
  if (anchors && wine_program.empty()) {
    if (!tftp.Up())
      std::printf("# TFTP anchor: tftpd-hpa could not be started (scripts/setup --bench)\n");
    std::printf(
        "# per block, TB and TFTP alike: (time of the file - time of a one-block file) / "
        "(blocks - 1): what a transfer costs once does not count\n");
  }

  struct Form {
    bool text;
    const char* name;
  };
  double memory_first = -1, memory_last = -1;
  for (Form form : {Form{false, "binary"}, Form{true, "text"}}) {
    const std::string one_block = (dir / (std::string(form.name) + "-one.bin")).string();
    MakeFile(one_block, kBlock, form.text);
    for (int mb : sizes) {
      const std::int64_t size = static_cast<std::int64_t>(mb) * 1000 * 1000;
      const std::string name = std::string(form.name) + "-" + std::to_string(mb) + "mb.bin";
      const std::string path = (dir / name).string();
      if (!MakeFile(path, size, form.text)) {
        std::printf("# cannot write %s\n", path.c_str());
        continue;
      }
      std::error_code perms_error;  // only where files have such permissions
      fs::permissions(path, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add,
                      perms_error);
      const std::string to = (dir / ("received-" + name)).string();
      const double blocks = static_cast<double>(Blocks(size));
      std::vector<double> ours, tftp_us, floor_us, stream_mbps, wine_us, linux_for_wine_us,
          wine_floor_us;
      for (int r = 0; r < rounds; ++r) {
        if (!wine_program.empty()) {
          double w = WineTransfer(wine_runner, wine_program, path, form.text, ports.base() + 500);
          double w1 =
              WineTransfer(wine_runner, wine_program, one_block, form.text, ports.base() + 500);
          wine_us.push_back(w < 0 || w1 < 0 || blocks < 2 ? -1 : (w - w1) * 1e6 / (blocks - 1));
          double l = Transfer(ports, path, to, form.text);
          double l1 = Transfer(ports, one_block, to, form.text);
          linux_for_wine_us.push_back(
              l < 0 || l1 < 0 || blocks < 2 ? -1 : (l - l1) * 1e6 / (blocks - 1));
          if (!form.text) {
            wine_floor_us.push_back(
                WineFloor(wine_runner, wine_program, 2000, ports.base() + 600, dir.string()));
          }
          continue;
        }
        double s = Transfer(ports, path, to, form.text);
        double s1 = Transfer(ports, one_block, to, form.text);
        ours.push_back(s < 0 || s1 < 0 || blocks < 2 ? -1 : (s - s1) * 1e6 / (blocks - 1));
        // As many round trips as the transfer has blocks, within reason.
        if (!form.text) {
          floor_us.push_back(
              UdpFloorUs(ports, static_cast<int>(std::clamp<double>(blocks, 2000, 20000))));
          if (mb == sizes.back()) stream_mbps.push_back(UdpStreamMbps(ports, 50000));
        }
        if (tftp.Up()) {
          double whole = TftpFetch(curl, tftp, name, to, size);
          double one = TftpFetch(curl, tftp, std::string(form.name) + "-one.bin", to, kBlock);
          tftp_us.push_back(
              whole < 0 || one < 0 || blocks < 2 ? -1 : (whole - one) * 1e6 / (blocks - 1));
        }
      }
      const std::string what = std::string(form.name) + ", " + std::to_string(mb) + " MB";
      if (!wine_us.empty()) {
        bench::Line("wine: TB file DLL to DLL, " + what, bench::Median(wine_us),
                    "the Linux library, same file", bench::Median(linux_for_wine_us), "us/block",
                    "lower");
        if (!wine_floor_us.empty()) {
          bench::Line("wine: TB file DLL to DLL, " + what + ", against wine's UDP floor",
                      bench::Median(wine_us), "UDP round trip under wine, 8020 B out and 30 B back",
                      bench::Median(wine_floor_us), "us/block", "lower");
        }
        fs::remove(path);
        continue;
      }
      int tftp_failed = 0;
      double tftp_median = bench::MedianOfSuccesses(tftp_us, &tftp_failed);
      if (tftp_failed > 0) {
        std::printf("# TFTP, %s: %d of %zu runs failed; the median is of the others\n",
                    what.c_str(), tftp_failed, tftp_us.size());
      }
      bench::Line(target + " TB file, " + what, bench::Median(ours),
                  "TFTP: curl --tftp-blksize 8000 from tftpd-hpa", tftp_median, "us/block",
                  "lower");
      if (!floor_us.empty()) {
        bench::Line(target + " TB file, " + what + ", against the UDP floor", bench::Median(ours),
                    "UDP round trip, 8020 B out and 30 B back", bench::Median(floor_us), "us/block",
                    "lower");
      }
      if (!stream_mbps.empty()) {
        // Bytes a microsecond are megabytes a second.
        double per_block = bench::Median(ours);
        bench::Line(target + " TB file, " + what + ", throughput against a one-way UDP stream",
                    per_block > 0 ? kBlock / per_block : -1,
                    "one-way UDP stream of 8000 B datagrams, a sendto loop against a recv loop",
                    bench::Median(stream_mbps), "MB/s", "higher");
      }
      double memory = bench::os::PeakMemoryMb();
      if (memory_first < 0) memory_first = memory;
      memory_last = memory;
      std::error_code ec;
      fs::remove(path, ec);
    }
    fs::remove(one_block);
  }
  if (sizes.size() > 1 && memory_first >= 0) {
    bench::Line(target + " TB file, peak memory after " + std::to_string(sizes.back()) + " MB",
                memory_last, "peak memory after " + std::to_string(sizes.front()) + " MB",
                memory_first, "MB", "lower");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
