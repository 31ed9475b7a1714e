/*
 * Finds the test servers and lets tests run shell scripts and poll transfers. Server details come
 * from environment variables or from answer files that appear on request, and are kept for the
 * life of the process, so later lookups of the same server neither wait nor ask again. Paths are
 * held in Unix form and turned into the host's form only where this program opens a file itself.
 * Waiting is done by polling against a deadline.
 */
#include "ftp_env.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <cstdio>

#include "platform/clock.h"
#include "support/api.h"
#include "support/testenv.h"

namespace ftptest {
namespace {

std::string Var(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The variables of one real server of the sandbox. A sandbox that starts
// servers on request (QM_FTP_REQUESTS names its folder) starts it when the
// first test asks and answers with a file of NAME=VALUE lines; otherwise
// they are in the environment.
std::map<std::string, std::string> ServerVars(const std::string& key) {
  static std::mutex mutex;
  static std::map<std::string, std::map<std::string, std::string>> known;
  std::lock_guard<std::mutex> hold(mutex);
  auto it = known.find(key);
  if (it != known.end()) return it->second;
  std::map<std::string, std::string> vars;
  std::string folder = Var("QM_FTP_REQUESTS");
  if (folder.empty()) {
    // Key "VSFTPD" yields QM_FTP_VSFTPD, QM_FTP_VSFTPD_ROOT and so on; an unset variable is stored
    // as an empty string.
    for (const char* suffix : {"", "_ROOT", "_USER", "_PASSWORD"}) {
      std::string name = "QM_FTP_" + key + suffix;
      vars[name] = Var(name.c_str());
    }
  } else {
    std::string answer = HostPath(folder + "/" + key + ".env");
    // The empty file is the request itself: its name carries the key, and the answer is then
    // awaited for up to 60 s.
    qmtest::WriteFile(HostPath(folder + "/want-" + key), "");
    std::int64_t deadline = qmtest::NowMs() + 60000;
    while (!qmtest::FileExists(answer) && qmtest::NowMs() < deadline) qm::SleepMs(5);
    std::istringstream lines(qmtest::ReadFile(answer));
    for (std::string line; std::getline(lines, line);) {
      std::size_t eq = line.find('=');
      // Splits at the first '=', so "A=b=c" gives A the value "b=c"; lines without '=' are
      // ignored.
      if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (vars.empty()) ADD_FAILURE() << "the sandbox did not start " << key;
    if (vars.count("QM_FTP_ERROR")) ADD_FAILURE() << key << ": " << vars["QM_FTP_ERROR"];
  }
  known[key] = vars;
  return vars;
}

}  // namespace

const char* SkipReason() {
  // Worked out once and kept static, so the pointer returned below stays valid.
  static const std::string reason = [] {
    if (!Var("QM_FTP_SANDBOX").empty()) return std::string();
    std::string why = Var("QM_FTP_SKIP");
    return why.empty() ? std::string("not run by tests/ftp/sandbox.py") : why;
  }();
  return reason.empty() ? nullptr : reason.c_str();
}

std::string LocalAddress() { return Var("QM_FTP_LOCAL_ADDRESS"); }

std::string FreeAddress(int index) { return "127.0.1." + std::to_string(10 + index); }

std::string HostPath(const std::string& unix_path) {
#if defined(_WIN32)
  std::string path = "Z:" + unix_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
#else
  return unix_path;
#endif
}

std::string Server::Local(const std::string& file) const {
  // Root "/srv", work "/pub" and file "a" give "/srv/pub/a"; an empty work folder gives "/srv/a".
  return HostPath(root + work + "/" + file);
}

std::string Server::Remote(const std::string& file) const { return work + "/" + file; }

Server Vsftpd() {
  auto v = ServerVars("VSFTPD");
  return Server{
      "vsftpd", v["QM_FTP_VSFTPD"], "anonymous", "qm@example.invalid", v["QM_FTP_VSFTPD_ROOT"],
      "/pub"};
}

Server SlowVsftpd() {
  auto v = ServerVars("SLOW_VSFTPD");
  return Server{"slow vsftpd",        v["QM_FTP_SLOW_VSFTPD"],      "anonymous",
                "qm@example.invalid", v["QM_FTP_SLOW_VSFTPD_ROOT"], "/pub"};
}

Server Pyftpdlib() {
  auto v = ServerVars("PYFTPD");
  return Server{"pyftpdlib",
                v["QM_FTP_PYFTPD"],
                v["QM_FTP_PYFTPD_USER"],
                v["QM_FTP_PYFTPD_PASSWORD"],
                v["QM_FTP_PYFTPD_ROOT"],
                ""};
}

std::string RunShell(const std::string& script, int timeout_ms) {
  static int serial = 0;
  // Unix paths: the shell is a Unix program under wine too.
  std::string base =
      "/tmp/qmftp-shell-" + std::to_string(qmtest::NowMs()) + "-" + std::to_string(++serial);
  // The subshell keeps an `exit` in the script from skipping the marker. The marker is renamed
  // into place after the output is complete, so seeing .done means .out can be read. Standard
  // error is captured too.
  std::string body = "( " + script + " ) > " + base + ".out 2>&1; echo $? > " + base + ".tmp; mv " +
                     base + ".tmp " + base + ".done\n";
  if (!qmtest::WriteFile(HostPath(base + ".sh"), body)) return "";
  std::vector<std::string> words = {"/bin/sh", base + ".sh"};
#if defined(_WIN32)
  // Wine starts a Unix program that a Windows program names; it cannot be
  // waited for, hence the file that says it ended.
  std::string cmd = words[0] + " " + words[1];
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return "";
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
#else
  // The pointers refer into `words`, which must outlive the spawn; the list has to end with a
  // null.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return "";
  int status = 0;
  waitpid(pid, &status, 0);
#endif
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  std::string done = HostPath(base + ".done");
  while (!qmtest::FileExists(done) && qmtest::NowMs() < deadline) qm::SleepMs(10);
  std::string out = qmtest::ReadFile(HostPath(base + ".out"));
  // No .tmp here: the rename has already turned it into .done.
  for (const char* suffix : {".sh", ".out", ".done"}) std::remove(HostPath(base + suffix).c_str());
  return out;
}

Status Query(int session) {
  Status s;
  s.result = dll::FTP_QueryStatus(session, &s.percent, &s.state, &s.elapsed);
  return s;
}

Status WaitForEnd(int session, int timeout_ms) {
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  while (qmtest::NowMs() < deadline) {
    Status s = Query(session);
    // Any other state ends the wait, failures included, so callers must check the state they get.
    if (s.state != 114 && s.state != 120) return s;
    qm::SleepMs(10);
  }
  return Status{0, -1, 0, -1};
}

}  // namespace ftptest
