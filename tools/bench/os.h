// The benchmarks' seam over the system: what differs between Linux and
// Windows, implemented in posix/os.cc and win32/os.cc (CMake builds one
// into every benchmark). The benchmark files include no system header.
#ifndef QM_TOOLS_BENCH_OS_H_
#define QM_TOOLS_BENCH_OS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench::os {

// "linux:" or "wine:": the build that runs, as the figures name it.
const char* TargetName();

// Whether this build starts the anchors' programs (tftpd, curl, wine);
// the Windows build is the one started.
bool RunsPrograms();

// Starts the socket library (Windows; nothing elsewhere).
void StartSockets();

// The short pause of a host that polls: about `us` microseconds (on
// Windows the system's shortest sleep, 1 ms).
void PollPause(int us);

// The process's peak memory in megabytes, or -1.
double PeakMemoryMb();

// Plain UDP sockets on 127.0.0.1 for the floor of a round trip.
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;
// A socket bound to 127.0.0.1:port, or kNoSocket.
Socket BindLoopbackUdp(int port);
int SendTo(Socket s, const char* data, int length, int port);
int Receive(Socket s, char* buffer, int capacity);
// Asks for a receive buffer of `bytes` (the system may give less, as it
// does to the library's own request) and makes Receive return -1 after
// `timeout_ms` without a datagram. False when either was refused.
bool SetReceiveOptions(Socket s, int bytes, int timeout_ms);
void Close(Socket s);

// A command's standard output as a stream (popen), and its end: the
// command's status.
std::FILE* ReadFromCommand(const std::string& command);
int EndCommand(std::FILE* f);

// Programs (where RunsPrograms). RunProgram runs one and waits: its
// standard output (through a file of `scratch`, not a pipe: processes
// that it leaves behind keep what they inherited open), *ok when it ran
// and exited 0. Start leaves one running (standard error to the null
// device): its id, or 0; Exited tells whether it ended already; Stop ends
// it and waits.
std::string RunProgram(const std::vector<std::string>& argv, bool* ok, const std::string& scratch);
std::intptr_t Start(const std::vector<std::string>& argv);
bool Exited(std::intptr_t id);
void Stop(std::intptr_t id);
bool IsExecutable(const std::string& path);
bool IsRoot();

}  // namespace bench::os

#endif  // QM_TOOLS_BENCH_OS_H_
