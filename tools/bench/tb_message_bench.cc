// Benchmark: the round trip of a short message between two datagram
// channels on loopback (send, the reader's check, its acknowledgement), in
// both wire forms.
//
//   qm_tb_message_bench [PORT] [ROUNDS]
//
// "exchange": fresh channels each round, so that no drain thread runs and
// the send measures the exchange itself. "back to back": one pair of
// channels; every exchange first stops the channel's drain thread, which
// takes its fixed 500 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quelmarn.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One message from a to b; returns the send's duration in microseconds, or
// a negative value when it failed.
double Exchange(int a, int b, int port_b, const std::string& message) {
  int read = 0;
  std::thread reader([&] {
    char from[16];
    short from_port = 0, length = 0;
    std::string data(8000, '\0');
    read = TB_ReadShortMsg(b, from, &from_port, &data[0], &length, 5000);
  });
  // The reader stops its drain thread (if any) before it listens.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto start = Clock::now();
  int sent = TB_SendShortMsg(a, "127.0.0.1", port_b, message.data(), static_cast<int>(message.size()));
  auto end = Clock::now();
  reader.join();
  if (sent != 1 || read != 1) return -1;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 23556;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  std::printf("%-8s %8s %-13s %12s\n", "form", "bytes", "mode", "median us");
  for (const char* encoding : {"ansi", "utf-8"}) {
    for (int bytes : {16, 8000}) {
      std::string message(static_cast<std::size_t>(bytes), 'm');
      std::vector<double> fresh;
      for (int r = 0; r < rounds; ++r) {
        int a = TB_OpenSocket("127.0.0.1", port, 8000, 1, 2000, 32, encoding);
        int b = TB_OpenSocket("127.0.0.1", port + 1, 8000, 1, 2000, 32, encoding);
        double us = a > 0 && b > 0 ? Exchange(a, b, port + 1, message) : -1;
        if (us >= 0) fresh.push_back(us);
        TB_CloseSocket(a);
        TB_CloseSocket(b);
      }
      int a = TB_OpenSocket("127.0.0.1", port, 8000, 1, 2000, 32, encoding);
      int b = TB_OpenSocket("127.0.0.1", port + 1, 8000, 1, 2000, 32, encoding);
      std::vector<double> repeated;
      for (int r = 0; r < std::min(rounds, 4); ++r) {
        double us = Exchange(a, b, port + 1, message);
        if (us >= 0) repeated.push_back(us);
      }
      TB_CloseSocket(a);
      TB_CloseSocket(b);
      const char* form = std::string(encoding) == "utf-8" ? "text" : "binary";
      if (!fresh.empty()) std::printf("%-8s %8d %-13s %12.1f\n", form, bytes, "exchange", Median(fresh));
      if (!repeated.empty()) std::printf("%-8s %8d %-13s %12.1f\n", form, bytes, "back to back", Median(repeated));
      std::fflush(stdout);
    }
  }
  return 0;
}
