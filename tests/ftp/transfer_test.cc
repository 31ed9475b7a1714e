// Downloads and uploads against the scripted server: their lines, their
// states, what ends them, and halting them wherever they wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "scripted_fixture.h"
#include "support/testenv.h"

namespace {

using ftptest::Conn;
using ftptest::Status;
namespace net = qm::net;

// How long a halt may take here: generous; the worker looks at its stop
// event every few milliseconds.
constexpr int kHaltBoundMs = 3000;

class FtpTransfer : public ftptest::Scripted {
 protected:
  void SetUp() override {
    ftptest::Scripted::SetUp();
    dir_ = qmtest::TempDir();
  }
  std::string LocalPath(const std::string& name) { return dir_ + "/" + name; }

  // Polls until the state is `state` (at most 10 s).
  void AwaitState(int state) {
    std::int64_t deadline = qmtest::NowMs() + 10000;
    while (ftptest::Query(session_).state != state && qmtest::NowMs() < deadline) qm::SleepMs(5);
    ASSERT_EQ(ftptest::Query(session_).state, state);
  }

  std::string dir_;

  // Halts, checks that it took less than the bound and that the record is
  // idle afterwards.
  void HaltAndCheck() {
    std::int64_t start = qmtest::NowMs();
    EXPECT_EQ(dll::FTP_Halt(session_), 1);
    EXPECT_LT(qmtest::NowMs() - start, kHaltBoundMs);
    Status s = ftptest::Query(session_);
    EXPECT_EQ(s.state, 113);
    EXPECT_EQ(s.percent, 0);
    EXPECT_EQ(s.elapsed, 0);
  }

  // Polls for a while; the state must stay `state` throughout.
  void ExpectStays(int state, int ms) {
    std::int64_t end = qmtest::NowMs() + ms;
    while (qmtest::NowMs() < end) {
      Status s = ftptest::Query(session_);
      ASSERT_EQ(s.state, state);
      qm::SleepMs(20);
    }
  }
};

TEST_F(FtpTransfer, AnIdleSessionReportsIdleAndHaltsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn&) {}));
  Status s = ftptest::Query(session_);
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.state, 113);
  EXPECT_EQ(s.percent, 0);
  EXPECT_EQ(s.elapsed, 0);
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::FTP_Halt(session_), 1);
  EXPECT_LT(qmtest::NowMs() - start, 100);
  EXPECT_EQ(ftptest::Query(session_).state, 113);
  CloseAndCheck({});
}

// SIZE, then the worker's TYPE I, PORT, RETR; the server opens the data
// connection and sends `bytes`.
void ServeDownload(Conn& c, const std::string& name, const std::string& bytes,
                   const char* final_reply = "226 Transfer complete.") {
  if (!c.Expect("SIZE " + name)) return;
  c.Reply("213 " + std::to_string(bytes.size()));
  if (!c.Expect("TYPE I")) return;
  c.Reply("200 Binary.");
  if (!c.ExpectPort() || !c.Expect("RETR " + name)) return;
  c.Reply("150 Opening data connection.");
  net::Handle data = c.ConnectData();
  if (data == net::kInvalidHandle) return;
  ftptest::SendAll(data, bytes);
  // As servers do: the completion once the data has gone, which the
  // client's close of the data connection shows.
  ftptest::ReceiveAll(data, 20000);
  net::Close(data);
  c.Reply(final_reply);
}

TEST_F(FtpTransfer, DownloadSendsItsLinesAndWritesTheFile) {
  const std::string bytes = qmtest::PatternBytes(300000, 3);
  ASSERT_NO_FATAL_FAILURE(Serve([&](Conn& c) { ServeDownload(c, "remote.bin", bytes); }));
  std::string local = LocalPath("local.bin");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "remote.bin", local.c_str()), 1);
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, 118);
  EXPECT_EQ(end.percent, 100);
  EXPECT_TRUE(qmtest::ReadFile(local) == bytes);
  CloseAndCheck({"SIZE remote.bin", "TYPE I", "PORT", "RETR remote.bin"});
}

TEST_F(FtpTransfer, ARetrReplyOf226MeansTheDataIsAlreadyThere) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("SIZE f")) return;
    c.Reply("213 5");
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.ExpectPort() || !c.Expect("RETR f")) return;
    net::Handle data = c.ConnectData();
    ftptest::SendAll(data, "hello");
    net::Close(data);
    c.Reply("226 Transfer complete.");
  }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 1, "f", local.c_str()), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, 118);
  EXPECT_EQ(qmtest::ReadFile(local), "hello");
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

