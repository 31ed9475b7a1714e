// The directory and file commands on the wire: their lines, the codes they
// need, how a reply is read and judged, and the current directory text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "scripted_fixture.h"
#include "support/testenv.h"

namespace {

using ftptest::Conn;

// One line the client must send and what the server answers (null: it
// closes the connection instead).
struct Exchange {
  const char* line;
  const char* reply;
};

struct CommandCase {
  const char* what;
  std::function<int(int session)> call;
  std::vector<Exchange> exchanges;
  int result;
};

class FtpCommand : public ftptest::Scripted, public testing::WithParamInterface<CommandCase> {};

TEST_P(FtpCommand, SendsItsLinesAndJudgesTheReplies) {
  const CommandCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Serve([&c](Conn& conn) {
    for (const Exchange& e : c.exchanges) {
      if (!conn.Expect(e.line)) return;
      if (!e.reply) return conn.Close();
      conn.Reply(e.reply);
    }
  }));
  EXPECT_EQ(c.call(session_), c.result);
  std::vector<std::string> lines;
  for (const Exchange& e : c.exchanges) lines.push_back(e.line);
  CloseAndCheck(lines, c.exchanges.back().reply != nullptr);
}

int CurrentDir(int session) {
  char dir[994];
  return dll::FTP_GetCurrentDir(session, dir);
}

const CommandCase kCommandCases[] = {
    {"PrintDirectory", CurrentDir, {{"PWD ", "257 \"/a\" is current directory."}}, 1},
    {"PrintDirectoryRefused", CurrentDir, {{"PWD ", "550 No."}}, -550},
    {"ChangeDir",
     [](int s) { return dll::FTP_ChangeDir(s, "sub dir"); },
     {{"CWD sub dir", "250 OK."}, {"PWD ", "257 \"/sub dir\""}},
     1},
    // A failed change sends no PWD.
    {"ChangeDirMissing",
     [](int s) { return dll::FTP_ChangeDir(s, "nope"); },
     {{"CWD nope", "550 No such folder."}},
     -550},
    {"ChangeDirPrintRefused",
     [](int s) { return dll::FTP_ChangeDir(s, "d"); },
     {{"CWD d", "250 OK."}, {"PWD ", "421 Closing."}},
     -421},
    {"Up",
     [](int s) { return dll::FTP_CDUP(s); },
     {{"CDUP ", "250 OK."}, {"PWD ", "257 \"/\""}},
     1},
    // The server did move up, but only 250 counts.
    {"UpAnswered200", [](int s) { return dll::FTP_CDUP(s); }, {{"CDUP ", "200 Moved up."}}, -200},
    {"CreateFolder",
     [](int s) { return dll::FTP_CreateFileFolder(s, "new"); },
     {{"MKD new", "257 \"/new\" created."}, {"PWD ", "257 \"/\""}},
     1},
    {"CreateFolderRefused",
     [](int s) { return dll::FTP_CreateFileFolder(s, "new"); },
     {{"MKD new", "550 Exists."}},
     -550},
    {"RemoveFolder",
     [](int s) { return dll::FTP_DelFileFolder(s, "old"); },
     {{"RMD old", "250 Removed."}},
     1},
    {"DeleteFile",
     [](int s) { return dll::FTP_DelFile(s, "f.txt"); },
     {{"DELE f.txt", "250 Deleted."}},
     1},
    {"DeleteFileMissing",
     [](int s) { return dll::FTP_DelFile(s, "f.txt"); },
     {{"DELE f.txt", "550 No such file."}},
     -550},
    {"RenameFolder",
     [](int s) { return dll::FTP_ChangeFileFolder(s, "a", "b"); },
     {{"RNFR a", "350 Ready."}, {"RNTO b", "250 Renamed."}},
     1},
    {"RenameFile",
     [](int s) { return dll::FTP_ChangeName(s, "a.txt", "b.txt"); },
     {{"RNFR a.txt", "350 Ready."}, {"RNTO b.txt", "250 Renamed."}},
     1},
    {"RenameSourceMissing",
     [](int s) { return dll::FTP_ChangeName(s, "a", "b"); },
     {{"RNFR a", "550 No such file."}},
     -550},
    {"RenameTargetRefused",
     [](int s) { return dll::FTP_ChangeFileFolder(s, "a", "b"); },
     {{"RNFR a", "350 Ready."}, {"RNTO b", "553 Not allowed."}},
     -553},
    // A block of lines is one reply, judged by its code; lines inside it
    // that begin with other codes change nothing.
    {"ABlockIsJudgedByItsCode",
     [](int s) { return dll::FTP_DelFile(s, "f"); },
     {{"DELE f", "250-first line\r\n550 inside\r\n250 last line"}},
     1},
    {"ARefusalInABlock",
     [](int s) { return dll::FTP_ChangeDir(s, "d"); },
     {{"CWD d", "550-No such folder.\r\n250 inside\r\n550 End."}},
     -550},
    {"ReplyNotANumber", [](int s) { return dll::FTP_DelFile(s, "f"); }, {{"DELE f", "OK then"}}, 0},
    {"NoReply", [](int s) { return dll::FTP_DelFile(s, "f"); }, {{"DELE f", nullptr}}, -37},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpCommand, testing::ValuesIn(kCommandCases), ftptest::CaseName());

