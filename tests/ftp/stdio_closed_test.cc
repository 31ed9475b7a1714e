// An FTP session opened by a host that runs with standard input, output
// and error closed (as services and daemons do): its control connection,
// the data listener of a listing and the listing's data connection are
// real sockets, and the session works and closes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "scripted_fixture.h"

namespace {

using ftptest::Conn;
namespace net = qm::net;

#if defined(_WIN32)
int Dup(int fd) { return _dup(fd); }
int Dup2(int from, int to) { return _dup2(from, to); }
int CloseFd(int fd) { return _close(fd); }
// A Windows SOCKET is never 0; the C runtime's descriptors are not sockets.
constexpr int kLowestHandle = 1;
#else
int Dup(int fd) { return dup(fd); }
int Dup2(int from, int to) { return dup2(from, to); }
int CloseFd(int fd) { return close(fd); }
// Descriptors 0 to 2 are the ones a closed standard stream frees.
constexpr int kLowestHandle = 3;
#endif

// Closes fds 0, 1 and 2 until Restore, which puts them back. Nothing may
// print meanwhile: results are checked once the streams are back.
class StdioClosed {
 public:
  StdioClosed() {
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = Dup(fd);
    for (int fd = 0; fd < 3; ++fd) CloseFd(fd);
  }
  ~StdioClosed() { Restore(); }
  void Restore() {
    for (int fd = 0; fd < 3; ++fd) {
      if (saved_[fd] < 0) continue;
      Dup2(saved_[fd], fd);
      CloseFd(saved_[fd]);
      saved_[fd] = -1;
    }
  }
  StdioClosed(const StdioClosed&) = delete;
  StdioClosed& operator=(const StdioClosed&) = delete;

 private:
  int saved_[3] = {-1, -1, -1};
};

TEST(FtpStdioClosed, ASessionOpensListsAndCloses) {
  QM_FTP_NEEDS_SANDBOX();
  auto server = std::make_unique<ftptest::ScriptedServer>(ftptest::FreeAddress(0), [](Conn& c) {
    if (!c.Login()) return;
    if (!c.ExpectPort() || !c.Expect("LIST ")) return;
    net::Handle data = c.ConnectData();
    if (data == net::kInvalidHandle) return;
    ftptest::SendAll(data, "a.txt\r\n");
    net::Close(data);
    c.Reply("226 Listing sent.");
    if (c.Expect("QUIT")) c.Reply("221 Goodbye.");
  });
  ASSERT_TRUE(server->Listening());

  int session = 0;
  int listed = 0;
  std::string listing(4097, '\0');
  {
    StdioClosed closed;
    session = dll::FTP_ConnectToServer(server->address().c_str(), "qm", "secret");
    if (session > 0) listed = dll::FTP_GetList(session, &listing[0]);
    closed.Restore();
  }

  EXPECT_GE(session, kLowestHandle);
  EXPECT_EQ(listed, 7);
  EXPECT_EQ(listing.substr(0, listing.find('\0')), "a.txt\r\n");
  if (session > 0) {
    EXPECT_EQ(dll::FTP_CloseConnect(session), 1);
  }
  EXPECT_TRUE(server->Finish());
  for (const std::string& e : server->Errors()) ADD_FAILURE() << "server: " << e;
  std::vector<std::string> lines = server->Lines();
  if (lines.size() > 2 && lines[2].rfind("PORT ", 0) == 0) lines[2] = "PORT";
  EXPECT_EQ(lines, (std::vector<std::string>{"USER qm", "PASS secret", "PORT", "LIST ", "QUIT"}));
}

}  // namespace
