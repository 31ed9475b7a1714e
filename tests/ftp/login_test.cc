// Connecting and logging in: the order of the steps and every failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp_env.h"
#include "scripted_server.h"
#include "support/api.h"
#include "platform/clock.h"
#include "support/testenv.h"

namespace {

using ftptest::Conn;
using ftptest::ScriptedServer;

struct LoginCase {
  const char* what;
  const char* greeting;    // "": the server closes without a word
  const char* user_reply;  // null: USER is not reached; "": the server closes instead
  const char* pass_reply;  // null: PASS is not reached; "": the server closes instead
  int result;
};

class FtpLogin : public testing::TestWithParam<LoginCase> {
 protected:
  void SetUp() override { QM_FTP_NEEDS_SANDBOX(); }
};

// A failed login leaves no session and no connection: the server sees the
// client close right after the refused step.
TEST_P(FtpLogin, EndsAtTheFirstRefusedStep) {
  const LoginCase& c = GetParam();
  ScriptedServer server(ftptest::FreeAddress(0), [&c](Conn& conn) {
    if (!*c.greeting) return conn.Close();
    conn.Reply(c.greeting);
    if (c.user_reply) {
      if (!conn.Expect("USER qm")) return;
      if (!*c.user_reply) return conn.Close();
      conn.Reply(c.user_reply);
    }
    if (c.pass_reply) {
      if (!conn.Expect("PASS secret")) return;
      if (!*c.pass_reply) return conn.Close();
      conn.Reply(c.pass_reply);
    }
    if (!conn.WaitClosed(10000)) conn.Fail("the client kept the connection");
  });
  ASSERT_TRUE(server.Listening());
  EXPECT_EQ(dll::FTP_ConnectToServer(server.address().c_str(), "qm", "secret"), c.result);
  EXPECT_TRUE(server.Finish());
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
}

const LoginCase kLoginCases[] = {
    {"GreetingRefused", "421 Too many users, try later.", nullptr, nullptr, -421},
    {"GreetingNotANumber", "hello", nullptr, nullptr, 0},
    {"GreetingWithASign", "-12 odd", nullptr, nullptr, 0},
    {"NoGreeting", "", nullptr, nullptr, -37},
    {"UserUnanswered", "220 ready", "", nullptr, -37},
    {"LoggedInAtUser", "220 ready", "230 Already in.", nullptr, -230},
    {"UserRefused", "220 ready", "530 Not this user.", nullptr, -530},
    {"PasswordRefused", "220 ready", "331 Password?", "530 Login incorrect.", -530},
    {"PasswordUnanswered", "220 ready", "331 Password?", "", -37},
    // RFC 959 replies: a block of lines, and a reply in pieces.
    {"GreetingBlock", "220-Welcome\r\n220-to the test\r\n220 ready", "331 Password?",
     "530-No.\r\n530 Not you.", -530},
    {"GreetingBlockRefused", "421-Too many users.\r\n421 Try later.", nullptr, nullptr, -421},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpLogin, testing::ValuesIn(kLoginCases), ftptest::CaseName());

class FtpConnect : public testing::Test {
 protected:
  void SetUp() override { QM_FTP_NEEDS_SANDBOX(); }
};

TEST_F(FtpConnect, LogsInWithAnEmptyPassword) {
  ScriptedServer server(ftptest::FreeAddress(0), [](Conn& c) {
    c.Reply("220 ready");
    if (!c.Expect("USER guest")) return;
    c.Reply("331 Any password.");
    if (!c.Expect("PASS ")) return;
    c.Reply("230 In.");
    if (c.Expect("QUIT")) c.Reply("221 Bye.");
  });
  ASSERT_TRUE(server.Listening());
  int h = dll::FTP_ConnectToServer(server.address().c_str(), "guest", "");
  ASSERT_GT(h, 0);
  // A second session to another server gets a handle of its own.
  ScriptedServer other(ftptest::FreeAddress(1), [](Conn& c) {
    if (c.Login() && c.Expect("QUIT")) c.Reply("221 Bye.");
  });
  int h2 = dll::FTP_ConnectToServer(other.address().c_str(), "qm", "secret");
  ASSERT_GT(h2, 0);
  EXPECT_NE(h, h2);
  EXPECT_EQ(dll::FTP_CloseConnect(h), 1);
  EXPECT_EQ(dll::FTP_CloseConnect(h2), 1);
  EXPECT_TRUE(server.Finish());
  EXPECT_TRUE(other.Finish());
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
  for (const std::string& e : other.Errors()) ADD_FAILURE() << "other: " << e;
  EXPECT_EQ(dll::FTP_CloseConnect(h), QM_FTP_ERR_BAD_HANDLE) << "a closed session is gone";
}

// How long a connect may take here when its server talks or stays silent
// past the reply bounds: generous, beside bounds of 10 s and 30 s.
constexpr int kBoundSlackMs = 8000;

// The greeting in pieces, the last one after a pause: one reply, and the
// login goes on as soon as it is whole.
TEST_F(FtpConnect, AGreetingInPiecesIsOneReply) {
  ScriptedServer server(ftptest::FreeAddress(0), [](Conn& c) {
    c.Send("220-Welcome\r\n22");
    qm::SleepMs(300);
    c.Send("0-to the test\r\n");
    qm::SleepMs(300);
    c.Send("220 ready\r\n");
    if (!c.Expect("USER qm")) return;
    c.Reply("331 Password?");
    if (!c.Expect("PASS secret")) return;
    c.Reply("230 In.");
    if (c.Expect("QUIT")) c.Reply("221 Bye.");
  });
  ASSERT_TRUE(server.Listening());
  int h = dll::FTP_ConnectToServer(server.address().c_str(), "qm", "secret");
  ASSERT_GT(h, 0);
  EXPECT_EQ(dll::FTP_CloseConnect(h), 1);
  EXPECT_TRUE(server.Finish());
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
}

// A server that answers late (as servers do with a refused login) is still
// heard: the reply may take up to 30 s to begin.
TEST_F(FtpConnect, AReplyThatBeginsLateIsStillTheLoginsAnswer) {
  ScriptedServer server(ftptest::FreeAddress(0), [](Conn& c) {
    c.Reply("220 ready");
    if (!c.Expect("USER qm")) return;
    c.Reply("331 Password?");
    if (!c.Expect("PASS wrong")) return;
    qm::SleepMs(3500);
    c.Reply("530 Login incorrect.");
    if (!c.WaitClosed(10000)) c.Fail("the client kept the connection");
  });
  ASSERT_TRUE(server.Listening());
  EXPECT_EQ(dll::FTP_ConnectToServer(server.address().c_str(), "qm", "wrong"), QM_FTP_REPLY_530);
  EXPECT_TRUE(server.Finish());
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
}

struct EndlessCase {
  const char* what;
  int lines;     // sent at a time, of a greeting that never ends
  int pause_ms;  // between them
  int bound_ms;  // when the bound that ends it (its size, or its time) is reached
};

class FtpEndlessGreeting : public testing::TestWithParam<EndlessCase> {
 protected:
  void SetUp() override { QM_FTP_NEEDS_SANDBOX(); }
};

// A server that never stops talking does not hold the connect: the reply
// is given up at its bound, and nothing is left behind.
TEST_P(FtpEndlessGreeting, FailsWithinTheBound) {
  const EndlessCase& c = GetParam();
  ScriptedServer server(ftptest::FreeAddress(0), [&c](Conn& conn) {
    conn.Send("220-Welcome\r\n");
    std::int64_t end = qmtest::NowMs() + c.bound_ms + kBoundSlackMs + 2000;
    while (!conn.Closed() && qmtest::NowMs() < end) {
      std::string more;
      for (int i = 0; i < c.lines; ++i) more += "220-and there is more to say, much more\r\n";
      conn.Send(more);
      if (conn.WaitClosed(c.pause_ms)) break;
    }
    if (!conn.Closed()) conn.Fail("the client kept listening");
  });
  ASSERT_TRUE(server.Listening());
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::FTP_ConnectToServer(server.address().c_str(), "qm", "secret"),
            QM_FTP_ERR_NO_REPLY);
  EXPECT_LT(qmtest::NowMs() - start, c.bound_ms + kBoundSlackMs);
  EXPECT_TRUE(server.Finish());
}

