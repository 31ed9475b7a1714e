/*
 * Gives each test ports, loopback addresses, a scratch folder and environment settings of its own,
 * and starts and reaps peer processes. Most of this hangs on the running test's name, which is
 * hashed into addresses and folder names and decides when the process moves to another block of
 * ports. Port blocks are claimed through file locks that stay held in one process-wide state until
 * another test starts or the process ends. Peers register themselves before main, which must look
 * for a peer request before it runs tests. A spawned peer is the same executable with a marker
 * argument, owned by one Child that reaps or kills it.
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
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace qmtest {
namespace {

// Outside a running test, as in main or a peer process, the name is "no-test", so all callers
// there share one name.
std::string CurrentTestName() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "no-test";
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Built on first use because registrars in other source files run during static initialization, in
// no fixed order between files. It is never deleted, so no destruction order at exit matters.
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
  // Kept apart from the text so that a variable set to an empty value is not confused with one
  // that was unset.
  had_ = old != nullptr;
  // The text is copied before the change, since setting the variable can invalidate the pointer
  // that getenv returned.
  if (old) old_ = old;
  SetVariable(name_, value);
}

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
  // An error here is not checked on its own: without the folder the copy below fails and the
  // result is empty.
  fs::create_directories(folder, ec);
  if (!fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec)) return "";
#if defined(_WIN32)
  fs::path library = program.parent_path() / "quelmarn.dll";
  if (fs::exists(library, ec) && !fs::copy_file(library, fs::path(folder) / "quelmarn.dll",
                                                fs::copy_options::overwrite_existing, ec)) {
    return "";
  }
#endif
  return copy.string();
}

std::uint32_t Fnv1a(const std::string& s) {
  std::uint32_t h = 2166136261u;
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
  // The name, build tree and index are hashed together, so the same test gets the same address on
  // each run. For a hash of 0x80FF0000 the parts are 100 + 128 % 128 = 100, 1 + 255 % 254 = 2 and
  // 1 + 0 = 1, giving 127.100.2.1.
  std::uint32_t h = Fnv1a(CurrentTestName() + "/" + QM_TEST_SALT + "/" + std::to_string(index));
  // 127.100.0.0 to 127.227.255.255 stays clear of 127.0.0.x, which the
  // system and other programs use.
  unsigned a = 100 + (h >> 24) % 128;
  // The remainder plus 1 keeps this part and the next within 1 to 254, never 0 or 255.
  unsigned b = 1 + (h >> 16 & 0xFF) % 254;
  unsigned c = 1 + (h & 0xFFFF) % 254;
  return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
#endif
}

// Ports come in blocks of kBlockPorts from a pool that every test process on
// this machine shares, whatever its checkout, build tree or target: a process
// owns a block while it holds a lock on the block's file under /tmp (a POSIX
// record lock natively; LockFileEx under wine, which wine turns into the same
// lock, so the two exclude each other). The system drops a lock when its
// process ends, so a killed test leaves nothing behind. The Python tests take
// theirs the same way (tests/support/qm_ports.py).
namespace {

constexpr int kFirstPort = 10000;
constexpr int kBlockPorts = 128;
// 22000 / 128 rounds down to 171 blocks, numbered 0 to 170, so the last port handed out is 31887.
constexpr int kBlocks = (32000 - kFirstPort) / kBlockPorts;
constexpr int kPortsPerIndex = 2;  // room for a test's own "port + 1"

#if defined(_WIN32)
using LockHandle = HANDLE;
const LockHandle kNoLock = INVALID_HANDLE_VALUE;

LockHandle TryLockBlock(int block) {
  CreateDirectoryA("Z:\\tmp\\qm-test-ports", nullptr);
  std::string path = "Z:\\tmp\\qm-test-ports\\block-" + std::to_string(block);
  // Full sharing lets each process open the file; who owns the block is decided by the lock alone.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoLock;
  OVERLAPPED at{};
  // Failing immediately instead of waiting lets the caller go on to the next block. The range is
  // the one byte at offset 0, the same as in the POSIX version.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    CloseHandle(h);
    return kNoLock;
  }
  return h;
}

void UnlockBlock(LockHandle h) { CloseHandle(h); }
#else
using LockHandle = int;
const LockHandle kNoLock = -1;

LockHandle TryLockBlock(int block) {
  const char* dir = "/tmp/qm-test-ports";
  // The umask can narrow the mode given to mkdir, so the creator sets it again. The sticky bit
  // stops users from deleting each other's files.
  if (mkdir(dir, 0777) == 0) chmod(dir, 01777);  // shared by every user's tests
  std::string path = std::string(dir) + "/block-" + std::to_string(block);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return kNoLock;
  fchmod(fd, 0666);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  // F_SETLK returns at once when another process holds the byte. The lock belongs to the process
  // and goes when it closes any descriptor of this file, so the returned one must stay open and
  // the file must not be opened and closed elsewhere.
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    close(fd);
    return kNoLock;
  }
  return fd;
}

void UnlockBlock(LockHandle fd) { close(fd); }
#endif

struct PortBlock {
  std::mutex mutex;
  std::string test;  // the test the block belongs to
  // -1 until the first block is chosen. A block can be set while lock is kNoLock, after the search
  // found none free.
  int block = -1;
  LockHandle lock = kNoLock;
};

// The first port of the running test's block. A process that runs several
// tests gives each a block of its own: a test never finds datagrams or
// lingering connections of the one before on its ports.
int BlockBase() {
  static auto* state = new PortBlock();  // held until the process ends
  std::lock_guard<std::mutex> hold(state->mutex);
  std::string test = CurrentTestName();
  // Repeated calls within one test must agree, so they return here without touching the locks.
  if (state->block >= 0 && state->test == test) return kFirstPort + state->block * kBlockPorts;
  // The first search starts at a block taken from the process id, to spread parallel processes;
  // later ones start after the current block. Process 1000 starts at 1000 % 171 = 145, port 28560,
  // and its next test tries 146, port 28688.
  int start = state->block >= 0 ? state->block + 1
#if defined(_WIN32)
                                : static_cast<int>(GetCurrentProcessId() % kBlocks);
#else
                                : static_cast<int>(getpid() % kBlocks);
#endif
  // Released before the search, which reaches this block again only as its last candidate.
  if (state->lock != kNoLock) UnlockBlock(state->lock);
  state->lock = kNoLock;
  state->test = test;
  for (int i = 0; i < kBlocks; ++i) {
    int block = (start + i) % kBlocks;
    LockHandle h = TryLockBlock(block);
    if (h != kNoLock) {
      state->block = block;
      state->lock = h;
      return kFirstPort + block * kBlockPorts;
    }
  }
  // Every block is taken (or /tmp cannot be written): a block drawn from
  // the test's name, as good as it gets without the pool.
  ADD_FAILURE() << "no free block of test ports under /tmp/qm-test-ports";
  // Storing the block without a lock keeps the port stable for the rest of this test and reports
  // the failure once.
  state->block = static_cast<int>(Fnv1a(test + "/" + QM_TEST_SALT) % kBlocks);
  return kFirstPort + state->block * kBlockPorts;
}

class PortTaker : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { BlockBase(); }
};

}  // namespace

// GoogleTest takes ownership of the listener. It must be appended before the tests run.
void TakePortsAtTestStart() { testing::UnitTest::GetInstance()->listeners().Append(new PortTaker); }

int TestPort(int index) {
  if (index < 0 || index >= kBlockPorts / kPortsPerIndex) {
    ADD_FAILURE() << "TestPort(" << index << "): the index must be 0 to "
                  << kBlockPorts / kPortsPerIndex - 1;
    // The test is already marked as failed; index 0 still gives the caller a port inside its own
    // block.
    index = 0;
  }
  // With a block starting at 28560, index 3 gives 28566 and leaves 28567 to the same test. Index
  // 63 ends at offset 127, the block's last port.
  return BlockBase() + index * kPortsPerIndex;
}

std::string TempDir() {
  namespace fs = std::filesystem;
  std::string name = CurrentTestName();
  for (char& ch : name) {
    // Names of parameterized tests contain slashes, which would otherwise make nested folders.
    if (ch == '/' || ch == '\\' || ch == ':') ch = '_';
  }
  fs::path dir =
      fs::temp_directory_path() /
      ("qm-" + std::string(QM_TEST_FLAVOUR) + "-" + std::to_string(Fnv1a(QM_TEST_SALT))) / name;
  std::error_code ec;
  // Each call empties the folder, so a second call in the same test deletes what the test wrote
  // after the first.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return dir.string();
}

// A file that cannot be opened reads as empty; FileExists tells the two apart.
std::string ReadFile(const std::string& path) {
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
  // A xorshift state of 0 would stay 0, so the + 1 gives seed 0 a usable start: x becomes 1, then
  // 0x42021, and the first byte is 0x21.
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
    // An unknown name still counts as handled, so a mistyped peer exits with 100 instead of
    // running the whole test suite as a child.
    return true;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  *exit_code = it->second(args);
  return true;
}

Child::Child(Child&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }

// Swapping hands the child held before to the other object, whose destructor then ends it.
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
  // The quotes keep an argument with spaces, or an empty one, as one word in the peer's argv.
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
    // Termination is only requested by the call above, so this waits until the process is really
    // gone and its files and ports are free.
    WaitForSingleObject(h, INFINITE);
  }
  CloseHandle(h);
  handle_ = 0;
  return code;
}

// True is returned once: the handle is then closed, and later calls return false. While it returns
// false, *exit_code is left alone.
bool Child::Ended(int* exit_code) {
  if (!handle_) return false;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  *exit_code = static_cast<int>(code);
  CloseHandle(h);
  handle_ = 0;
  return true;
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
  // These pointers reach into words, which must not change or go away before the spawn call.
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  Child child;
  // Passing environ gives the peer the variables that a live EnvScope has set. On failure the
  // handle stays 0 and Started() is false.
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
    // waitpid has no time-out, so the child is polled every 5 ms. Polling comes before the
    // deadline check, so even a time-out of 0 collects the code of a child that has already ended.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 || NowMs() >= deadline) {
      kill(pid, SIGKILL);
      // The killed child must still be reaped, or it would remain as a zombie.
      waitpid(pid, &status, 0);
      handle_ = 0;
      return -1;
    }
    usleep(5000);
  }
  // Cleared once reaped, because the system may give the pid to another process, which a later
  // kill would hit.
  handle_ = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Child::Ended(int* exit_code) {
  if (!handle_) return false;
  int status = 0;
  if (waitpid(static_cast<pid_t>(handle_), &status, WNOHANG) != static_cast<pid_t>(handle_)) {
    return false;
  }
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  handle_ = 0;
  return true;
}

Child::~Child() {
  // A zero time-out reaps a child that has ended and kills one that still runs.
  if (handle_) Wait(0);
}

#endif

}  // namespace qmtest
