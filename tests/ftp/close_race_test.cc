// Closes of one session from several threads at once, beside status
// queries: one close does the work, the others find the session gone, and
// no socket or file of the host's is closed on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ftp_env.h"
#include "platform/clock.h"
#include "scripted_server.h"
#include "support/api.h"
#include "support/testenv.h"

namespace {

using ftptest::Conn;
namespace net = qm::net;

constexpr int kRounds = 20;
constexpr int kClosers = 3;
constexpr int kQueriers = 2;

TEST(FtpCloseRace, OneCloseClosesAndNoHostSocketIsTouched) {
  QM_FTP_NEEDS_SANDBOX();
  std::vector<ftptest::ScriptedServer::Script> scripts(kRounds, [](Conn& c) {
    if (!c.Login()) return;
    if (c.ReadLine(10000) == "QUIT") c.Reply("221 Goodbye.");
  });
  ftptest::ScriptedServer server(ftptest::FreeAddress(0), scripts);
  ASSERT_TRUE(server.Listening());

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int session = dll::FTP_ConnectToServerEx(server.address().c_str(), 21, "qm", "secret", 1);
    ASSERT_GT(session, 0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> closed{false};
    std::atomic<int> ones{0}, gone{0}, others{0}, bad_queries{0};
    std::vector<net::Handle> host_sockets;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClosers; ++i) {
      threads.emplace_back([&] {
        ++ready;
        while (!go) std::this_thread::yield();
        int rc = dll::FTP_CloseConnect(session);
        (rc == 1 ? ones : rc == -36 ? gone : others)++;
        closed = true;
      });
    }
    for (int i = 0; i < kQueriers; ++i) {
      threads.emplace_back([&] {
        ++ready;
        while (!go) std::this_thread::yield();
        for (int k = 0; k < 200 && !closed; ++k) {
          int percent = 0, state = 0, elapsed = 0;
          int rc = dll::FTP_QueryStatus(session, &percent, &state, &elapsed);
          if (rc != 1 && rc != -36) ++bad_queries;
          if (rc == 1 && state != 113) ++bad_queries;
        }
      });
    }
    // The host opens sockets while the closes run: the numbers that a
    // close gives back are handed out again at once.
    threads.emplace_back([&] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 20; ++k) {
        net::Handle h = net::OpenTcp();
        if (h != net::kInvalidHandle) host_sockets.push_back(h);
        if (closed && k > 4) break;
      }
    });
    while (ready < static_cast<int>(threads.size())) std::this_thread::yield();
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ones, 1);
    EXPECT_EQ(gone, kClosers - 1);
    EXPECT_EQ(others, 0);
    EXPECT_EQ(bad_queries, 0);
    EXPECT_EQ(dll::FTP_CloseConnect(session), -36);
    for (net::Handle h : host_sockets) {
      // An option can be set on an open socket only.
      EXPECT_TRUE(net::SetReuseAddress(h, true)) << "a host socket was closed";
      net::Close(h);
    }
  }
  EXPECT_TRUE(server.Finish());
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
}

}  // namespace