// Servers that refuse SIZE in ASCII mode answer it once the type is binary.
TEST_F(FtpTransfer, SizeRefusedIsAskedAgainInBinaryMode) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("SIZE f")) return;
    c.Reply("550 SIZE not allowed in ASCII mode.");
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.Expect("SIZE f")) return;
    c.Reply("213 3");
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.ExpectPort() || !c.Expect("RETR f")) return;
    c.Reply("150 Here.");
    net::Handle data = c.ConnectData();
    ftptest::SendAll(data, "abc");
    net::Close(data);
    c.Reply("226 Done.");
  }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, 118);
  EXPECT_EQ(qmtest::ReadFile(local), "abc");
  CloseAndCheck({"SIZE f", "TYPE I", "SIZE f", "TYPE I", "PORT", "RETR f"});
}

struct SizeCase {
  const char* what;
  std::vector<std::pair<const char*, const char*>> exchanges;  // line, reply (null: silent)
  int result;
};

class FtpDownloadStart : public FtpTransfer, public testing::WithParamInterface<SizeCase> {};

// A download whose size is not known starts nothing.
TEST_P(FtpDownloadStart, FailsBeforeAnyWorker) {
  const SizeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Serve([&c](Conn& conn) {
    for (const auto& e : c.exchanges) {
      if (!conn.Expect(e.first)) return;
      if (e.second) conn.Reply(e.second);
    }
  }));
  std::string local = LocalPath("never.bin");
  EXPECT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), c.result);
  EXPECT_FALSE(qmtest::FileExists(local));
  Status s = ftptest::Query(session_);
  EXPECT_EQ(s.state, 113);
  EXPECT_EQ(s.percent, 0);
  std::vector<std::string> lines;
  for (const auto& e : c.exchanges) lines.push_back(e.first);
  CloseAndCheck(lines);
}

const SizeCase kSizeCases[] = {
    {"Missing",
     {{"SIZE f", "550 No such file."}, {"TYPE I", "200 Binary."}, {"SIZE f", "550 No such file."}},
     -550},
    {"OtherRefusal", {{"SIZE f", "500 Unknown command."}}, -500},
    {"Empty", {{"SIZE f", "213 0"}}, -37},
    {"NoNumber", {{"SIZE f", "213"}}, -37},
    {"Unanswered", {{"SIZE f", nullptr}}, -37},
    {"RetryUnanswered", {{"SIZE f", "550 ASCII."}, {"TYPE I", nullptr}}, -37},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpDownloadStart, testing::ValuesIn(kSizeCases), ftptest::CaseName());

TEST_F(FtpTransfer, ARefusedRetrIsTheFinalState) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("SIZE f")) return;
    c.Reply("213 10");
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.ExpectPort() || !c.Expect("RETR f")) return;
    c.Reply("550 Permission denied.");
  }));
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", LocalPath("f").c_str()), 1);
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, -550);
  EXPECT_EQ(end.percent, 0);
  EXPECT_EQ(ftptest::Query(session_).state, 113) << "reported once";
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

TEST_F(FtpTransfer, AFinalReplyOtherThan226IsTheFinalState) {
  ASSERT_NO_FATAL_FAILURE(
      Serve([](Conn& c) { ServeDownload(c, "f", "12345", "426 Connection closed; aborted."); }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, -426);
  EXPECT_EQ(end.percent, 100);
  EXPECT_EQ(qmtest::ReadFile(local), "12345");
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

TEST_F(FtpTransfer, ALocalFileThatCannotBeCreatedEndsInMinus5) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) { ServeDownload(c, "f", "12345"); }));
  std::string local = LocalPath("no-such-folder/f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, -5);
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

// A data connection that ends before the announced size, or brings more,
// leaves the download transferring until it is halted.
struct ShortCase {
  const char* what;
  int announced;
  int sent;
};

class FtpDownloadShort : public FtpTransfer, public testing::WithParamInterface<ShortCase> {};

TEST_P(FtpDownloadShort, StaysTransferringUntilHalted) {
  const ShortCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Serve([&c](Conn& conn) {
    if (!conn.Expect("SIZE f")) return;
    conn.Reply("213 " + std::to_string(c.announced));
    if (!conn.Expect("TYPE I")) return;
    conn.Reply("200 Binary.");
    if (!conn.ExpectPort() || !conn.Expect("RETR f")) return;
    conn.Reply("150 Here.");
    net::Handle data = conn.ConnectData();
    ftptest::SendAll(data, std::string(static_cast<size_t>(c.sent), 'd'));
    net::Close(data);
    conn.Reply("226 Done.");
  }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  // Wait for every byte to land, then watch the state stay.
  std::int64_t deadline = qmtest::NowMs() + 10000;
  Status s;
  while ((s = ftptest::Query(session_)).percent != c.sent * 100 / c.announced &&
         qmtest::NowMs() < deadline) {
    qm::SleepMs(10);
  }
  EXPECT_EQ(s.state, 114);
  ASSERT_NO_FATAL_FAILURE(ExpectStays(114, 400));
  EXPECT_EQ(ftptest::Query(session_).percent, c.sent * 100 / c.announced);
  HaltAndCheck();
  EXPECT_EQ(qmtest::ReadFile(local).size(), static_cast<size_t>(c.sent));
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

const ShortCase kShortCases[] = {
    {"ClosedEarly", 100000, 1000},
    {"MoreThanAnnounced", 1000, 1500},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpDownloadShort, testing::ValuesIn(kShortCases),
                         ftptest::CaseName());

// Halting reaches a worker wherever it waits: for the server's data
// connection, for data that does not come, for a server that takes no more.
TEST_F(FtpTransfer, HaltEndsADownloadThatWaitsForTheDataConnection) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("SIZE f")) return;
    c.Reply("213 10");
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.ExpectPort() || !c.Expect("RETR f")) return;
    c.Reply("150 Opening, some day.");  // and never connects
  }));
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", LocalPath("f").c_str()), 1);
  ASSERT_NO_FATAL_FAILURE(ExpectStays(120, 400));
  HaltAndCheck();
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

