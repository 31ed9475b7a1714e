// Downloads and uploads against the scripted server: their lines, their
// states, what ends them, and halting them wherever they wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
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
    EXPECT_EQ(s.state, QM_FTP_STATE_IDLE);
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
  EXPECT_EQ(s.state, QM_FTP_STATE_IDLE);
  EXPECT_EQ(s.percent, 0);
  EXPECT_EQ(s.elapsed, 0);
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::FTP_Halt(session_), 1);
  EXPECT_LT(qmtest::NowMs() - start, 100);
  EXPECT_EQ(ftptest::Query(session_).state, QM_FTP_STATE_IDLE);
  CloseAndCheck({});
}

// A download's lines up to its RETR: SIZE (answered with `size`), then the
// worker's TYPE I, PORT and RETR. False when a line was not as expected.
bool ServeUntilRetr(Conn& c, const std::string& name, std::size_t size) {
  if (!c.Expect("SIZE " + name)) return false;
  c.Reply("213 " + std::to_string(size));
  if (!c.Expect("TYPE I")) return false;
  c.Reply("200 Binary.");
  return c.ExpectPort() && c.Expect("RETR " + name);
}

// Up to RETR as above; the server opens the data connection and sends
// `bytes`.
void ServeDownload(Conn& c, const std::string& name, const std::string& bytes,
                   const char* final_reply = "226 Transfer complete.") {
  if (!ServeUntilRetr(c, name, bytes.size())) return;
  c.Reply("150 Opening data connection.");
  net::Handle data = c.ConnectData();
  if (data == net::kInvalidHandle) return;
  ftptest::SendAll(data, bytes);
  // As servers do: the close ends the data, then the completion.
  net::Close(data);
  c.Reply(final_reply);
}

TEST_F(FtpTransfer, DownloadSendsItsLinesAndWritesTheFile) {
  const std::string bytes = qmtest::PatternBytes(300000, 3);
  ASSERT_NO_FATAL_FAILURE(Serve([&](Conn& c) { ServeDownload(c, "remote.bin", bytes); }));
  std::string local = LocalPath("local.bin");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "remote.bin", local.c_str()), 1);
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, QM_FTP_STATE_SUCCEEDED);
  EXPECT_EQ(end.percent, 100);
  EXPECT_TRUE(qmtest::ReadFile(local) == bytes);
  CloseAndCheck({"SIZE remote.bin", "TYPE I", "PORT", "RETR remote.bin"});
}

TEST_F(FtpTransfer, ARetrReplyOf226MeansTheDataIsAlreadyThere) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!ServeUntilRetr(c, "f", 5)) return;
    net::Handle data = c.ConnectData();
    ftptest::SendAll(data, "hello");
    net::Close(data);
    c.Reply("226 Transfer complete.");
  }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 1, "f", local.c_str()), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, QM_FTP_STATE_SUCCEEDED);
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
    if (!ServeUntilRetr(c, "f", 3)) return;
    c.Reply("150 Here.");
    net::Handle data = c.ConnectData();
    ftptest::SendAll(data, "abc");
    net::Close(data);
    c.Reply("226 Done.");
  }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, QM_FTP_STATE_SUCCEEDED);
  EXPECT_EQ(qmtest::ReadFile(local), "abc");
  CloseAndCheck({"SIZE f", "TYPE I", "SIZE f", "TYPE I", "PORT", "RETR f"});
}

struct SizeCase {
  const char* what;
  // line, reply (null: the server closes the connection instead)
  std::vector<std::pair<const char*, const char*>> exchanges;
  int result;
};

class FtpDownloadStart : public FtpTransfer, public testing::WithParamInterface<SizeCase> {};