class FtpReply : public ftptest::Scripted {};

// A reply whose lines come far apart is one reply.
TEST_F(FtpReply, AReplyInPiecesIsOneReply) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("DELE a")) return;
    c.Send("550-gone\r\n");
    qm::SleepMs(300);
    c.Send("550-really\r\n550 for good\r\n");
    if (c.Expect("DELE b")) c.Reply("250 Deleted.");
  }));
  EXPECT_EQ(dll::FTP_DelFile(session_, "a"), QM_FTP_REPLY_550);
  char whole[256] = {};
  EXPECT_EQ(dll::FTP_GetLastReply(session_, whole, sizeof whole), 36);
  EXPECT_STREQ(whole, "550-gone\r\n550-really\r\n550 for good\r\n");
  EXPECT_EQ(dll::FTP_DelFile(session_, "b"), 1);
  CloseAndCheck({"DELE a", "DELE b"});
}

// A last line that the server never ends (no LF, or a bare CR) is taken
// once the server falls quiet, not after the reply's long bound; the next
// command gets its own reply.
struct QuietCase {
  const char* what;
  const char* reply;
  int result;
};

class FtpQuietReply : public ftptest::Scripted, public testing::WithParamInterface<QuietCase> {};

TEST_P(FtpQuietReply, EndsAfterAShortQuiet) {
  const QuietCase& q = GetParam();
  ASSERT_NO_FATAL_FAILURE(Serve([&](Conn& c) {
    if (!c.Expect("DELE a")) return;
    c.Send(q.reply);
    if (c.Expect("DELE b")) c.Reply("250 Deleted.");
  }));
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::FTP_DelFile(session_, "a"), q.result);
  EXPECT_LT(qmtest::NowMs() - start, 2000);
  char whole[64] = {};
  dll::FTP_GetLastReply(session_, whole, sizeof whole);
  EXPECT_EQ(std::string(whole), q.reply);
  EXPECT_EQ(dll::FTP_DelFile(session_, "b"), 1);
  CloseAndCheck({"DELE a", "DELE b"});
}

const QuietCase kQuietCases[] = {
    {"NoLineEnd", "250 Deleted.", 1},
    {"BareCr", "550 No such file.\r", -550},
    {"BlockWithoutLastLineEnd", "250-Deleted\r\n250 done", 1},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpQuietReply, testing::ValuesIn(kQuietCases), ftptest::CaseName());

