// Passive sessions, other ports, resume, UTF-8 names and the servers' own
// words against vsftpd and pyftpdlib.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ftp_env.h"
#include "platform/clock.h"
#include "support/api.h"
#include "support/testenv.h"

namespace {

using ftptest::Server;
using ftptest::Status;

constexpr int kActive = 0;
constexpr int kPassive = 1;
constexpr int kUtf8 = 2;

int Connect(const Server& server, int port, int mode) {
  return dll::FTP_ConnectToServerEx(server.address.c_str(), port, server.user.c_str(),
                                    server.password.c_str(), mode);
}

// The drop counter of the rule that keeps the server's connections out
// ("counter packets N ..."); -1 when it cannot be read.
long DroppedPackets() {
  std::string out = ftptest::RunShell("nft list chain inet qmftp_inbound input");
  std::size_t at = out.find("counter packets ");
  if (at == std::string::npos) return -1;
  return std::strtol(out.c_str() + at + 16, nullptr, 10);
}

// The client's inbound connections are dropped, as a firewall or NAT in
// front of it does: an active download never gets its data connection
// (the server's attempts are seen dropped), a passive one to pyftpdlib on
// its high port goes through.
TEST(FtpBehindAFirewall, ActiveFailsAndPassiveWorksOnAHighPort) {
  QM_FTP_NEEDS_SANDBOX();
  Server py = ftptest::Pyftpdlib();
  const std::string bytes = qmtest::PatternBytes(700000, 9);
  ASSERT_TRUE(qmtest::WriteFile(py.Local("fw.bin"), bytes));
  std::string rules =
      "nft add table inet qmftp_inbound && "
      "nft add chain inet qmftp_inbound input "
      "'{ type filter hook input priority 0; policy accept; }' && "
      "nft add rule inet qmftp_inbound input ip daddr " +
      ftptest::LocalAddress() + " tcp dport 5000-9999 counter drop && echo ok";
  ASSERT_NE(ftptest::RunShell(rules).find("ok"), std::string::npos) << "nftables";
  ASSERT_EQ(DroppedPackets(), 0);

  std::string dir = qmtest::TempDir();
  int active = Connect(py, ftptest::kPyftpdlibHighPort, kActive);
  ASSERT_GT(active, 0);
  ASSERT_EQ(dll::FTP_DownLoad(active, 0, "fw.bin", (dir + "/active.bin").c_str()), 1);
  std::int64_t deadline = qmtest::NowMs() + 20000;
  long dropped = 0;
  while ((dropped = DroppedPackets()) == 0 && qmtest::NowMs() < deadline) qm::SleepMs(50);
  EXPECT_GT(dropped, 0) << "the server's data connection was not seen";
  EXPECT_EQ(ftptest::Query(active).state, 120) << "still waiting for its data connection";
  EXPECT_EQ(dll::FTP_Halt(active), 1);
  EXPECT_EQ(dll::FTP_CloseConnect(active), 1);

  int passive = Connect(py, ftptest::kPyftpdlibHighPort, kPassive);
  ASSERT_GT(passive, 0);
  std::string local = dir + "/passive.bin";
  ASSERT_EQ(dll::FTP_DownLoad(passive, 0, "fw.bin", local.c_str()), 1);
  Status end = ftptest::WaitForEnd(passive);
  EXPECT_EQ(end.state, 118);
  EXPECT_EQ(qmtest::ReadFile(local), bytes);
  EXPECT_EQ(dll::FTP_CloseConnect(passive), 1);
  ftptest::RunShell("nft delete table inet qmftp_inbound");
}

enum class Kind { kVsftpd, kPyftpdlib };

Server ServerOf(Kind kind) {
  return kind == Kind::kVsftpd ? ftptest::Vsftpd() : ftptest::Pyftpdlib();
}

std::string KindName(const testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kVsftpd ? "vsftpd" : "pyftpdlib";
}

class RealPassive : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    QM_FTP_NEEDS_SANDBOX();
    server_ = ServerOf(GetParam());
    ASSERT_FALSE(server_.address.empty()) << server_.name << " is not running";
    dir_ = qmtest::TempDir();
  }
  void TearDown() override {
    if (session_ > 0) {
      EXPECT_EQ(dll::FTP_CloseConnect(session_), 1);
    }
  }
  void Open(int mode) {
    session_ = Connect(server_, 21, mode);
    ASSERT_GT(session_, 0) << "login to " << server_.name;
    if (!server_.work.empty()) {
      ASSERT_EQ(dll::FTP_ChangeDir(session_, server_.work.c_str()), 1);
    }
  }
  std::string Listing() {
    std::string buf(4097, '\0');
    int n = dll::FTP_GetList(session_, &buf[0]);
    EXPECT_GE(n, 0) << "listing from " << server_.name;
    return n >= 0 ? buf.substr(0, static_cast<size_t>(n)) : "";
  }

  Server server_;
  std::string dir_;
  int session_ = 0;
};