// A download whose size is not known starts nothing.
TEST_P(FtpDownloadStart, FailsBeforeAnyWorker) {
  const SizeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Serve([&c](Conn& conn) {
    for (const auto& e : c.exchanges) {
      if (!conn.Expect(e.first)) return;
      if (!e.second) return conn.Close();
      conn.Reply(e.second);
    }
  }));
  std::string local = LocalPath("never.bin");
  EXPECT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), c.result);
  EXPECT_FALSE(qmtest::FileExists(local));
  Status s = ftptest::Query(session_);
  EXPECT_EQ(s.state, QM_FTP_STATE_IDLE);
  EXPECT_EQ(s.percent, 0);
  std::vector<std::string> lines;
  for (const auto& e : c.exchanges) lines.push_back(e.first);
  CloseAndCheck(lines, c.exchanges.back().second != nullptr);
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
    if (!ServeUntilRetr(c, "f", 10)) return;
    c.Reply("550 Permission denied.");
  }));
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", LocalPath("f").c_str()), 1);
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, QM_FTP_REPLY_550);
  EXPECT_EQ(end.percent, 0);
  EXPECT_EQ(ftptest::Query(session_).state, QM_FTP_STATE_IDLE) << "reported once";
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

// Every byte came, but the server's word is a failure: that is the final
// state, and the complete file stays (only a file short of the announced
// size is removed).
TEST_F(FtpTransfer, AFinalReplyOtherThan226IsTheFinalState) {
  ASSERT_NO_FATAL_FAILURE(
      Serve([](Conn& c) { ServeDownload(c, "f", "12345", "451 Local error in processing."); }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, QM_FTP_REPLY_451);
  EXPECT_EQ(end.percent, 100);
  ASSERT_TRUE(qmtest::FileExists(local));
  EXPECT_EQ(qmtest::ReadFile(local), "12345");
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

// The preliminary reply and the completion in one piece, as servers send
// them for small files: a finished download.
TEST_F(FtpTransfer, PreliminaryAndCompletionInOnePieceAreAFinishedDownload) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!ServeUntilRetr(c, "f", 5)) return;
    net::Handle data = c.ConnectData();
    ftptest::SendAll(data, "small");
    net::Close(data);
    c.Send("150 Opening.\r\n226 Transfer complete.\r\n");
  }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, QM_FTP_STATE_SUCCEEDED);
  EXPECT_EQ(qmtest::ReadFile(local), "small");
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

// Once every byte is in, the transfer is no longer "transferring": a
// query then waits for the server's word and reports the final state, so
// it never sees 114 at 100 %, nor a success that the word then takes back.
struct WordCase {
  const char* what;
  const char* final_reply;
  int state;
};

class FtpFinalWord : public FtpTransfer, public testing::WithParamInterface<WordCase> {};

