// Benchmark: files between two datagram channels on loopback, in both wire
// forms, printing MB/s and the time per block (8000-byte blocks).
//
//   qm_tb_file_bench [PORT] [ROUNDS]
//
// The text form carries text only, so its files are ASCII text.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quelmarn.h"

namespace {

using Clock = std::chrono::steady_clock;

int State(int socket) {
  char peer[16];
  short port = 0;
  int percent = 0, state = 0, elapsed = 0;
  TB_QueryStatus(socket, peer, &port, &percent, &state, &elapsed);
  return state;
}

// Polls until a final state; the query reports it once.
int WaitFinal(int socket) {
  for (;;) {
    int s = State(socket);
    if (s != 71 && s != 79) return s;
    std::this_thread::yield();
  }
}

std::string Content(std::size_t size, bool text) {
  std::string s(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = text ? static_cast<char>(' ' + x % 95) : static_cast<char>(x & 0xFF);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 23456;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const char* host = "127.0.0.1";
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qm-tb-bench-" + std::to_string(port));
  fs::create_directories(dir);
  std::printf("%-8s %8s %10s %12s %10s\n", "form", "size", "MB/s", "us/block", "result");
  for (const char* encoding : {"ansi", "utf-8"}) {
    bool text = std::string(encoding) == "utf-8";
    int a = TB_OpenSocket(host, port, 8000, 3, 2000, 32, encoding);
    int b = TB_OpenSocket(host, port + 1, 8000, 3, 2000, 32, encoding);
    if (a <= 0 || b <= 0) {
      std::fprintf(stderr, "cannot open channels on ports %d and %d\n", port, port + 1);
      return 1;
    }
    for (std::size_t mb : {1u, 50u}) {
      std::size_t size = mb * 1000 * 1000;
      std::string from = (dir / "from.bin").string(), to = (dir / "to.bin").string();
      {
        std::ofstream out(from, std::ios::binary | std::ios::trunc);
        std::string data = Content(size, text);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
      }
      std::vector<double> seconds;
      bool ok = true;
      for (int r = 0; r < rounds; ++r) {
        TB_StartRev(b, to.c_str());
        auto start = Clock::now();
        TB_StartSend(a, host, port + 1, from.c_str());
        int rx = WaitFinal(b);
        auto end = Clock::now();
        int tx = WaitFinal(a);
        ok = ok && rx == 78 && tx == 78 && fs::file_size(to) == size;
        seconds.push_back(std::chrono::duration<double>(end - start).count());
      }
      double best = *std::min_element(seconds.begin(), seconds.end());
      double blocks = static_cast<double>((size + 7999) / 8000);
      std::printf("%-8s %6zuMB %10.1f %12.1f %10s\n", text ? "text" : "binary", mb,
                  static_cast<double>(size) / 1e6 / best, best * 1e6 / blocks, ok ? "78" : "FAILED");
      std::fflush(stdout);
    }
    TB_CloseSocket(a);
    TB_CloseSocket(b);
  }
  fs::remove_all(dir);
  return 0;
}
