/*
 * Derives endpoints and scratch folders from the name of the running gtest test, and starts peers
 * as second processes of this same program. SpawnPeer builds a command line with --qm-peer and a
 * name; in the new process RunPeerIfAsked looks that name up in the map that PeerRegistrar objects
 * filled. The returned Child owns the process until Wait or its destructor has reaped it. Windows
 * and POSIX have separate process code behind one interface.
 */
#include "support/testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace qmtest {
namespace {

// Code that runs outside a test gets the one name no-test, and with it the same addresses, port
// and folder as other such code.
std::string CurrentTestName() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "no-test";
  return std::string(info->test_suite_name()) + "." + info->name();
}

// A function-local static exists by the first registration, whatever order the static constructors
// of different source files run in. It is not deleted, so it stays usable during exit.
std::map<std::string, PeerMain>& Peers() {
  static auto* peers = new std::map<std::string, PeerMain>();
  return *peers;
}

}  // namespace

namespace {

void SetVariable(const std::string& name, const char* value) {
#if defined(_WIN32)
  // The C library's copy and the process's, which children inherit.
  _putenv_s(name.c_str(), value ? value : "");
  // A null value removes the variable here; _putenv_s above does the same when given an empty
  // string.
  SetEnvironmentVariableA(name.c_str(), value);
#else
  if (value) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

}  // namespace

EnvScope::EnvScope(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // Copied before SetVariable runs, because changing the environment may invalidate the pointer
  // that getenv returned.
  if (old) old_ = old;
  SetVariable(name_, value);
}

// had_ keeps unset apart from empty, so a variable that did not exist is removed again. Nested
// scopes on one name must end in reverse order to bring the first value back.
EnvScope::~EnvScope() { SetVariable(name_, had_ ? old_.c_str() : nullptr); }

std::string ProgramPath() {
#if defined(_WIN32)
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, n);
#else
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

std::string CopyProgramTo(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path program = ProgramPath();
  fs::path copy = fs::path(folder) / program.filename();
  // A failure here shows up at copy_file, which cannot write into a missing folder, and so leads
  // to the empty result.
  fs::create_directories(folder, ec);
  if (!fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec)) return "";
#if defined(_WIN32)
  fs::path library = program.parent_path() / "quelmarn.dll";
  if (fs::exists(library, ec) &&
      !fs::copy_file(library, fs::path(folder) / "quelmarn.dll",
                     fs::copy_options::overwrite_existing, ec)) {
    return "";
  }
#endif
  return copy.string();
}

