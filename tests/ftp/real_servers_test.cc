// The FTP client against vsftpd and pyftpdlib: login, every command, a
// listing, whole-file transfers compared byte for byte, progress, the
// once-reported final state, halting.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "ftp_env.h"
#include "support/api.h"
#include "platform/clock.h"
#include "support/testenv.h"

namespace {

using ftptest::Server;

enum class Kind { kVsftpd, kPyftpdlib };

Server ServerOf(Kind kind) {
  return kind == Kind::kVsftpd ? ftptest::Vsftpd() : ftptest::Pyftpdlib();
}

// The returned text becomes the suffix of the test's name, where gtest accepts only letters,
// digits and underscores.
std::string KindName(const testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kVsftpd ? "vsftpd" : "pyftpdlib";
}

// Each test below runs once per Kind, with a session of its own. A fatal failure in SetUp skips
// the test body but not TearDown, which therefore has to cope with a session that never opened.
class RealServer : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    QM_FTP_NEEDS_SANDBOX();
    server_ = ServerOf(GetParam());
    ASSERT_FALSE(server_.address.empty()) << server_.name << " is not running";
    session_ = dll::FTP_ConnectToServer(server_.address.c_str(), server_.user.c_str(),
                                        server_.password.c_str());
    ASSERT_GT(session_, 0) << "login to " << server_.name;
  }
  void TearDown() override {
    // session_ is still 0 when SetUp stopped early and not positive when the login failed; only a
    // positive value is a handle to close.
    if (session_ > 0) {
      EXPECT_EQ(dll::FTP_CloseConnect(session_), 1);
    }
  }

  std::string CurrentDir() {
    char dir[994];
    // The buffer starts full of 'x' rather than zeros, so the terminator that ends the path has to
    // come from the call itself.
    std::memset(dir, 'x', sizeof dir);
    int rc = dll::FTP_GetCurrentDir(session_, dir);
    EXPECT_EQ(rc, 1);
    // The placeholder equals no folder the tests expect, so the caller's own comparison fails too.
    return rc == 1 ? dir : "(failed)";
  }

  // Into the folder where the user may write.
  void EnterWorkFolder() {
    // An empty work name means that the login folder is already the writable one, so the session
    // stays where it is.
    if (!server_.work.empty()) {
      ASSERT_EQ(dll::FTP_ChangeDir(session_, server_.work.c_str()), 1);
    }
  }

  std::string Listing() {
    // Room for the 4096 bytes that the longest listing here returns, and one more. The string is
    // then cut to the returned count, which keeps the unused zeros out of comparisons.
    std::string buf(4097, '\0');
    int n = dll::FTP_GetList(session_, &buf[0]);
    EXPECT_GE(n, 0) << "listing from " << server_.name;
    return n >= 0 ? buf.substr(0, static_cast<size_t>(n)) : "";
  }

  Server server_;
  int session_ = 0;
};

TEST_P(RealServer, AnnouncesTheAddressOfTheSandbox) {
  char local[16] = {};
  ASSERT_EQ(dll::GetLocalIP(local), 0);
  EXPECT_EQ(std::string(local), ftptest::LocalAddress())
      << "data connections must go to the sandbox's own address";
}

// pyftpdlib holds a refused login's 530 back for 3 s: the reply is still
// the login's.
TEST_P(RealServer, RefusesAWrongPassword) {
  // The refused login is an attempt of its own beside the fixture's session, which stays logged in
  // and is closed by TearDown as usual.
  int h = dll::FTP_ConnectToServer(server_.address.c_str(), "no-such-user", "wrong");
  EXPECT_EQ(h, QM_FTP_REPLY_530);
}

