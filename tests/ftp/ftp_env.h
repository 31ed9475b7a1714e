// What the FTP tests share: the sandbox that tests/ftp/sandbox.py made for
// the running test (its servers and addresses), and polling of transfers.
#ifndef QM_TESTS_FTP_FTP_ENV_H_
#define QM_TESTS_FTP_FTP_ENV_H_

#include <gtest/gtest.h>

#include <string>

namespace ftptest {

// Names the instances of a table of cases by their `what`.
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& p) const {
    return p.param.what;
  }
};

// Why the FTP tests cannot run here, or null inside a sandbox.
const char* SkipReason();

#define QM_FTP_NEEDS_SANDBOX()                              \
  do {                                                      \
    if (const char* qm_ftp_skip = ftptest::SkipReason())    \
      GTEST_SKIP() << "FTP tests skipped: " << qm_ftp_skip; \
  } while (0)

// The sandbox's test address: what the host name resolves to there.
std::string LocalAddress();

// An address of the sandbox's own on which nothing listens, for scripted
// servers (index 0 and up) and foreign peers.
std::string FreeAddress(int index);

// A real server of the sandbox.
struct Server {
  std::string name;
  std::string address;
  std::string user;
  std::string password;
  std::string root;  // the server's top folder, as this program names it
  std::string work;  // the remote folder in which the user may write, "/..." form

  // The local path of a file in the work folder.
  std::string Local(const std::string& file) const;
  // The remote path of a file in the work folder.
  std::string Remote(const std::string& file) const;
};

// pyftpdlib's second port, away from 21.
constexpr int kPyftpdlibHighPort = 2121;

// Runs `script` with /bin/sh inside the sandbox (also from a wine program)
// and returns what it wrote to standard output; "" and a failure after
// timeout_ms.
std::string RunShell(const std::string& script, int timeout_ms = 20000);

Server Vsftpd();
// A second vsftpd that moves at most 4 MB/s, so that transfers last.
Server SlowVsftpd();
Server Pyftpdlib();

// A Unix path as this program names it (Z:\... under wine).
std::string HostPath(const std::string& unix_path);

struct Status {
  int result = 0;
  int percent = -1;
  int state = 0;
  int elapsed = -1;
};
Status Query(int session);
// Polls every 10 ms until the state is neither 114 nor 120, and returns
// that first report of it; state 0 and result 0 when timeout_ms passed.
Status WaitForEnd(int session, int timeout_ms = 60000);

}  // namespace ftptest

#endif  // QM_TESTS_FTP_FTP_ENV_H_