const EndlessCase kEndlessCases[] = {
    {"Fast", 200, 20, 1000},  // 64 KiB long before the time bound
    {"Dripping", 1, 300, 10000},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpEndlessGreeting, testing::ValuesIn(kEndlessCases),
                         ftptest::CaseName());

// Silence: the greeting's bound of 30 s ends the connect with -37.
TEST_F(FtpConnect, AGreetingThatNeverComesFailsAtTheBound) {
  ScriptedServer server(ftptest::FreeAddress(0),
                        [](Conn& c) { c.WaitClosed(30000 + kBoundSlackMs + 2000); });
  ASSERT_TRUE(server.Listening());
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::FTP_ConnectToServer(server.address().c_str(), "qm", "secret"),
            QM_FTP_ERR_NO_REPLY);
  std::int64_t took = qmtest::NowMs() - start;
  EXPECT_GE(took, 29000);
  EXPECT_LT(took, 30000 + kBoundSlackMs);
  EXPECT_TRUE(server.Finish());
}

TEST_F(FtpConnect, AHostThatDoesNotResolveGivesMinus27) {
  EXPECT_EQ(dll::FTP_ConnectToServer(qmtest::kUnresolvableHost, "qm", "secret"),
            QM_FTP_ERR_HOST_UNREACHABLE);
  EXPECT_EQ(dll::FTP_ConnectToServer(nullptr, "qm", "secret"), QM_FTP_ERR_HOST_UNREACHABLE);
}

TEST_F(FtpConnect, AHostWithoutAServerGivesMinus21) {
  // Nothing listens on port 21 of this address.
  EXPECT_EQ(dll::FTP_ConnectToServer(ftptest::FreeAddress(5).c_str(), "qm", "secret"),
            QM_FTP_ERR_CONNECT_FAILED);
}

// Input that would end the line early and add commands of its own, or that
// would not fit the command buffer, is refused before the connection.
TEST_F(FtpConnect, RefusesLoginTextsThatWouldInjectCommands) {
  ScriptedServer server(ftptest::FreeAddress(0), [](Conn& c) {
    c.Fail("the client connected");
    c.Close();
  });
  ASSERT_TRUE(server.Listening());
  const std::string host = server.address();
  const std::string long_user(1020, 'u');
  EXPECT_EQ(dll::FTP_ConnectToServer(host.c_str(), "qm\r\nDELE x", "secret"), QM_FTP_REPLY_500);
  EXPECT_EQ(dll::FTP_ConnectToServer(host.c_str(), "qm", "pw\nSITE x"), QM_FTP_REPLY_500);
  EXPECT_EQ(dll::FTP_ConnectToServer(host.c_str(), "qm", "pw\r"), QM_FTP_REPLY_500);
  EXPECT_EQ(dll::FTP_ConnectToServer(host.c_str(), long_user.c_str(), "secret"), QM_FTP_REPLY_500);
  EXPECT_EQ(dll::FTP_ConnectToServer(host.c_str(), nullptr, "secret"), QM_FTP_REPLY_500);
  EXPECT_EQ(dll::FTP_ConnectToServer(host.c_str(), "qm", nullptr), QM_FTP_REPLY_500);
  qm::SleepMs(100);
  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