TEST_P(FtpFinalWord, DecidesTheStateOnceTheDataIsComplete) {
  const WordCase& w = GetParam();
  const std::string bytes = qmtest::PatternBytes(200000, 4);
  ASSERT_NO_FATAL_FAILURE(Serve([&](Conn& c) {
    if (!ServeUntilRetr(c, "f", bytes.size())) return;
    c.Reply("150 Opening.");
    net::Handle data = c.ConnectData();
    ftptest::SendAll(data, bytes);
    net::Close(data);
    qm::SleepMs(800);
    c.Reply(w.final_reply);
  }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  Status s;
  std::int64_t deadline = qmtest::NowMs() + 20000;
  do {
    s = ftptest::Query(session_);
    ASSERT_FALSE(s.state == 114 && s.percent == 100) << "114 at 100 %";
    qm::SleepMs(2);
  } while ((s.state == 114 || s.state == 120) && qmtest::NowMs() < deadline);
  EXPECT_EQ(s.state, w.state);
  EXPECT_EQ(s.percent, 100);
  EXPECT_EQ(ftptest::Query(session_).state, QM_FTP_STATE_IDLE) << "reported once";
  // Every announced byte came: the file stays whatever the word.
  EXPECT_EQ(qmtest::ReadFile(local), bytes);
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

const WordCase kWordCases[] = {
    {"Complete", "226 Transfer complete.", 118},
    {"Failed", "451 Local error in processing.", -451},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpFinalWord, testing::ValuesIn(kWordCases), ftptest::CaseName());

TEST_F(FtpTransfer, ALocalFileThatCannotBeCreatedEndsInMinus5) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) { ServeDownload(c, "f", "12345"); }));
  std::string local = LocalPath("no-such-folder/f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, QM_FTP_ERR_FILE_WRITE_FAILED);
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

// Every download ends with a result, promptly: a data connection that ends
// before the announced size or brings more, a reset, a server that breaks
// the transfer off, a control connection that closes. The file that did
// not come whole is removed; the progress never reads above 100 %.
struct BrokenDownload {
  const char* what;
  int announced;
  int sent;
  enum End { kClose, kReset, kKeepOpen } end;
  const char* reply;  // after the data's end; null: the control connection closes
  int state;
};

class FtpBrokenDownload : public FtpTransfer, public testing::WithParamInterface<BrokenDownload> {};

TEST_P(FtpBrokenDownload, EndsPromptlyInAFailure) {
  const BrokenDownload& b = GetParam();
  net::Handle held = net::kInvalidHandle;
  ASSERT_NO_FATAL_FAILURE(Serve([&b, &held](Conn& conn) {
    if (!conn.Expect("SIZE f")) return;
    conn.Reply("213 " + std::to_string(b.announced));
    if (!conn.Expect("TYPE I")) return;
    conn.Reply("200 Binary.");
    if (!conn.ExpectPort() || !conn.Expect("RETR f")) return;
    conn.Reply("150 Here.");
    net::Handle data = conn.ConnectData();
    ftptest::SendAll(data, std::string(static_cast<size_t>(b.sent), 'd'));
    qm::SleepMs(100);
    if (b.end == BrokenDownload::kClose) net::Close(data);
    if (b.end == BrokenDownload::kReset) ftptest::Reset(data);
    if (b.end == BrokenDownload::kKeepOpen) held = data;
    if (!b.reply) return conn.Close();
    conn.Reply(b.reply);
  }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  std::int64_t start = qmtest::NowMs();
  Status end = ftptest::WaitForEnd(session_, 20000);
  EXPECT_LT(qmtest::NowMs() - start, 5000) << "not promptly";
  EXPECT_EQ(end.state, b.state);
  EXPECT_LE(end.percent, 100);
  EXPECT_EQ(end.percent, std::min(b.sent, b.announced) * 100 / b.announced);
  EXPECT_FALSE(qmtest::FileExists(local));
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"}, b.reply != nullptr);
  if (held != net::kInvalidHandle) net::Close(held);
}

const BrokenDownload kBrokenDownloads[] = {
    {"ClosedEarly", 100000, 1000, BrokenDownload::kClose, "226 Transfer complete.", 116},
    {"ClosedEarlyAndAborted", 100000, 1000, BrokenDownload::kClose, "426 Aborted.", -426},
    {"Reset", 100000, 1000, BrokenDownload::kReset, "226 Transfer complete.", 116},
    {"ResetAndAborted", 100000, 1000, BrokenDownload::kReset, "426 Connection reset.", -426},
    {"MoreThanAnnounced", 1000, 1500, BrokenDownload::kClose, "226 Transfer complete.", 116},
    // The server's word breaks the transfer off while its data connection
    // is still open.
    {"AbortedWhileOpen", 100000, 1000, BrokenDownload::kKeepOpen, "426 Aborted.", -426},
    {"ControlClosedWhileOpen", 100000, 1000, BrokenDownload::kKeepOpen, nullptr, -37},
    {"ControlClosed", 100000, 1000, BrokenDownload::kClose, nullptr, -37},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpBrokenDownload, testing::ValuesIn(kBrokenDownloads),
                         ftptest::CaseName());

// Halting reaches a worker wherever it waits: for the server's data
// connection, for data that does not come, for a server that takes no more.
TEST_F(FtpTransfer, HaltEndsADownloadThatWaitsForTheDataConnection) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!ServeUntilRetr(c, "f", 10)) return;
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
    if (!ServeUntilRetr(c, "f", 100000)) return;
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
  EXPECT_EQ(s.state, QM_FTP_STATE_TRANSFERRING);
  EXPECT_LT(s.percent, 100);
  HaltAndCheck();
  CloseAndCheck({"TYPE I", "PORT", "STOR big.bin"});
  if (held != net::kInvalidHandle) net::Close(held);
}

TEST_F(FtpTransfer, CloseDuringATransferHaltsItFirst) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!ServeUntilRetr(c, "f", 10)) return;
    c.Reply("150 Opening, some day.");
    c.Mark("opening");
  }));
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", LocalPath("f").c_str()), 1);
  // Under way: the download asked for the file and was told it comes (on
  // a loaded machine that can take more than a moment).
  ASSERT_TRUE(server_->WaitMark("opening"));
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
    if (!ServeUntilRetr(c, "f", 6)) return;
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
  // Refused with the running transfer's state: still starting (120), or,
  // on a slow machine, already under way (114).
  int second = dll::FTP_DownLoad(session_, 0, "g", LocalPath("g").c_str());
  EXPECT_TRUE(second == 120 || second == 114) << second;
  ASSERT_TRUE(server_->WaitMark("half"));
  ASSERT_NO_FATAL_FAILURE(AwaitState(114));
  EXPECT_EQ(dll::FTP_DownLoad(session_, 0, "g", LocalPath("g").c_str()), 114);
  EXPECT_EQ(dll::FTP_UpLoad(session_, local.c_str(), "up.bin"), 114);
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, QM_FTP_STATE_SUCCEEDED);
  EXPECT_EQ(qmtest::ReadFile(down), "abcdef");
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

