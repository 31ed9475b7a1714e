#include "support/netns.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/clock.h"
#include "support/testenv.h"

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

namespace net = qm::net;

// Shared by the native and the wine suites: a Unix path.
constexpr const char* kStateDir = "/tmp/qm-netns";
constexpr int kScriptWaitMs = 30000;

// A name of the running test's own: the same for a rerun of the test in the
// same build tree, so that a rerun clears what a crashed run left.
std::string NamespaceName(const std::string& tag) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  // "qm" and eight hexadecimal digits fill 11 bytes with the terminator. The tag enters the hash
  // only when it is not empty, so two hosts of one test need different tags to get different
  // names.
  char name[16];
  std::snprintf(name, sizeof name, "qm%08x",
                Fnv1a(test + "/" + QM_TEST_SALT + (tag.empty() ? "" : "/" + tag)));
  return name;
}

// The path under which this program reads a file of the Unix path.
std::string LocalPath(const std::string& unix_path) {
#if defined(_WIN32)
  // Wine shows the Unix root as drive Z:, so /tmp/qm-netns/x.status is opened as
  // Z:\tmp\qm-netns\x.status.
  std::string p = "Z:" + unix_path;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
#else
  return unix_path;
#endif
}

// Starts the fixture script; false when it cannot be started at all. The
// script reports through a file, which the caller waits for.
bool StartScript(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"/bin/sh", std::string(QM_TEST_SUPPORT_DIR) + "/netns.sh"};
  words.insert(words.end(), args.begin(), args.end());
#if defined(_WIN32)
  // Wine runs a Unix program that a Windows program starts; it cannot be
  // waited for, hence the report file.
  std::string cmd;
  for (const std::string& w : words) cmd += (cmd.empty() ? "" : " ") + w;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  // Closing the handles does not end the script; it runs on by itself and the caller learns the
  // outcome from the report file.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
#else
  // The pointers lead into the strings of words, which must stay alive and unchanged until the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // Reaps the child so that no zombie is left. Its exit status is not passed on: true means only
  // that the script was started.
  waitpid(pid, &status, 0);
  return true;
#endif
}

// The file's contents once it exists, or "" after timeout_ms.
std::string WaitForFile(const std::string& unix_path, int timeout_ms) {
  std::int64_t deadline = NowMs() + timeout_ms;
  std::string path = LocalPath(unix_path);
  // The file is read as soon as it exists, so a report has to appear complete. An empty file and a
  // time-out both give "".
  while (NowMs() < deadline) {
    if (FileExists(path)) return ReadFile(path);
    qm::SleepMs(20);
  }
  return std::string();
}

bool ParseAddress(const std::string& text, net::Ipv4* addr) {
  unsigned a[4];
  char end;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &end) != 4)
    return false;
  for (int i = 0; i < 4; ++i) {
    if (a[i] > 255) return false;
    addr->a[i] = static_cast<std::uint8_t>(a[i]);
  }
  return true;
}

}  // namespace

std::unique_ptr<NetnsHost> NetnsHost::Create(std::string* why, bool* skip, const std::string& tag) {
  *skip = false;
  std::unique_ptr<NetnsHost> host(new NetnsHost());
  host->name_ = NamespaceName(tag);
  std::string status_file = std::string(kStateDir) + "/" + host->name_ + ".status";
  std::remove(LocalPath(status_file).c_str());
  if (!StartScript(
          {"up", host->name_, kStateDir, std::string(QM_TEST_SUPPORT_DIR) + "/netns_peer.py"})) {
    *skip = true;
    *why = "network namespaces need a Linux system (or wine on one) to run the fixture script";
    return nullptr;
  }
  std::string status = WaitForFile(status_file, kScriptWaitMs);
  std::istringstream words(status);
  std::string verdict;
  words >> verdict;
  if (verdict == "skip") {
    *skip = true;
    *why = "no network namespace for this test: " + status.substr(5);
    return nullptr;
  }
  int port = 0;
  if (verdict != "ok" || !(words >> host->local_addr_ >> host->peer_addr_ >> port)) {
    *why = status.empty() ? "the namespace fixture did not report" : "namespace fixture: " + status;
    return nullptr;  // the destructor removes whatever was made
  }
  net::Ipv4 peer;
  host->control_ = net::OpenTcp();
  if (host->control_ == net::kInvalidHandle || !ParseAddress(host->peer_addr_, &peer) ||
      !net::Connect(host->control_, peer, static_cast<std::uint16_t>(port))) {
    *why = "cannot reach the namespace host's control port";
    return nullptr;
  }
  net::SetRecvTimeout(host->control_, 10000);
  return host;
}

NetnsHost::~NetnsHost() {
  if (control_ != net::kInvalidHandle) net::Close(control_);  // the peer ends with it
  std::string done = std::string(kStateDir) + "/" + name_ + ".down";
  std::remove(LocalPath(done).c_str());
  // Waits for the report so that the removal is over before the test goes on; when the script did
  // not start there is nothing to wait for.
  if (StartScript({"down", name_, kStateDir})) WaitForFile(done, kScriptWaitMs);
}

