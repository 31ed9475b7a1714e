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
  const char* greeting;    // "": the server says nothing
  const char* user_reply;  // null: USER is not reached; "": it is not answered
  const char* pass_reply;  // null: PASS is not reached; "": it is not answered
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
    if (*c.greeting) conn.Reply(c.greeting);
    if (c.user_reply) {
      if (!conn.Expect("USER qm")) return;
      if (*c.user_reply) conn.Reply(c.user_reply);
    }
    if (c.pass_reply) {
      if (!conn.Expect("PASS secret")) return;
      if (*c.pass_reply) conn.Reply(c.pass_reply);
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
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpLogin, testing::ValuesIn(kLoginCases),
                         ftptest::CaseName());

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
  EXPECT_EQ(dll::FTP_CloseConnect(h), -36) << "a closed session is gone";
}

TEST_F(FtpConnect, AHostThatDoesNotResolveGivesMinus27) {
  EXPECT_EQ(dll::FTP_ConnectToServer(qmtest::kUnresolvableHost, "qm", "secret"), -27);
  EXPECT_EQ(dll::FTP_ConnectToServer(nullptr, "qm", "secret"), -27);
}

TEST_F(FtpConnect, AHostWithoutAServerGivesMinus21) {
  // Nothing listens on port 21 of this address.
  EXPECT_EQ(dll::FTP_ConnectToServer(ftptest::FreeAddress(5).c_str(), "qm", "secret"), -21);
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
  EXPECT_EQ(dll::FTP_ConnectToServer(host.c_str(), "qm\r\nDELE x", "secret"), -500);
  EXPECT_EQ(dll::FTP_ConnectToServer(host.c_str(), "qm", "pw\nSITE x"), -500);
  EXPECT_EQ(dll::FTP_ConnectToServer(host.c_str(), "qm", "pw\r"), -500);
  EXPECT_EQ(dll::FTP_ConnectToServer(host.c_str(), long_user.c_str(), "secret"), -500);
  EXPECT_EQ(dll::FTP_ConnectToServer(host.c_str(), nullptr, "secret"), -500);
  EXPECT_EQ(dll::FTP_ConnectToServer(host.c_str(), "qm", nullptr), -500);
  qm::SleepMs(100);
  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
