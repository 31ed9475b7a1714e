// What the tests share: endpoints of their own, scratch folders, peer
// processes.
#ifndef QM_TESTS_SUPPORT_TESTENV_H_
#define QM_TESTS_SUPPORT_TESTENV_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qmtest {

// A host name that the system's resolver refuses by its form alone: looking
// it up fails at once and sends no query to any name server.
constexpr const char* kUnresolvableHost = "unresolvable..host";

// Endpoints of the running test's own, so that tests running in parallel,
// and the native and wine suites side by side, never share one.
//
// Natively each test has loopback addresses of its own, 127.a.b.c, drawn
// from its full name, the build tree and `index`. Under wine every test
// uses 127.0.0.1: wine binds a UDP socket meant for one address to all
// addresses (so that it receives broadcasts, as on Windows) and the system
// then sends from 127.0.0.1, so tests there keep apart by port only.
std::string TestAddress(int index = 0);

// A port of the running test's own (10000 to 31999: below the system's
// ephemeral ports and within the datagram channel's limit of 32767), from a
// pool shared by every test process on the machine, so that no two running
// tests get the same port, whatever their build tree or target. index is 0
// to 63; TestPort(i) + 1 is the test's too.
int TestPort(int index = 0);

// Takes each test's block of ports as the test starts (the test programs'
// main does this), so that the lock's descriptor is already open when a
// test counts the descriptors of its process.
void TakePortsAtTestStart();

// A fresh, empty folder for the running test (removed by the next run).
std::string TempDir();

// Whole files as bytes.
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// Bytes that look random but are the same for the same seed.
std::string PatternBytes(std::size_t size, std::uint32_t seed);

// A 32-bit FNV-1a hash: names of the test's own drawn from its name.
std::uint32_t Fnv1a(const std::string& s);

// Milliseconds on a monotonic clock.
std::int64_t NowMs();

// An environment variable of this process set, or unset (null value), for
// as long as the scope lives; peers started meanwhile inherit it.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value);
  ~EnvScope();
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A peer: this test program started again as a separate process that runs
// the peer function registered under a name (QM_TEST_PEER) instead of the
// tests.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();  // kills a child that still runs

  bool Started() const;
  // The exit code, or -1 when the child did not end within timeout_ms (it
  // is then killed).
  int Wait(int timeout_ms);
  // Whether the child has ended, without waiting; its exit code then goes
  // to *exit_code (-1 for a signal) and the child is reaped.
  bool Ended(int* exit_code);

 private:
  friend Child SpawnPeerFrom(const std::string&, const std::string&,
                             const std::vector<std::string>&);
  std::intptr_t handle_ = 0;  // pid, or process HANDLE
};

Child SpawnPeer(const std::string& name, const std::vector<std::string>& args);

// The same from a copy of the test program (see CopyProgramTo).
Child SpawnPeerFrom(const std::string& program, const std::string& name,
                    const std::vector<std::string>& args);

// The path of the running test program.
std::string ProgramPath();

// Copies the test program into folder, with the library under test when the
// program finds it beside itself (Windows), so that a peer can run as a
// host whose executable lies in a folder of the test's own. Returns the
// copy's path, or empty.
std::string CopyProgramTo(const std::string& folder);

using PeerMain = int (*)(const std::vector<std::string>& args);
struct PeerRegistrar {
  PeerRegistrar(const char* name, PeerMain main);
};
// Runs the peer named by argv ("--qm-peer NAME ARGS...") if there is one;
// returns whether it did, with its exit code.
bool RunPeerIfAsked(int argc, char** argv, int* exit_code);

}  // namespace qmtest

#define QM_TEST_PEER(name)                                                            \
  static int name##_peer_main([[maybe_unused]] const std::vector<std::string>& args); \
  static const qmtest::PeerRegistrar name##_peer_registrar(#name, name##_peer_main);  \
  static int name##_peer_main([[maybe_unused]] const std::vector<std::string>& args)

#endif  // QM_TESTS_SUPPORT_TESTENV_H_