// The steps build on each other: the folder made here is entered, left, renamed and removed.
// Changes to files and folders are also looked up on the server's disk through Local, so a success
// code alone does not pass.
TEST_P(RealServer, WalksAndChangesTheFolders) {
  EXPECT_EQ(CurrentDir(), "/");
  EnterWorkFolder();
  std::string work = server_.work.empty() ? "/" : server_.work;
  EXPECT_EQ(CurrentDir(), work);

  EXPECT_EQ(dll::FTP_CreateFileFolder(session_, "made"), 1);
  EXPECT_TRUE(std::filesystem::is_directory(server_.Local("made")));
  EXPECT_EQ(dll::FTP_ChangeDir(session_, "made"), 1);
  EXPECT_EQ(CurrentDir(), server_.Remote("made"));
  // The session has to go back up first, because the names in the steps that follow are relative
  // to the work folder.
  EXPECT_EQ(dll::FTP_CDUP(session_), 1);
  EXPECT_EQ(CurrentDir(), work);

  EXPECT_EQ(dll::FTP_ChangeFileFolder(session_, "made", "moved"), 1);
  EXPECT_TRUE(std::filesystem::is_directory(server_.Local("moved")));
  EXPECT_EQ(dll::FTP_DelFileFolder(session_, "moved"), 1);
  EXPECT_FALSE(std::filesystem::exists(server_.Local("moved")));

  ASSERT_TRUE(qmtest::WriteFile(server_.Local("file.txt"), "some bytes"));
  EXPECT_EQ(dll::FTP_ChangeName(session_, "file.txt", "renamed.txt"), 1);
  EXPECT_EQ(qmtest::ReadFile(server_.Local("renamed.txt")), "some bytes");
  EXPECT_EQ(dll::FTP_DelFile(session_, "renamed.txt"), 1);
  EXPECT_FALSE(std::filesystem::exists(server_.Local("renamed.txt")));
}

TEST_P(RealServer, MissingNamesGiveTheServersCode) {
  EnterWorkFolder();
  EXPECT_EQ(dll::FTP_ChangeDir(session_, "no-such-folder"), QM_FTP_REPLY_550);
  EXPECT_EQ(dll::FTP_DelFile(session_, "no-such-file"), QM_FTP_REPLY_550);
  EXPECT_EQ(dll::FTP_DelFileFolder(session_, "no-such-folder"), QM_FTP_REPLY_550);
  EXPECT_EQ(dll::FTP_ChangeName(session_, "no-such-file", "x"), QM_FTP_REPLY_550);
  EXPECT_EQ(CurrentDir(), server_.work.empty() ? "/" : server_.work) << "nothing moved";
}

// A folder of 5000 entries, far more than the connections' buffers hold:
// the listing comes whole, and the host gets its first 4096 bytes.
TEST_P(RealServer, ListsAFolderOf5000Entries) {
  EnterWorkFolder();
  ASSERT_EQ(dll::FTP_CreateFileFolder(session_, "many"), 1);
  ASSERT_EQ(dll::FTP_ChangeDir(session_, "many"), 1);
  for (int i = 0; i < 5000; ++i) {
    char name[32];
    // The files are written straight to the server's disk, not uploaded. Local starts from the
    // work folder whatever folder the session is in, hence the "many/" in front of each name.
    std::snprintf(name, sizeof name, "many/entry-%04d.bin", i);
    ASSERT_TRUE(qmtest::WriteFile(server_.Local(name), "x"));
  }
  std::string listing = Listing();
  // A name such as entry-0000.bin with its CR LF takes 16 bytes, so 5000 entries need at least
  // 80000 bytes, and the result must be cut at the limit.
  ASSERT_EQ(listing.size(), 4096u);
  size_t lines = 0;
  // The cut at 4096 bytes can fall inside a line. Only lines closed by CR LF are checked and
  // counted, so a broken last one is passed over.
  for (size_t start = 0, end; (end = listing.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    std::string line = listing.substr(start, end - start);
    EXPECT_NE(line.find(" entry-"), std::string::npos) << line;
    ++lines;
  }
  // 41 lines in 4096 bytes leave just under 100 bytes for each, which gives room for servers that
  // format their lines differently.
  EXPECT_GT(lines, 40u);
  // And again on the same session, through a fresh data port.
  EXPECT_EQ(Listing(), listing);
}

// A short listing, which pyftpdlib answers with its 125 and 226 in one
// piece: every entry, every time.
TEST_P(RealServer, ListsASmallFolderWhole) {
  EnterWorkFolder();
  ASSERT_EQ(dll::FTP_CreateFileFolder(session_, "few"), 1);
  ASSERT_EQ(dll::FTP_ChangeDir(session_, "few"), 1);
  for (const char* name : {"few/a.txt", "few/b.txt", "few/c.txt"}) {
    ASSERT_TRUE(qmtest::WriteFile(server_.Local(name), "abc"));
  }
  // How replies and data are split on arrival can change from one round to the next, so one good
  // listing would prove little.
  for (int round = 0; round < 5; ++round) {
    std::string listing = Listing();
    // The leading space and the closing CR LF make a match mean the whole name at the end of a
    // complete line.
    for (const char* name : {" a.txt\r\n", " b.txt\r\n", " c.txt\r\n"}) {
      EXPECT_NE(listing.find(name), std::string::npos) << round << ": " << listing;
    }
  }
}

TEST_P(RealServer, DownloadsAFileByteForByte) {
  EnterWorkFolder();
  // That is 6291579 bytes. The odd 123 at the end leave a partly filled last block for any
  // power-of-two block size from 128 up.
  const std::string bytes = qmtest::PatternBytes(6 * 1024 * 1024 + 123, 7);
  ASSERT_TRUE(qmtest::WriteFile(server_.Local("big.bin"), bytes));
  std::string local = qmtest::TempDir() + "/big.bin";
  // The clock starts before the call and stops after the end was seen, so the measured span
  // encloses the transfer and bounds its reported time from above.
  std::int64_t started = qmtest::NowMs();
  ASSERT_EQ(dll::FTP_DownLoad(session_, 64, "big.bin", local.c_str()), 1);
  ftptest::Status end = ftptest::WaitForEnd(session_);
  std::int64_t took = qmtest::NowMs() - started;
  EXPECT_EQ(end.state, QM_FTP_STATE_SUCCEEDED);
  EXPECT_EQ(end.percent, 100);
  EXPECT_GE(end.elapsed, 0);
  EXPECT_LE(end.elapsed, took + 50) << "the transfer's own time (the wall clock's grain aside)";
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing megabytes of
  // binary data.
  EXPECT_TRUE(qmtest::ReadFile(local) == bytes) << "the copy differs";
  // Reported once: then the record is idle again.
  ftptest::Status after = ftptest::Query(session_);
  EXPECT_EQ(after.result, 1);
  EXPECT_EQ(after.state, QM_FTP_STATE_IDLE);
  EXPECT_EQ(after.percent, 0);
  EXPECT_EQ(after.elapsed, 0);
}

TEST_P(RealServer, UploadsAFileByteForByte) {
  EnterWorkFolder();
  const std::string bytes = qmtest::PatternBytes(5 * 1024 * 1024 + 77, 11);
  std::string local = qmtest::TempDir() + "/up.bin";
  ASSERT_TRUE(qmtest::WriteFile(local, bytes));
  ASSERT_EQ(dll::FTP_UpLoad(session_, local.c_str(), "up.bin"), 1);
  ftptest::Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, QM_FTP_STATE_SUCCEEDED);
  EXPECT_EQ(end.percent, 100);
  // The server's file is read without any pause after the success, so that state may only be
  // reported once the server has the whole file.
  EXPECT_TRUE(qmtest::ReadFile(server_.Local("up.bin")) == bytes) << "the server's copy differs";
  EXPECT_EQ(ftptest::Query(session_).state, QM_FTP_STATE_IDLE);
}

