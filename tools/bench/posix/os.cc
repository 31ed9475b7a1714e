// The benchmarks' seam on Linux.
#include "os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

// Wraps Linux sockets, process spawning and resource queries in the plain functions that the
// benchmarks call. The socket functions share one loopback address builder, and both process
// launchers share one argument converter. No state is kept between calls: a descriptor or process
// id goes back to the caller, who must hand it to Close or Stop to release it.
extern char** environ;

namespace bench::os {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<unsigned short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// The pointers borrow the strings' storage, so `argv` must outlive the result. The closing null is
// how posix_spawn finds the end of the list.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

const char* TargetName() { return "linux:"; }
bool RunsPrograms() { return true; }
void StartSockets() {}

void PollPause(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

double PeakMemoryMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1000.0;  // kilobytes on Linux
}

Socket BindLoopbackUdp(int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return kNoSocket;
  sockaddr_in sa = Loopback(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return kNoSocket;
  }
  return s;
}

int SendTo(Socket s, const char* data, int length, int port) {
  sockaddr_in sa = Loopback(port);
  return static_cast<int>(sendto(static_cast<int>(s), data, static_cast<size_t>(length), 0,
                                 reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int Receive(Socket s, char* buffer, int capacity) {
  return static_cast<int>(recv(static_cast<int>(s), buffer, static_cast<size_t>(capacity), 0));
}

bool SetReceiveOptions(Socket s, int bytes, int timeout_ms) {
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  // tv_usec has to stay below a million, hence the split: 2500 ms becomes 2 s and 500000 us. A
  // timeout of 0 would mean waiting without limit.
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 &&
         setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

void Close(Socket s) { close(static_cast<int>(s)); }

std::FILE* ReadFromCommand(const std::string& command) { return popen(command.c_str(), "r"); }
// This is a wait status, not the bare exit code: a command that exits 1 gives 256.
int EndCommand(std::FILE* f) { return pclose(f); }

std::string RunProgram(const std::vector<std::string>& argv, bool* ok, const std::string& scratch) {
  *ok = false;
  const std::string out_path = scratch + "/run-output.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Truncating matters because each run in the same `scratch` reuses this file; a shorter output
  // would otherwise keep the tail of the previous one.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args = Argv(argv);
  pid_t pid = 0;
  // args[0] is taken as a path, with no search through PATH.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return "";
  int status = 0;
  waitpid(pid, &status, 0);
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Read only after the wait, when the program has finished writing.
  std::ifstream in(out_path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::intptr_t Start(const std::vector<std::string>& argv) {
  std::vector<char*> args = Argv(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// WNOHANG gives 0 while the child runs. A true result also reaps it, so the id must not go to Stop
// afterwards.
bool Exited(std::intptr_t id) {
  int status = 0;
  return waitpid(static_cast<pid_t>(id), &status, WNOHANG) == static_cast<pid_t>(id);
}

void Stop(std::intptr_t id) {
  kill(static_cast<pid_t>(id), SIGTERM);
  waitpid(static_cast<pid_t>(id), nullptr, 0);
}

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }
bool IsRoot() { return geteuid() == 0; }

}  // namespace bench::os
