#include "ftp_env.h"

#include <cstdlib>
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

}  // namespace

const char* SkipReason() {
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
  return HostPath(root + work + "/" + file);
}

std::string Server::Remote(const std::string& file) const { return work + "/" + file; }

Server Vsftpd() {
  return Server{"vsftpd", Var("QM_FTP_VSFTPD"), "anonymous", "qm@example.invalid",
                Var("QM_FTP_VSFTPD_ROOT"), "/pub"};
}

Server SlowVsftpd() {
  return Server{"slow vsftpd", Var("QM_FTP_SLOW_VSFTPD"), "anonymous", "qm@example.invalid",
                Var("QM_FTP_SLOW_VSFTPD_ROOT"), "/pub"};
}

Server Pyftpdlib() {
  return Server{"pyftpdlib", Var("QM_FTP_PYFTPD"), Var("QM_FTP_PYFTPD_USER"),
                Var("QM_FTP_PYFTPD_PASSWORD"), Var("QM_FTP_PYFTPD_ROOT"), ""};
}

std::string RunShell(const std::string& script, int timeout_ms) {
  static int serial = 0;
  // Unix paths: the shell is a Unix program under wine too.
  std::string base = "/tmp/qmftp-shell-" + std::to_string(qmtest::NowMs()) + "-" +
                     std::to_string(++serial);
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
    if (s.state != 114 && s.state != 120) return s;
    qm::SleepMs(10);
  }
  return Status{0, -1, 0, -1};
}

}  // namespace ftptest