TEST_F(FtpTransfer, HaltEndsADownloadThatWaitsForData) {
  net::Handle held = net::kInvalidHandle;
  ASSERT_NO_FATAL_FAILURE(Serve([&held](Conn& c) {
    if (!c.Expect("SIZE f")) return;
    c.Reply("213 100000");
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.ExpectPort() || !c.Expect("RETR f")) return;
    c.Reply("150 Here.");
    held = c.ConnectData();
    ftptest::SendAll(held, std::string(2000, 'd'));  // and then nothing, the connection open
    c.Mark("stalled");
  }));
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", LocalPath("f").c_str()), 1);
  ASSERT_TRUE(server_->WaitMark("stalled"));
  ASSERT_NO_FATAL_FAILURE(AwaitState(114));
  ASSERT_NO_FATAL_FAILURE(ExpectStays(114, 400));
  HaltAndCheck();
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
  if (held != net::kInvalidHandle) net::Close(held);
}

TEST_F(FtpTransfer, HaltEndsAnUploadThatTheServerDoesNotRead) {
  std::string local = LocalPath("big.bin");
  ASSERT_TRUE(qmtest::WriteFile(local, qmtest::PatternBytes(64 << 20, 5)));
  net::Handle held = net::kInvalidHandle;
  ASSERT_NO_FATAL_FAILURE(Serve([&held](Conn& c) {
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.ExpectPort() || !c.Expect("STOR big.bin")) return;
    c.Reply("150 Send it.");
    held = c.ConnectData();  // and never reads
    c.Mark("connected");
  }));
  ASSERT_EQ(dll::FTP_UpLoad(session_, local.c_str(), "big.bin"), 1);
  ASSERT_TRUE(server_->WaitMark("connected"));
  // The client fills the connection's buffers and then waits.
  qm::SleepMs(300);
  Status s = ftptest::Query(session_);
  EXPECT_EQ(s.state, 114);
  EXPECT_LT(s.percent, 100);
  HaltAndCheck();
  CloseAndCheck({"TYPE I", "PORT", "STOR big.bin"});
  if (held != net::kInvalidHandle) net::Close(held);
}

TEST_F(FtpTransfer, CloseDuringATransferHaltsItFirst) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("SIZE f")) return;
    c.Reply("213 10");
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.ExpectPort() || !c.Expect("RETR f")) return;
    c.Reply("150 Opening, some day.");
  }));
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", LocalPath("f").c_str()), 1);
  qm::SleepMs(100);
  std::int64_t start = qmtest::NowMs();
  // QUIT follows only once the worker has ended (the script sees it after
  // RETR and nothing between).
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
  EXPECT_LT(qmtest::NowMs() - start, kHaltBoundMs);
}

// A session runs one transfer at a time: a second start while one is under
// way returns its state and leaves it alone.
TEST_F(FtpTransfer, ASecondStartLeavesTheRunningTransferAlone) {
  std::string local = LocalPath("up.bin");
  ASSERT_TRUE(qmtest::WriteFile(local, "upload"));
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("SIZE f")) return;
    c.Reply("213 6");
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.ExpectPort() || !c.Expect("RETR f")) return;
    c.Reply("150 Here.");
    net::Handle data = c.ConnectData();
    ftptest::SendAll(data, "abc");
    c.Mark("half");
    c.ReadLine(1500);  // nothing may come: the client sends no other command
    ftptest::SendAll(data, "def");
    net::Close(data);
    c.Reply("226 Done.");
  }));
  std::string down = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", down.c_str()), 1);
  EXPECT_EQ(dll::FTP_DownLoad(session_, 0, "g", LocalPath("g").c_str()), 120);
  ASSERT_TRUE(server_->WaitMark("half"));
  ASSERT_NO_FATAL_FAILURE(AwaitState(114));
  EXPECT_EQ(dll::FTP_DownLoad(session_, 0, "g", LocalPath("g").c_str()), 114);
  EXPECT_EQ(dll::FTP_UpLoad(session_, local.c_str(), "up.bin"), 114);
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, 118);
  EXPECT_EQ(qmtest::ReadFile(down), "abcdef");
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