// Only the server may deliver the file.
TEST_F(FtpTransfer, ADownloadRefusesADataConnectionFromAnotherAddress) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!ServeUntilRetr(c, "f", 4)) return;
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
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, QM_FTP_STATE_SUCCEEDED);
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
  EXPECT_EQ(end.state, QM_FTP_STATE_SUCCEEDED);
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
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, QM_FTP_STATE_SUCCEEDED);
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
  EXPECT_EQ(ftptest::Query(session_).state, QM_FTP_STATE_IDLE);
  CloseAndCheck({});
}

const UploadStart kUploadStarts[] = {
    {"Empty", "", 0},
    {"Missing", nullptr, -1},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpUploadStart, testing::ValuesIn(kUploadStarts),
                         ftptest::CaseName());

// A refused STOR is the upload's answer: it ends at once in minus its code.
TEST_F(FtpTransfer, ARefusedStorIsTheFinalState) {
  std::string local = LocalPath("up.bin");
  ASSERT_TRUE(qmtest::WriteFile(local, "12345"));
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.ExpectPort() || !c.Expect("STOR up.bin")) return;
    c.Reply("553 Not allowed.");
  }));
  ASSERT_EQ(dll::FTP_UpLoad(session_, local.c_str(), "up.bin"), 1);
  std::int64_t start = qmtest::NowMs();
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_LT(qmtest::NowMs() - start, 5000) << "not promptly";
  EXPECT_EQ(end.state, QM_FTP_REPLY_553);
  EXPECT_EQ(end.percent, 0);
  CloseAndCheck({"TYPE I", "PORT", "STOR up.bin"});
}

// An upload that the server breaks off ends at once with what broke it.
struct BrokenUpload {
  const char* what;
  enum How { kRefuse, kReset, kCloseControl, kCloseControlAfterAll } how;
  int state;
};

class FtpBrokenUpload : public FtpTransfer, public testing::WithParamInterface<BrokenUpload> {};