// Two replies in one piece are two replies: the command takes its own, and
// the other, which nothing asked for, does not answer the next command.
TEST_F(FtpReply, TwoRepliesInOnePieceAreTwoReplies) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("DELE a")) return;
    c.Send("250 Deleted.\r\n226 Stray.\r\n");
    if (c.Expect("DELE b")) c.Reply("550 No such file.");
  }));
  EXPECT_EQ(dll::FTP_DelFile(session_, "a"), 1);
  EXPECT_EQ(dll::FTP_DelFile(session_, "b"), QM_FTP_REPLY_550);
  CloseAndCheck({"DELE a", "DELE b"});
}

// The call returns as soon as its reply is whole, not once the server
// falls silent: here it never does for seconds.
TEST_F(FtpReply, TheCallGoesOnOnceTheReplyIsWhole) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("DELE a")) return;
    c.Reply("250 Deleted.");
    std::int64_t end = qmtest::NowMs() + 3000;
    while (qmtest::NowMs() < end) {
      c.Reply("211 chatter that nothing asked for");
      qm::SleepMs(2);
    }
    if (c.Expect("DELE b")) c.Reply("550 No such file.");
  }));
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::FTP_DelFile(session_, "a"), 1);
  EXPECT_LT(qmtest::NowMs() - start, 2000);
  qm::SleepMs(3500);
  EXPECT_EQ(dll::FTP_DelFile(session_, "b"), QM_FTP_REPLY_550);
  CloseAndCheck({"DELE a", "DELE b"});
}

// A server that says 421 and closes between commands: the next command
// takes that for its answer and sends nothing.
TEST_F(FtpReply, AClosingWordBetweenCommandsAnswersTheNext) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    c.Reply("421 Timeout, closing.");
    c.Mark("said");
    qm::SleepMs(100);
    c.Close();
  }));
  ASSERT_TRUE(server_->WaitMark("said"));
  qm::SleepMs(50);
  EXPECT_EQ(dll::FTP_DelFile(session_, "a"), QM_FTP_REPLY_421);
  EXPECT_EQ(dll::FTP_DelFile(session_, "a"), QM_FTP_ERR_NO_REPLY) << "the connection is gone";
  CloseAndCheck({}, false);
}

// A server that takes its time to answer: the reply still belongs to the
// command that asked, not to the next one.
TEST_F(FtpReply, AReplyThatBeginsLateIsStillTheCommandsOwn) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("DELE a")) return;
    qm::SleepMs(300);
    c.Reply("250 Deleted.");
    if (c.Expect("DELE b")) c.Reply("550 No such file.");
  }));
  EXPECT_EQ(dll::FTP_DelFile(session_, "a"), 1);
  EXPECT_EQ(dll::FTP_DelFile(session_, "b"), QM_FTP_REPLY_550);
  CloseAndCheck({"DELE a", "DELE b"});
}

// The session is the host's to go on with after any failure.
TEST_F(FtpReply, AFailedCommandLeavesTheSessionUsable) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (c.Expect("DELE a")) c.Reply("550 No.");
    if (c.Expect("DELE a")) c.Reply("250 Deleted.");
  }));
  EXPECT_EQ(dll::FTP_DelFile(session_, "a"), QM_FTP_REPLY_550);
  EXPECT_EQ(dll::FTP_DelFile(session_, "a"), 1);
  CloseAndCheck({"DELE a", "DELE a"});
}

struct DirCase {
  const char* what;
  const char* reply;
  const char* dir;
};

class FtpCurrentDir : public ftptest::Scripted, public testing::WithParamInterface<DirCase> {};

TEST_P(FtpCurrentDir, TakesThePathOfTheReply) {
  const DirCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Serve([&c](Conn& conn) {
    if (conn.Expect("PWD ")) conn.Reply(c.reply);
  }));
  char dir[994 + 8];
  std::memset(dir, 'x', sizeof dir);
  EXPECT_EQ(dll::FTP_GetCurrentDir(session_, dir), 1);
  EXPECT_STREQ(dir, c.dir);
  EXPECT_EQ(std::string(dir + 994, 8), std::string(8, 'x')) << "wrote past 994 bytes";
  CloseAndCheck({"PWD "});
}

