// A test with one scripted server and one session logged in to it.
#ifndef QM_TESTS_FTP_SCRIPTED_FIXTURE_H_
#define QM_TESTS_FTP_SCRIPTED_FIXTURE_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ftp_env.h"
#include "scripted_server.h"
#include "support/api.h"

namespace ftptest {

class Scripted : public testing::Test {
 protected:
  using Body = std::function<void(Conn&)>;

  void SetUp() override { QM_FTP_NEEDS_SANDBOX(); }

  void TearDown() override {
    if (session_ > 0) dll::FTP_CloseConnect(session_);
  }

  // Starts a server that logs the client in, plays `body` and then
  // expects QUIT (unless the body closed the connection); connects a
  // session to it (with FTP_ConnectToServerEx and `mode` when that is 0 or
  // more).
  void Serve(Body body, int mode = -1) {
    server_ = std::make_unique<ScriptedServer>(FreeAddress(0), [body](Conn& c) {
      if (!c.Login()) return;
      body(c);
      if (c.Closed()) return;
      if (c.Expect("QUIT")) c.Reply("221 Goodbye.");
    });
    ASSERT_TRUE(server_->Listening());
    session_ =
        mode < 0 ? dll::FTP_ConnectToServer(server_->address().c_str(), "qm", "secret")
                 : dll::FTP_ConnectToServerEx(server_->address().c_str(), 21, "qm", "secret", mode);
    ASSERT_GT(session_, 0);
  }

  // Closes the session; the server must have seen exactly `lines` between
  // the login and QUIT ("PORT" for any PORT line), and no error. A server
  // that closed the connection sees no QUIT.
  void CloseAndCheck(const std::vector<std::string>& lines, bool quits = true) {
    ASSERT_EQ(dll::FTP_CloseConnect(session_), 1);
    session_ = 0;
    EXPECT_TRUE(server_->Finish());
    for (const std::string& e : server_->Errors()) ADD_FAILURE() << "server: " << e;
    std::vector<std::string> all = server_->Lines();
    std::vector<std::string> expected = {"USER qm", "PASS secret"};
    expected.insert(expected.end(), lines.begin(), lines.end());
    if (quits) expected.push_back("QUIT");
    // "PORT" stands for a PORT line with any address and port.
    for (size_t i = 0; i < all.size() && i < expected.size(); ++i) {
      if (expected[i] == "PORT" && all[i].rfind("PORT ", 0) == 0) all[i] = "PORT";
    }
    EXPECT_EQ(all, expected);
  }

  std::unique_ptr<ScriptedServer> server_;
  int session_ = 0;
};

}  // namespace ftptest

#endif  // QM_TESTS_FTP_SCRIPTED_FIXTURE_H_