// Only the server may deliver the file.
TEST_F(FtpTransfer, ADownloadRefusesADataConnectionFromAnotherAddress) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("SIZE f")) return;
    c.Reply("213 4");
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.ExpectPort() || !c.Expect("RETR f")) return;
    net::Handle foreign = c.ConnectData(ftptest::FreeAddress(7));
    ftptest::SendAll(foreign, "evil");
    c.Reply("150 Here.");
    qm::SleepMs(200);
    net::Handle data = c.ConnectData();
    ftptest::SendAll(data, "good");
    net::Close(data);
    c.Reply("226 Done.");
    ftptest::ReceiveAll(foreign, 3000);
    net::Close(foreign);
  }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, 118);
  EXPECT_EQ(qmtest::ReadFile(local), "good");
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

// TYPE I, PORT, STOR; the data, then 226 once the client has closed.
void ServeUpload(Conn& c, const std::string& name, std::string* received,
                 const char* opening = "150 Ok to send data.") {
  if (!c.Expect("TYPE I")) return;
  c.Reply("200 Binary.");
  if (!c.ExpectPort() || !c.Expect("STOR " + name)) return;
  c.Reply(opening);
  net::Handle data = c.ConnectData();
  if (data == net::kInvalidHandle) return;
  *received = ftptest::ReceiveAll(data, 20000);
  net::Close(data);
  c.Reply("226 Transfer complete.");
}

TEST_F(FtpTransfer, UploadSendsItsLinesAndTheFile) {
  const std::string bytes = qmtest::PatternBytes(1000000, 9);
  std::string local = LocalPath("up.bin");
  ASSERT_TRUE(qmtest::WriteFile(local, bytes));
  std::string received;
  ASSERT_NO_FATAL_FAILURE(Serve([&](Conn& c) { ServeUpload(c, "up.bin", &received); }));
  ASSERT_EQ(dll::FTP_UpLoad(session_, local.c_str(), "up.bin"), 1);
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, 118);
  EXPECT_EQ(end.percent, 100);
  CloseAndCheck({"TYPE I", "PORT", "STOR up.bin"});
  EXPECT_TRUE(received == bytes) << received.size() << " bytes arrived";
}

TEST_F(FtpTransfer, UploadTakesA125AsA150) {
  std::string local = LocalPath("up.bin");
  ASSERT_TRUE(qmtest::WriteFile(local, "12345"));
  std::string received;
  ASSERT_NO_FATAL_FAILURE(Serve(
      [&](Conn& c) { ServeUpload(c, "up.bin", &received, "125 Data connection already open."); }));
  ASSERT_EQ(dll::FTP_UpLoad(session_, local.c_str(), "up.bin"), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, 118);
  CloseAndCheck({"TYPE I", "PORT", "STOR up.bin"});
  EXPECT_EQ(received, "12345");
}

struct UploadStart {
  const char* what;
  const char* content;  // null: no such file
  int result;
};

class FtpUploadStart : public FtpTransfer, public testing::WithParamInterface<UploadStart> {};

TEST_P(FtpUploadStart, StartsNothingForAnEmptyOrMissingFile) {
  const UploadStart& c = GetParam();
  std::string local = LocalPath("local.bin");
  if (c.content) {
    ASSERT_TRUE(qmtest::WriteFile(local, c.content));
  }
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn&) {}));
  EXPECT_EQ(dll::FTP_UpLoad(session_, local.c_str(), "r"), c.result);
  EXPECT_EQ(ftptest::Query(session_).state, 113);
  CloseAndCheck({});
}

const UploadStart kUploadStarts[] = {
    {"Empty", "", 0},
    {"Missing", nullptr, -1},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpUploadStart, testing::ValuesIn(kUploadStarts),
                         ftptest::CaseName());

// A refused STOR: the upload reads its final reply all the same, finds
// nothing more and ends in -37.
TEST_F(FtpTransfer, ARefusedStorEndsTheUploadWithoutAReply) {
  std::string local = LocalPath("up.bin");
  ASSERT_TRUE(qmtest::WriteFile(local, "12345"));
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.ExpectPort() || !c.Expect("STOR up.bin")) return;
    c.Reply("553 Not allowed.");
  }));
  ASSERT_EQ(dll::FTP_UpLoad(session_, local.c_str(), "up.bin"), 1);
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, -37);
  EXPECT_EQ(end.percent, 0);
  CloseAndCheck({"TYPE I", "PORT", "STOR up.bin"});
}

}  // namespace