TEST_P(RealServer, DownloadOfAMissingFileStartsNothing) {
  EnterWorkFolder();
  std::string local = qmtest::TempDir() + "/none.bin";
  // The refusal is the return value of the call itself. No transfer begins, so no local file may
  // appear and the record has to stay idle.
  EXPECT_EQ(dll::FTP_DownLoad(session_, 0, "no-such-file", local.c_str()), QM_FTP_REPLY_550);
  EXPECT_FALSE(qmtest::FileExists(local));
  ftptest::Status s = ftptest::Query(session_);
  EXPECT_EQ(s.state, QM_FTP_STATE_IDLE);
  EXPECT_EQ(s.percent, 0);
}

// In contrast to the missing download above, the call that starts the upload returns 1, and the
// refusal only shows later as a negative final state. That state too is reported once.
TEST_P(RealServer, UploadRefusedByTheServerEndsInAFailure) {
  std::string local = qmtest::TempDir() + "/x.bin";
  ASSERT_TRUE(qmtest::WriteFile(local, "x"));
  // No folder of that name: the server refuses the STOR.
  ASSERT_EQ(dll::FTP_UpLoad(session_, local.c_str(), "no-such-folder/x.bin"), 1);
  ftptest::Status end = ftptest::WaitForEnd(session_);
  EXPECT_LT(end.state, 0) << "state " << end.state;
  EXPECT_EQ(ftptest::Query(session_).state, QM_FTP_STATE_IDLE);
}