const DirCase kDirCases[] = {
    {"WordingOfTheCut", "257 \"/x\" is current directory.", "/x"},
    {"ServerWording", "257 \"/home/ftp\" is the current directory", "/home/ftp"},
    {"DoubledQuote", "257 \"/a \"\"b\"\" c\" created", "/a \"b\" c"},
    // 30 characters with CR LF: empty either way.
    {"ThirtyCharacters", "257 \"\" is current directory.", ""},
    {"WithoutQuotes", "257 /plain/path is the current folder", "plain/pat"},
    {"Short", "257 /", ""},
    {"ChineseName", "257 \"/\xD6\xD0\xCE\xC4\" is current directory.", "/\xD6\xD0\xCE\xC4"},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpCurrentDir, testing::ValuesIn(kDirCases), ftptest::CaseName());

class FtpUnsafeInput : public ftptest::Scripted {};

// Arguments that would end the command line early (and so send commands of
// the host's input) or would not fit the command buffer are refused before
// anything is sent; the session goes on.
TEST_F(FtpUnsafeInput, IsRefusedBeforeAnythingIsSent) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (c.Expect("DELE fine")) c.Reply("250 Deleted.");
  }));
  const std::string too_long(1019, 'n');  // "DELE " + 1019 + CR LF is 1026 bytes
  const char* bad[] = {"a\r\nDELE b", "a\nDELE b", "a\r", too_long.c_str(), nullptr};
  for (const char* arg : bad) {
    SCOPED_TRACE(arg ? std::string(arg).substr(0, 12) : "null");
    EXPECT_EQ(dll::FTP_ChangeDir(session_, arg), QM_FTP_REPLY_500);
    EXPECT_EQ(dll::FTP_CreateFileFolder(session_, arg), QM_FTP_REPLY_500);
    EXPECT_EQ(dll::FTP_DelFileFolder(session_, arg), QM_FTP_REPLY_500);
    EXPECT_EQ(dll::FTP_DelFile(session_, arg), QM_FTP_REPLY_500);
    EXPECT_EQ(dll::FTP_ChangeName(session_, arg, "b"), QM_FTP_REPLY_500);
    EXPECT_EQ(dll::FTP_ChangeName(session_, "a", arg), QM_FTP_REPLY_500)
        << "RNFR must not go out either";
    EXPECT_EQ(dll::FTP_ChangeFileFolder(session_, arg, "b"), QM_FTP_REPLY_500);
    EXPECT_EQ(dll::FTP_DownLoad(session_, 0, arg, "local"), QM_FTP_REPLY_500);
    EXPECT_EQ(dll::FTP_UpLoad(session_, "local", arg), QM_FTP_REPLY_500);
  }
  EXPECT_EQ(ftptest::Query(session_).state, QM_FTP_STATE_IDLE);
  EXPECT_EQ(dll::FTP_DelFile(session_, "fine"), 1);
  CloseAndCheck({"DELE fine"});
}

// The longest line that fits the buffer goes out whole.
TEST_F(FtpUnsafeInput, TheLongestLineThatFitsIsSent) {
  const std::string name(1016, 'n');  // "DELE " + 1016 + CR LF + terminator = 1024
  ASSERT_NO_FATAL_FAILURE(Serve([&name](Conn& c) {
    if (c.Expect("DELE " + name)) c.Reply("250 Deleted.");
  }));
  EXPECT_EQ(dll::FTP_DelFile(session_, name.c_str()), 1);
  EXPECT_EQ(dll::FTP_DelFile(session_, (name + "n").c_str()), QM_FTP_REPLY_500);
  CloseAndCheck({"DELE " + name});
}

}  // namespace