// Commands and replies pair up by order alone, one line each, so the line must not contain a
// newline of its own. Reading single bytes stops exactly at the end of the reply, and a reply cut
// off before its newline is discarded.
std::string NetnsHost::Command(const std::string& line) {
  if (control_ == net::kInvalidHandle) return std::string();
  std::string out = line + "\n";
  if (net::Send(control_, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
    return std::string();
  std::string reply;
  char c;
  while (net::Recv(control_, &c, 1) == 1) {
    if (c == '\n') return reply;
    reply += c;
  }
  return std::string();
}

bool NetnsHost::AnswerEcho(bool on) { return Command(on ? "echo on" : "echo off") == "ok"; }

bool NetnsHost::AnswerEchoLate(int delay_ms) {
  return Command("echo delay " + std::to_string(delay_ms)) == "ok";
}

bool NetnsHost::Sysctl(const std::string& key, const std::string& value) {
  return Command("sysctl " + key + " " + value) == "ok";
}

int NetnsHost::Connect(const std::string& host, int port) {
  std::string reply = Command("connect " + host + " " + std::to_string(port));
  // Searching backwards from position 0 tests for a prefix: "ok 40112" gives port 40112, while an
  // error or an empty reply gives -1.
  if (reply.rfind("ok ", 0) != 0) return -1;
  return std::stoi(reply.substr(3));
}

bool NetnsHost::Listen(int port) { return Command("listen " + std::to_string(port)) == "ok"; }

std::string NetnsHost::Script(const std::string& command, const std::string& arg,
                              const std::string& suffix) {
  // The suffix must be the one the script uses for this command's answer, or the wait below runs
  // to its full time-out.
  std::string out = std::string(kStateDir) + "/" + name_ + "." + suffix;
  std::remove(LocalPath(out).c_str());
  if (!StartScript({command, name_, kStateDir, arg})) return std::string();
  std::string line = WaitForFile(out, kScriptWaitMs);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Line ends are gone by now, which lets callers compare the answer with "ok" directly.
  return line;
}

std::string NetnsHost::AddAddresses(int count) {
  std::string reply = Script("extra", std::to_string(count), "extra");
  if (reply.rfind("ok ", 0) != 0) {
    std::printf("namespace addresses: %s\n", reply.c_str());
    return std::string();
  }
  return reply.substr(3);
}

bool NetnsHost::RouteTo(const std::string& address) {
  return Script("route", address, "route") == "ok";
}

bool NetnsHost::ConnectMany(const std::string& host, int port, const std::string& first,
                            int count) {
  std::string reply = Command("connect-many " + host + " " + std::to_string(port) + " " + first +
                              " " + std::to_string(count));
  // The reply has to confirm the full number: asked for 50, only "ok 50" counts as success, and
  // any other reply is printed to help explain the failed test.
  if (reply != "ok " + std::to_string(count)) std::printf("connect-many: %s\n", reply.c_str());
  return reply == "ok " + std::to_string(count);
}

std::vector<NetnsHost::EchoRequest> NetnsHost::EchoRequestsSeen() {
  std::vector<EchoRequest> out;
  // A reply such as "seen 258:1 258:2" gives two entries, identifier before the colon and sequence
  // after it. A failed connection gives an empty list, just as when no request came.
  std::istringstream words(Command("seen"));
  std::string word;
  words >> word;  // "seen"
  while (words >> word) {
    std::size_t colon = word.find(':');
    if (colon == std::string::npos) continue;
    out.push_back({std::stoi(word.substr(0, colon)), std::stoi(word.substr(colon + 1))});
  }
  return out;
}

bool NetnsHost::Impair(int loss_per_mille, int dup_per_mille) {
  std::string reply =
      Command("impair " + std::to_string(loss_per_mille) + " " + std::to_string(dup_per_mille));
  if (reply != "ok") std::printf("impair: %s\n", reply.c_str());
  return reply == "ok";
}

NetnsHost::Impairment NetnsHost::Impaired() {
  Impairment out;
  std::istringstream words(Command("impaired"));
  std::string word;
  if (words >> word && word == "impaired") words >> out.dropped >> out.copied;
  return out;
}

bool NetnsHost::Relay(int a_port, int b_port, int delay_ms, int jitter_ms, int* to_b, int* to_a) {
  std::string reply = Command("relay " + local_addr_ + " " + std::to_string(a_port) + " " +
                              local_addr_ + " " + std::to_string(b_port) + " " +
                              std::to_string(delay_ms) + " " + std::to_string(jitter_ms));
  std::istringstream words(reply);
  std::string ok;
  if (!(words >> ok >> *to_b >> *to_a) || ok != "ok") {
    std::printf("relay: %s\n", reply.c_str());
    return false;
  }
  return true;
}

bool NetnsHost::ForgetEchoRequests() { return Command("forget") == "ok"; }

bool NetnsHost::DropFrom(const std::string& address, int port) {
  return Command("drop-from " + address + " " + std::to_string(port)) == "ok";
}

int NetnsHost::RunPeerInside(const std::string& peer, const std::vector<std::string>& args,
                             int timeout_ms, bool as_nobody) {
#if defined(_WIN32)
  (void)peer;
  (void)args;
  (void)timeout_ms;
  (void)as_nobody;
  return -1;
#else
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::vector<std::string> words = {"ip", "netns", "exec", name_};
  if (as_nobody) {
    for (const char* w : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs"}) {
      words.push_back(w);
    }
  }
  for (const std::string& w : {std::string(self), std::string("--qm-peer"), peer}) {
    words.push_back(w);
  }
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  std::int64_t deadline = NowMs() + timeout_ms;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 || NowMs() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    qm::SleepMs(10);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

}  // namespace qmtest