// Up and down again in passive mode, byte for byte, and the listing.
TEST_P(RealPassive, TransfersAndListsInPassiveMode) {
  ASSERT_NO_FATAL_FAILURE(Open(kPassive));
  const std::string bytes = qmtest::PatternBytes(1500000, 5);
  std::string up = dir_ + "/up.bin";
  ASSERT_TRUE(qmtest::WriteFile(up, bytes));
  ASSERT_EQ(dll::FTP_UpLoad(session_, up.c_str(), "passive.bin"), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, 118);
  EXPECT_EQ(qmtest::ReadFile(server_.Local("passive.bin")), bytes);
  EXPECT_NE(Listing().find("passive.bin"), std::string::npos);
  std::string down = dir_ + "/down.bin";
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "passive.bin", down.c_str()), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, 118);
  EXPECT_EQ(qmtest::ReadFile(down), bytes);
}

// The server's words for a refused command, beside the code.
TEST_P(RealPassive, TheLastReplyOfA550IsTheServers) {
  ASSERT_NO_FATAL_FAILURE(Open(kPassive));
  EXPECT_EQ(dll::FTP_DelFile(session_, "no-such-file"), -550);
  char reply[256] = {};
  int n = dll::FTP_GetLastReply(session_, reply, sizeof reply);
  EXPECT_GT(n, 6);
  EXPECT_EQ(std::string(reply).substr(0, 4), "550 ");
  EXPECT_EQ(std::string(reply).substr(static_cast<size_t>(n) - 2), "\r\n");
  // Not the library's text: the server's.
  EXPECT_EQ(std::string(reply).find("\xCE\xC4"), std::string::npos);
}

// A download cut off part way (halted: the part stays) goes on where it
// stopped and ends byte for byte as the server's file.
TEST(FtpResume, ADownloadCutOffGoesOnByteForByte) {
  QM_FTP_NEEDS_SANDBOX();
  Server slow = ftptest::SlowVsftpd();
  const std::string bytes = qmtest::PatternBytes(3000000, 11);
  ASSERT_TRUE(qmtest::WriteFile(slow.Local("cut.bin"), bytes));
  int session = Connect(slow, 21, kPassive);
  ASSERT_GT(session, 0);
  ASSERT_EQ(dll::FTP_ChangeDir(session, slow.work.c_str()), 1);
  std::string local = qmtest::TempDir() + "/cut.bin";
  ASSERT_EQ(dll::FTP_DownLoad(session, 0, "cut.bin", local.c_str()), 1);
  std::int64_t deadline = qmtest::NowMs() + 20000;
  Status s;
  do {
    s = ftptest::Query(session);
    qm::SleepMs(5);
  } while ((s.state != 114 || s.percent < 10) && qmtest::NowMs() < deadline);
  ASSERT_EQ(s.state, 114);
  ASSERT_EQ(dll::FTP_Halt(session), 1);
  std::string part = qmtest::ReadFile(local);
  ASSERT_GT(part.size(), 0u);
  ASSERT_LT(part.size(), bytes.size());
  ASSERT_EQ(part, bytes.substr(0, part.size()));

  ASSERT_EQ(dll::FTP_ResumeDownLoad(session, 0, "cut.bin", local.c_str()), 1);
  Status end = ftptest::WaitForEnd(session);
  EXPECT_EQ(end.state, 118);
  EXPECT_EQ(end.percent, 100);
  EXPECT_EQ(qmtest::ReadFile(local), bytes);
  EXPECT_EQ(dll::FTP_CloseConnect(session), 1);
}