TEST_P(RealServer, UploadsAndDownloadsInTurnOnOneSession) {
  EnterWorkFolder();
  std::string dir = qmtest::TempDir();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Size and pattern change with the round (300000, 300001 and 300002 bytes), so a file left
    // over from an earlier round cannot pass for the present one.
    const std::string bytes = qmtest::PatternBytes(300000 + static_cast<size_t>(round), 20 + round);
    ASSERT_TRUE(qmtest::WriteFile(dir + "/out.bin", bytes));
    ASSERT_EQ(dll::FTP_UpLoad(session_, (dir + "/out.bin").c_str(), "trip.bin"), 1);
    ASSERT_EQ(ftptest::WaitForEnd(session_).state, QM_FTP_STATE_SUCCEEDED);
    ASSERT_EQ(dll::FTP_DownLoad(session_, 8, "trip.bin", (dir + "/back.bin").c_str()), 1);
    ASSERT_EQ(ftptest::WaitForEnd(session_).state, QM_FTP_STATE_SUCCEEDED);
    EXPECT_TRUE(qmtest::ReadFile(dir + "/back.bin") == bytes);
  }
  EXPECT_EQ(dll::FTP_DelFile(session_, "trip.bin"), 1);
}

INSTANTIATE_TEST_SUITE_P(Ftp, RealServer, testing::Values(Kind::kVsftpd, Kind::kPyftpdlib),
                         KindName);

// Against a vsftpd that moves at most 4 MB/s: transfers last long enough
// to be watched and halted.
class FtpSlowServer : public testing::Test {
 protected:
  static constexpr size_t kSize = 4 << 20;  // a second

  void SetUp() override {
    QM_FTP_NEEDS_SANDBOX();
    server_ = ftptest::SlowVsftpd();
    session_ = dll::FTP_ConnectToServer(server_.address.c_str(), server_.user.c_str(),
                                        server_.password.c_str());
    ASSERT_GT(session_, 0);
    ASSERT_EQ(dll::FTP_ChangeDir(session_, server_.work.c_str()), 1);
    dir_ = qmtest::TempDir();
    // These are the default contents; the upload tests replace them with a larger pattern before
    // they start the transfer.
    bytes_ = qmtest::PatternBytes(kSize, 77);
  }
  void TearDown() override {
    if (session_ > 0) {
      EXPECT_EQ(dll::FTP_CloseConnect(session_), 1);
    }
  }

  void StartDownload() {
    ASSERT_TRUE(qmtest::WriteFile(server_.Local("slow.bin"), bytes_));
    ASSERT_EQ(dll::FTP_DownLoad(session_, 16, "slow.bin", (dir_ + "/slow.bin").c_str()), 1);
  }
  void StartUpload() {
    ASSERT_TRUE(qmtest::WriteFile(dir_ + "/slow.bin", bytes_));
    ASSERT_EQ(dll::FTP_UpLoad(session_, (dir_ + "/slow.bin").c_str(), "slow.bin"), 1);
  }

  // Polls until percent reaches `percent` while transferring.
  ftptest::Status AwaitPercent(int percent) {
    std::int64_t deadline = qmtest::NowMs() + 20000;
    ftptest::Status s;
    // Polling goes on only in states 114 and 120. The wanted percent, a finished or failed
    // transfer and the deadline all leave through the same return, so callers must check the state
    // they get. The last status is handed back, not queried again, because a final state is
    // reported only once.
    do {
      s = ftptest::Query(session_);
      if (s.state == 114 && s.percent >= percent) break;
      qm::SleepMs(10);
    } while ((s.state == 114 || s.state == 120) && qmtest::NowMs() < deadline);
    return s;
  }

  // Watches a transfer to its end: the states and percents on the way, and
  // the final state reported once.
  void WatchToTheEnd() {
    int last_percent = 0;
    int last_elapsed = 0;
    bool saw_part_way = false;
    std::int64_t deadline = qmtest::NowMs() + 30000;
    ftptest::Status s;
    for (;;) {
      s = ftptest::Query(session_);
      ASSERT_EQ(s.result, 1);
      // The first other state ends the loop and stays in s. The checks below must use that copy,
      // since another query would already find the record idle.
      if (s.state != 114 && s.state != 120) break;
      // Percent and elapsed time may stand still between two polls but must not go back.
      EXPECT_GE(s.percent, last_percent);
      EXPECT_GE(s.elapsed, last_elapsed);
      // Both ends are excluded: a record that jumped from 0 straight to 100 would not count as
      // progress.
      if (s.state == 114 && s.percent > 0 && s.percent < 100) saw_part_way = true;
      last_percent = s.percent;
      last_elapsed = s.elapsed;
      // Without this limit a transfer that hangs would keep the test polling for good.
      ASSERT_LT(qmtest::NowMs(), deadline);
      qm::SleepMs(50);
    }
    EXPECT_TRUE(saw_part_way);
    EXPECT_EQ(s.state, QM_FTP_STATE_SUCCEEDED);
    EXPECT_EQ(s.percent, 100);
    // The 4194304 bytes of a download need about 1000 ms at the server's rate; half of that is
    // asked for, to allow for a burst at the start. The larger upload takes longer still.
    EXPECT_GE(s.elapsed, 500) << "4 MB at 4 MB/s";
    ftptest::Status after = ftptest::Query(session_);
    EXPECT_EQ(after.state, QM_FTP_STATE_IDLE);
    EXPECT_EQ(after.percent, 0);
    EXPECT_EQ(after.elapsed, 0);
  }

