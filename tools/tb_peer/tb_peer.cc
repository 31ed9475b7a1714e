// A host over the public API that sends or receives one file on a datagram
// channel: the other end of transfers between builds (the DLL under wine
// and the Linux library), and a plain example of the TB_ exports.
//
//   qm_tb_peer receive HOST PORT FILE ENCODING WIDTH [WAIT_MS [POLL_US]]
//   qm_tb_peer send HOST PORT PEER_HOST PEER_PORT FILE ENCODING WIDTH [WAIT_MS [POLL_US]]
//
// POLL_US is the pause between two status queries: a sleep (default 5000),
// 0 for none (as fast as the host can), negative for a spin of that many
// microseconds (a host that polls faster than its system sleeps).
//
// Exits 0 when the transfer ended in 78, else 1 (2 for bad arguments).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "quelmarn.h"

namespace {

struct Status {
  int state = 0;
  int percent = 0;
};

Status Query(int socket) {
  char peer[16];
  short port = 0;
  int percent = 0, state = 0, elapsed = 0;
  TB_QueryStatus(socket, peer, &port, &percent, &state, &elapsed);
  return Status{state, percent};
}

long g_poll_us = 5000;

// Polls until a final state (which the query reports once), or the wait;
// between queries it pauses as g_poll_us says.
int WaitFinal(int socket, long wait_ms) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (Clock::now() < deadline) {
    Status s = Query(socket);
    if (s.state != 71 && s.state != 79) return s.state;
    if (g_poll_us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(g_poll_us));
    } else if (g_poll_us < 0) {
      auto next = Clock::now() + std::chrono::microseconds(-g_poll_us);
      while (Clock::now() < next) {
      }
    }
  }
  TB_Halt(socket);
  return 74;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qm_tb_peer receive HOST PORT FILE ENCODING WIDTH [WAIT_MS [POLL_US]]\n"
               "       qm_tb_peer send HOST PORT PEER_HOST PEER_PORT FILE ENCODING WIDTH "
               "[WAIT_MS [POLL_US]]\n");
  return 2;
}

void Report(const char* what, int state) {
  std::printf("%s: state %d\n", what, state);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "receive" && argc >= 7 && argc <= 9) {
    long wait_ms = argc >= 8 ? std::atol(argv[7]) : 60000;
    if (argc == 9) g_poll_us = std::atol(argv[8]);
    int s = TB_OpenSocket(argv[2], std::atoi(argv[3]), 8000, 3, 3000, std::atoi(argv[6]), argv[5]);
    if (s <= 0) {
      std::fprintf(stderr, "TB_OpenSocket: %d\n", s);
      return 1;
    }
    int rc = TB_StartRev(s, argv[4]);
    if (rc != 1) {
      std::fprintf(stderr, "TB_StartRev: %d\n", rc);
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int state = WaitFinal(s, wait_ms);
    Report("received", state);
    TB_CloseSocket(s);
    return state == 78 ? 0 : 1;
  }
  if (command == "send" && argc >= 9 && argc <= 11) {
    long wait_ms = argc >= 10 ? std::atol(argv[9]) : 60000;
    if (argc == 11) g_poll_us = std::atol(argv[10]);
    int s = TB_OpenSocket(argv[2], std::atoi(argv[3]), 8000, 3, 1000, std::atoi(argv[8]), argv[7]);
    if (s <= 0) {
      std::fprintf(stderr, "TB_OpenSocket: %d\n", s);
      return 1;
    }
    // A receiver that is not listening yet lets the description time out:
    // start again until the wait is over.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int state = 0;
    do {
      int rc = TB_StartSend(s, argv[4], std::atoi(argv[5]), argv[6]);
      if (rc != 1) {
        std::fprintf(stderr, "TB_StartSend: %d\n", rc);
        return 1;
      }
      state = WaitFinal(s, wait_ms);
    } while (state == 74 && std::chrono::steady_clock::now() < deadline);
    Report("sent", state);
    TB_CloseSocket(s);
    return state == 78 ? 0 : 1;
  }
  return Usage();
}