// An upload resumed from what the server already has.
TEST_P(RealPassive, AnUploadGoesOnFromTheServersSize) {
  ASSERT_NO_FATAL_FAILURE(Open(kPassive));
  const std::string bytes = qmtest::PatternBytes(400000, 7);
  // The server's part comes through the server, so that it is the
  // server's user's to append to.
  std::string part = dir_ + "/part.bin";
  ASSERT_TRUE(qmtest::WriteFile(part, bytes.substr(0, 123457)));
  ASSERT_EQ(dll::FTP_UpLoad(session_, part.c_str(), "resume-up.bin"), 1);
  ASSERT_EQ(ftptest::WaitForEnd(session_).state, 118);
  std::string local = dir_ + "/resume-up.bin";
  ASSERT_TRUE(qmtest::WriteFile(local, bytes));
  ASSERT_EQ(dll::FTP_ResumeUpLoad(session_, local.c_str(), "resume-up.bin"), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, 118);
  EXPECT_EQ(qmtest::ReadFile(server_.Local("resume-up.bin")), bytes);
}

// Names: pyftpdlib offers UTF8 and gets the name in UTF-8; vsftpd (as set
// up here) does not, and gets the host's GB2312 bytes. Either way the
// listing shows the host its GB2312 name.
TEST_P(RealPassive, NamesGoInUtf8OnlyToAServerThatOffersIt) {
  ASSERT_NO_FATAL_FAILURE(Open(kPassive | kUtf8));
  const std::string gb = "\xCE\xC4\xBC\xFE.txt";            // 文件.txt in GB2312
  const std::string utf8 = "\xE6\x96\x87\xE4\xBB\xB6.txt";  // and in UTF-8
  std::string local = dir_ + "/name.txt";
  ASSERT_TRUE(qmtest::WriteFile(local, "named"));
  ASSERT_EQ(dll::FTP_UpLoad(session_, local.c_str(), gb.c_str()), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, 118);
  EXPECT_NE(Listing().find(gb), std::string::npos);
#if !defined(_WIN32)
  // What reached the server's disk (a Unix name is its bytes).
  bool offers = GetParam() == Kind::kPyftpdlib;
  EXPECT_EQ(qmtest::ReadFile(server_.Local(offers ? utf8 : gb)), "named");
#endif
  EXPECT_EQ(dll::FTP_DelFile(session_, gb.c_str()), 1);
}

INSTANTIATE_TEST_SUITE_P(Ftp, RealPassive, testing::Values(Kind::kVsftpd, Kind::kPyftpdlib),
                         KindName);

// vsftpd, serving anonymous users only, refuses any other at once: the 530
// and its words belong to the thread's last connect.
TEST(FtpRefusedLogin, TheLastReplyOfA530IsTheServers) {
  QM_FTP_NEEDS_SANDBOX();
  Server v = ftptest::Vsftpd();
  EXPECT_EQ(dll::FTP_ConnectToServerEx(v.address.c_str(), 21, "somebody", "pw", kPassive), -530);
  char reply[256] = {};
  int n = dll::FTP_GetLastReply(0, reply, sizeof reply);
  EXPECT_GT(n, 6);
  EXPECT_EQ(std::string(reply).substr(0, 4), "530 ");
  // A later connect that succeeds leaves no words of a failure.
  int session = dll::FTP_ConnectToServerEx(v.address.c_str(), 21, v.user.c_str(),
                                           v.password.c_str(), kPassive);
  ASSERT_GT(session, 0);
  EXPECT_EQ(dll::FTP_GetLastReply(0, reply, sizeof reply), 0);
  EXPECT_EQ(dll::FTP_CloseConnect(session), 1);
}

}  // namespace
