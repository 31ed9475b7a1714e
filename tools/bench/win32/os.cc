// The benchmarks' seam on Windows (run under wine, started by the Linux
// build): Windows Sockets and the process's memory counters.
#include "os.h"

#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <cstdio>

namespace bench::os {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<unsigned short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

const char* TargetName() { return "wine:"; }
// False goes with the process functions at the end of this namespace, which start nothing:
// RunProgram sets ok to false, Start returns 0 and Exited answers true at once.
bool RunsPrograms() { return false; }

// Winsock refuses socket calls until WSAStartup has run in the process, so this must come before
// BindLoopbackUdp.
void StartSockets() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
}

void PollPause(int) { Sleep(1); }

double PeakMemoryMb() {
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
  // Bytes become decimal megabytes: a peak of 52,428,800 bytes is returned as 52.4288. A failed
  // query gives -1, which no real peak can be.
  return static_cast<double>(pmc.PeakWorkingSetSize) / 1e6;
}

Socket BindLoopbackUdp(int port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in sa = Loopback(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    closesocket(s);
    return kNoSocket;
  }
  return static_cast<Socket>(s);
}

int SendTo(Socket s, const char* data, int length, int port) {
  sockaddr_in sa = Loopback(port);
  return sendto(static_cast<SOCKET>(s), data, length, 0, reinterpret_cast<sockaddr*>(&sa),
                sizeof sa);
}

// One call takes one datagram. Winsock fails with -1 when the datagram is longer than the
// capacity, where Linux would cut it short and return a count.
int Receive(Socket s, char* buffer, int capacity) {
  return recv(static_cast<SOCKET>(s), buffer, capacity, 0);
}

bool SetReceiveOptions(Socket s, int bytes, int timeout_ms) {
  // Winsock takes SO_RCVTIMEO as a DWORD of milliseconds, not as a timeval; 0 means a wait without
  // limit.
  DWORD ms = static_cast<DWORD>(timeout_ms);
  return setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVBUF,
                    reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0 &&
         setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVTIMEO,
                    reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

void Close(Socket s) { closesocket(static_cast<SOCKET>(s)); }

std::FILE* ReadFromCommand(const std::string& command) { return _popen(command.c_str(), "r"); }
int EndCommand(std::FILE* f) { return _pclose(f); }

std::string RunProgram(const std::vector<std::string>&, bool* ok, const std::string&) {
  *ok = false;
  return "";
}
std::intptr_t Start(const std::vector<std::string>&) { return 0; }
bool Exited(std::intptr_t) { return true; }
void Stop(std::intptr_t) {}
bool IsExecutable(const std::string&) { return false; }
bool IsRoot() { return false; }

}  // namespace bench::os