  // Halts part-way; the halt must be quick and leave the record idle.
  void HaltPartWay() {
    // The halt has to hit a running transfer: at least 10 percent shows that data flows, and less
    // than 90 leaves something to cut off.
    ftptest::Status s = AwaitPercent(10);
    ASSERT_EQ(s.state, QM_FTP_STATE_TRANSFERRING);
    ASSERT_LT(s.percent, 90);
    std::int64_t start = qmtest::NowMs();
    EXPECT_EQ(dll::FTP_Halt(session_), 1);
    EXPECT_LT(qmtest::NowMs() - start, 3000);
    ftptest::Status after = ftptest::Query(session_);
    EXPECT_EQ(after.state, QM_FTP_STATE_IDLE);
    EXPECT_EQ(after.percent, 0);
  }

  Server server_;
  int session_ = 0;
  std::string dir_;
  std::string bytes_;
};

TEST_F(FtpSlowServer, ReportsTheProgressOfADownload) {
  // An ASSERT inside a helper leaves only that helper. The wrapper ends the test as well, so it
  // never watches a transfer that did not start.
  ASSERT_NO_FATAL_FAILURE(StartDownload());
  ASSERT_NO_FATAL_FAILURE(WatchToTheEnd());
  EXPECT_TRUE(qmtest::ReadFile(dir_ + "/slow.bin") == bytes_);
}

TEST_F(FtpSlowServer, ReportsTheProgressOfAnUpload) {
  // The upload counts what the system took, and its buffers take megabytes
  // at once: a larger file, so that the progress shows on the way.
  bytes_ = qmtest::PatternBytes(4 * kSize, 79);
  ASSERT_NO_FATAL_FAILURE(StartUpload());
  ASSERT_NO_FATAL_FAILURE(WatchToTheEnd());
  EXPECT_TRUE(qmtest::ReadFile(server_.Local("slow.bin")) == bytes_);
}

TEST_F(FtpSlowServer, HaltStopsADownloadPartWay) {
  ASSERT_NO_FATAL_FAILURE(StartDownload());
  ASSERT_NO_FATAL_FAILURE(HaltPartWay());
  std::string got = qmtest::ReadFile(dir_ + "/slow.bin");
  // Where the halt strikes varies from run to run, so the checks fix no size: the file must be
  // shorter than the whole and match its beginning.
  EXPECT_LT(got.size(), kSize);
  EXPECT_TRUE(got == bytes_.substr(0, got.size())) << "what came is the file's start";
}

TEST_F(FtpSlowServer, HaltStopsAnUploadPartWay) {
  // A larger file, as above, so that the halt comes part-way.
  bytes_ = qmtest::PatternBytes(4 * kSize, 78);
  ASSERT_NO_FATAL_FAILURE(StartUpload());
  ASSERT_NO_FATAL_FAILURE(HaltPartWay());
  // The server stores what it got before the connection ended.
  qm::SleepMs(200);
  std::string got = qmtest::ReadFile(server_.Local("slow.bin"));
  EXPECT_LT(got.size(), bytes_.size());
  EXPECT_TRUE(got == bytes_.substr(0, got.size()));
}

TEST_F(FtpSlowServer, CloseDuringATransferHaltsItFirst) {
  ASSERT_NO_FATAL_FAILURE(StartDownload());
  // Waiting for 5 percent makes sure that the close meets a transfer in full flow and not one
  // still being set up.
  ASSERT_EQ(AwaitPercent(5).state, QM_FTP_STATE_TRANSFERRING);
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::FTP_CloseConnect(session_), 1);
  EXPECT_LT(qmtest::NowMs() - start, 3000);
  // The closed handle must no longer be known. Only the return value matters here, so no place is
  // given for the results.
  EXPECT_EQ(dll::FTP_QueryStatus(session_, nullptr, nullptr, nullptr), QM_FTP_ERR_BAD_HANDLE);
  // Zero keeps TearDown from closing the same session a second time.
  session_ = 0;
}

}  // namespace