TEST_P(FtpBrokenUpload, EndsPromptly) {
  const BrokenUpload& b = GetParam();
  std::string local = LocalPath("up.bin");
  const size_t size = b.how == BrokenUpload::kCloseControlAfterAll ? 5000 : 64 << 20;
  ASSERT_TRUE(qmtest::WriteFile(local, qmtest::PatternBytes(size, 6)));
  net::Handle held = net::kInvalidHandle;
  ASSERT_NO_FATAL_FAILURE(Serve([&b, &held](Conn& c) {
    if (!c.Expect("TYPE I")) return;
    c.Reply("200 Binary.");
    if (!c.ExpectPort() || !c.Expect("STOR up.bin")) return;
    c.Reply("150 Ok to send data.");
    net::Handle data = c.ConnectData();
    if (b.how == BrokenUpload::kCloseControlAfterAll) {
      ftptest::ReceiveAll(data, 10000);
      net::Close(data);
      return c.Close();
    }
    char buf[4096];
    net::Recv(data, buf, sizeof buf);  // a little, then the server stops reading
    switch (b.how) {
      case BrokenUpload::kRefuse:
        c.Reply("452 Insufficient storage space.");
        held = data;
        break;
      case BrokenUpload::kReset:
        ftptest::Reset(data);
        c.Reply("426 Connection reset.");
        break;
      default:
        held = data;
        c.Close();
    }
  }));
  ASSERT_EQ(dll::FTP_UpLoad(session_, local.c_str(), "up.bin"), 1);
  std::int64_t start = qmtest::NowMs();
  Status end = ftptest::WaitForEnd(session_, 20000);
  EXPECT_LT(qmtest::NowMs() - start, 5000) << "not promptly";
  EXPECT_EQ(end.state, b.state);
  EXPECT_LE(end.percent, 100);
  bool quits = b.how == BrokenUpload::kRefuse || b.how == BrokenUpload::kReset;
  CloseAndCheck({"TYPE I", "PORT", "STOR up.bin"}, quits);
  if (held != net::kInvalidHandle) net::Close(held);
}

const BrokenUpload kBrokenUploads[] = {
    {"Refused", BrokenUpload::kRefuse, -452},
    {"Reset", BrokenUpload::kReset, -426},
    {"ControlClosed", BrokenUpload::kCloseControl, -37},
    // Every byte went, but the server closes without its word on them.
    {"ControlClosedAfterTheData", BrokenUpload::kCloseControlAfterAll, -37},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpBrokenUpload, testing::ValuesIn(kBrokenUploads),
                         ftptest::CaseName());

// The states a host must be able to see. A halt in progress: a query made
// meanwhile (from another thread) reports 117, and the halt leaves 113.
TEST_F(FtpTransfer, AQueryDuringAHaltSeesHalted) {
  net::Handle held = net::kInvalidHandle;
  ASSERT_NO_FATAL_FAILURE(Serve([&held](Conn& c) {
    if (!ServeUntilRetr(c, "f", 100000)) return;
    c.Reply("150 Here.");
    held = c.ConnectData();
    ftptest::SendAll(held, std::string(2000, 'd'));
    c.Mark("stalled");
    // No word on the broken transfer: the halt waits its bound for it.
  }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  ASSERT_TRUE(server_->WaitMark("stalled"));
  ASSERT_NO_FATAL_FAILURE(AwaitState(114));
  std::atomic<bool> halted{false};
  std::thread halter([&] {
    dll::FTP_Halt(session_);
    halted = true;
  });
  std::vector<int> seen;
  while (!halted) {
    int state = ftptest::Query(session_).state;
    if (seen.empty() || seen.back() != state) seen.push_back(state);
    qm::SleepMs(2);
  }
  halter.join();
  EXPECT_NE(std::find(seen.begin(), seen.end(), 117), seen.end())
      << "117 never seen: " << testing::PrintToString(seen);
  EXPECT_EQ(ftptest::Query(session_).state, QM_FTP_STATE_IDLE);
  EXPECT_EQ(qmtest::ReadFile(local).size(), 2000u) << "a halted download keeps what came";
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
  if (held != net::kInvalidHandle) net::Close(held);
}

// A start refused for its arguments is a start: it leaves the record reset,
// without the earlier transfer's unreported final state.
TEST_F(FtpTransfer, ARefusedStartClearsAnUnreportedFinalState) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    ServeDownload(c, "f", "12345");
    c.Mark("done");
  }));
  std::string local = LocalPath("f");
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  // The end comes without a query, which would report it.
  ASSERT_TRUE(server_->WaitMark("done"));
  qm::SleepMs(300);
  EXPECT_EQ(dll::FTP_DownLoad(session_, 0, "bad\r\nDELE x", local.c_str()), QM_FTP_REPLY_500);
  Status s = ftptest::Query(session_);
  EXPECT_EQ(s.state, QM_FTP_STATE_IDLE);
  EXPECT_EQ(s.percent, 0);
  EXPECT_EQ(qmtest::ReadFile(local), "12345");
  CloseAndCheck({"SIZE f", "TYPE I", "PORT", "RETR f"});
}

}  // namespace