std::uint32_t Fnv1a(const std::string& s) {
  std::uint32_t h = 2166136261u;
  // Unsigned, so that bytes above 7F hex are not sign-extended into the upper bits of the hash.
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string TestAddress(int index) {
#if defined(_WIN32)
  (void)index;
  return "127.0.0.1";
#else
  std::uint32_t h = Fnv1a(CurrentTestName() + "/" + QM_TEST_SALT + "/" + std::to_string(index));
  // 127.100.0.0 to 127.227.255.255 stays clear of 127.0.0.x, which the
  // system and other programs use.
  unsigned a = 100 + (h >> 24) % 128;
  // The last two parts stay within 1 to 254. A hash of 80010203 hex gives a = 100 + 128 % 128 =
  // 100, b = 1 + 1 = 2 and c = 1 + 515 % 254 = 8, so 127.100.2.8.
  unsigned b = 1 + (h >> 16 & 0xFF) % 254;
  unsigned c = 1 + (h & 0xFFFF) % 254;
  return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
#endif
}

int TestPort(int index) {
  std::uint32_t h = Fnv1a(CurrentTestName() + "/" + QM_TEST_SALT + "/port");
  // With a hash of 21999, index 0 gives port 31999, and index 1 gives 10000 + 29918 % 22000 =
  // 17918.
  return 10000 + static_cast<int>((h + static_cast<std::uint32_t>(index) * 7919u) % 22000u);
}

std::string TempDir() {
  namespace fs = std::filesystem;
  std::string name = CurrentTestName();
  for (char& ch : name) {
    // Names of parameterised tests contain slashes, which would otherwise nest folders:
    // Ports/Case.Reads/0 becomes Ports_Case.Reads_0.
    if (ch == '/' || ch == '\\' || ch == ':') ch = '_';
  }
  fs::path dir = fs::temp_directory_path() /
                 ("qm-" + std::string(QM_TEST_FLAVOUR) + "-" + std::to_string(Fnv1a(QM_TEST_SALT))) /
                 name;
  std::error_code ec;
  // A second call in the same test returns the same path and empties it, so call once and keep the
  // result.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return dir.string();
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty; FileExists tells the two apart.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string PatternBytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // The +1 lets seed 0 start from 1, since the shifts and xors never leave state 0. In hex, 1 then
  // becomes 2001 and 42021, so the first byte is 21.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PeerRegistrar::PeerRegistrar(const char* name, PeerMain main) { Peers()[name] = main; }

bool RunPeerIfAsked(int argc, char** argv, int* exit_code) {
  if (argc < 3 || std::string(argv[1]) != "--qm-peer") return false;
  auto it = Peers().find(argv[2]);
  if (it == Peers().end()) {
    std::fprintf(stderr, "no peer named %s\n", argv[2]);
    *exit_code = 100;
    // Still true for an unknown name, so that the child can end with code 100 instead of running
    // the tests.
    return true;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  *exit_code = it->second(args);
  return true;
}

// The zeroed source no longer owns the process, so its destructor does not kill it.
Child::Child(Child&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }

// The process this object held moves to other and ends when other is destroyed.
Child& Child::operator=(Child&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

bool Child::Started() const { return handle_ != 0; }

#if defined(_WIN32)

Child SpawnPeer(const std::string& name, const std::vector<std::string>& args) {
  return SpawnPeerFrom(ProgramPath(), name, args);
}

Child SpawnPeerFrom(const std::string& program, const std::string& name,
                    const std::vector<std::string>& args) {
  std::string cmd = "\"" + program + "\" --qm-peer " + name;
  for (const std::string& a : args) cmd += " \"" + a + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  Child child;
  if (CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    child.handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  }
  return child;
}

int Child::Wait(int timeout_ms) {
  if (!handle_) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  int code = -1;
  if (WaitForSingleObject(h, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0) {
    DWORD exit_code = 0;
    GetExitCodeProcess(h, &exit_code);
    code = static_cast<int>(exit_code);
  } else {
    TerminateProcess(h, 99);
    // TerminateProcess returns before the process has ended, so this waits until it is gone.
    WaitForSingleObject(h, INFINITE);
  }
  CloseHandle(h);
  handle_ = 0;
  return code;
}

Child::~Child() {
  if (handle_) Wait(0);
}

#else

Child SpawnPeer(const std::string& name, const std::vector<std::string>& args) {
  return SpawnPeerFrom(ProgramPath(), name, args);
}

Child SpawnPeerFrom(const std::string& program, const std::string& name,
                    const std::vector<std::string>& args) {
  std::vector<std::string> words = {program, "--qm-peer", name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into words, which must not grow or change after this.
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  Child child;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
    child.handle_ = pid;
  }
  return child;
}

int Child::Wait(int timeout_ms) {
  if (!handle_) return -1;
  pid_t pid = static_cast<pid_t>(handle_);
  std::int64_t deadline = NowMs() + timeout_ms;
  int status = 0;
  for (;;) {
    // Polled before the deadline is checked, so even Wait(0) collects the real exit code of a
    // child that has already ended.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 || NowMs() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, which would otherwise remain as a zombie.
      waitpid(pid, &status, 0);
      handle_ = 0;
      return -1;
    }
    usleep(5000);
  }
  handle_ = 0;
  // A child ended by a signal has no exit code and gives -1, as a time-out does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Child::~Child() {
  if (handle_) Wait(0);
}

#endif

}  // namespace qmtest
