// Passive data connections against the scripted server: EPSV first, PASV
// after a refusal or an answer without a port, the address inside a 227
// never used; resumed transfers; UTF-8 names; the server's own words.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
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

constexpr int kPassive = 1;
constexpr int kUtf8 = 2;

class FtpPassive : public ftptest::Scripted {
 protected:
  void SetUp() override {
    ftptest::Scripted::SetUp();
    dir_ = qmtest::TempDir();
  }
  std::string LocalPath(const std::string& name) { return dir_ + "/" + name; }
  std::string dir_;
};

// The listing's data on a passive connection: the client connects, then
// says LIST; the server answers and sends.
void ServeListing(Conn& c, const std::string& listing) {
  net::Handle data = c.AcceptPassive();
  if (data == net::kInvalidHandle || !c.Expect("LIST ")) return;
  c.Reply("150 Here comes the listing.");
  ftptest::SendAll(data, listing);
  net::Close(data);
  c.Reply("226 Directory send OK.");
}

TEST_F(FtpPassive, EpsvNamesThePortOfTheListing) {
  ASSERT_NO_FATAL_FAILURE(Serve(
      [](Conn& c) {
        if (!c.Expect("EPSV")) return;
        int port = c.ListenPassive();
        c.Reply("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
        ServeListing(c, "-rw-r--r-- 1 ftp ftp 5 Jan 1 00:00 a\r\n");
      },
      kPassive));
  char listing[4097] = {};
  EXPECT_EQ(dll::FTP_GetList(session_, listing), 38);
  EXPECT_STREQ(listing, "-rw-r--r-- 1 ftp ftp 5 Jan 1 00:00 a\r\n");
  CloseAndCheck({"EPSV", "LIST "});
}

// EPSV refused, or answered without a port the client can use: PASV, and
// its 227 in the forms servers write.
struct FallbackCase {
  const char* what;
  const char* epsv_reply;  // "" for a 229 with the port
  const char* pasv_form;   // %s for the six numbers
};

class FtpPassiveFallback : public FtpPassive, public testing::WithParamInterface<FallbackCase> {};

TEST_P(FtpPassiveFallback, FallsBackToPasv) {
  const FallbackCase& f = GetParam();
  ASSERT_NO_FATAL_FAILURE(Serve(
      [&](Conn& c) {
        if (!c.Expect("EPSV")) return;
        c.Reply(f.epsv_reply);
        if (!c.Expect("PASV")) return;
        int port = c.ListenPassive();
        std::string reply = f.pasv_form;
        reply.replace(reply.find("%s"), 2, Conn::PasvNumbers(server_->address(), port));
        c.Reply(reply);
        ServeListing(c, "x\r\n");
      },
      kPassive));
  char listing[4097] = {};
  EXPECT_EQ(dll::FTP_GetList(session_, listing), 3);
  EXPECT_STREQ(listing, "x\r\n");
  CloseAndCheck({"EPSV", "PASV", "LIST "});
}

const FallbackCase kFallbackCases[] = {
    {"Refused", "500 EPSV not understood.", "227 Entering Passive Mode (%s)."},
    {"NotImplemented", "502 Command not implemented.", "227 Entering Passive Mode (%s)"},
    {"NoPort", "229 Entering Extended Passive Mode (|||0|)", "227 =%s"},
    {"BadDelimiters", "229 Entering Extended Passive Mode (|!|123|)", "227 Passive %s"},
    {"PortTooLarge", "229 Entering Extended Passive Mode (|||70000|)", "227 (%s)"},
    {"DigitsBeforeTheNumbers", "500 No.", "227 Entering Passive Mode, 1 of 2 (%s)"},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpPassiveFallback, testing::ValuesIn(kFallbackCases),
                         ftptest::CaseName());

// A 227 that names another host: the data connection goes to the server's
// own address (the one of the control connection), never to the one named.
TEST_F(FtpPassive, A227WithAForeignAddressIsReplacedByTheServers) {
  const std::string foreign = ftptest::FreeAddress(1);
  net::Handle decoy = net::kInvalidHandle;
  ASSERT_NO_FATAL_FAILURE(Serve(
      [&](Conn& c) {
        if (!c.Expect("EPSV")) return;
        c.Reply("500 No.");
        if (!c.Expect("PASV")) return;
        int port = c.ListenPassive();
        // Something listens at the named address too: it must stay alone.
        net::Ipv4 addr;
        unsigned a[4] = {};
        std::sscanf(foreign.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]);
        for (int i = 0; i < 4; ++i) addr.a[i] = static_cast<std::uint8_t>(a[i]);
        decoy = net::OpenTcp();
        if (!net::Bind(decoy, addr, static_cast<std::uint16_t>(port)) || !net::Listen(decoy, 1)) {
          c.Fail("cannot listen at the foreign address");
        }
        c.Reply("227 Entering Passive Mode (" + Conn::PasvNumbers(foreign, port) + ")");
        ServeListing(c, "y\r\n");
      },
      kPassive));
  char listing[4097] = {};
  EXPECT_EQ(dll::FTP_GetList(session_, listing), 3);
  ASSERT_NE(decoy, net::kInvalidHandle);
  EXPECT_EQ(net::WaitReadable(decoy, 0), 0) << "a connection went to the named address";
  net::Close(decoy);
  CloseAndCheck({"EPSV", "PASV", "LIST "});
}

// A 227 whose numbers are no address and port is refused: nothing is
// connected and no LIST goes out.
TEST_F(FtpPassive, A227WithoutAValidPortFails) {
  ASSERT_NO_FATAL_FAILURE(Serve(
      [](Conn& c) {
        if (!c.Expect("EPSV")) return;
        c.Reply("500 No.");
        if (!c.Expect("PASV")) return;
        c.Reply("227 Entering Passive Mode (127,0,1,10,256,1)");
        if (!c.Expect("EPSV")) return;
        c.Reply("500 No.");
        if (!c.Expect("PASV")) return;
        c.Reply("227 Entering Passive Mode (127,0,1,10)");
        if (!c.Expect("EPSV")) return;
        c.Reply("500 No.");
        if (!c.Expect("PASV")) return;
        c.Reply("502 PASV not allowed.");
      },
      kPassive));
  char listing[4097] = "untouched";
  EXPECT_EQ(dll::FTP_GetList(session_, listing), -227);
  EXPECT_EQ(dll::FTP_GetList(session_, listing), -227);
  EXPECT_EQ(dll::FTP_GetList(session_, listing), -502);
  EXPECT_STREQ(listing, "untouched");
  CloseAndCheck({"EPSV", "PASV", "EPSV", "PASV", "EPSV", "PASV"});
}

// A passive download whose RETR is refused leaves an existing local file
// as it was, although the data connection was already made.
TEST_F(FtpPassive, ARefusedDownloadLeavesTheLocalFileAlone) {
  std::string local = LocalPath("keep");
  qmtest::WriteFile(local, "precious");
  ASSERT_NO_FATAL_FAILURE(Serve(
      [](Conn& c) {
        if (!c.Expect("SIZE f")) return;
        c.Reply("213 10");
        if (!c.Expect("TYPE I")) return;
        c.Reply("200 Binary.");
        if (!c.Expect("EPSV")) return;
        int port = c.ListenPassive();
        c.Reply("229 Extended (|||" + std::to_string(port) + "|)");
        net::Handle data = c.AcceptPassive();
        if (!c.Expect("RETR f")) return;
        c.Reply("550 Permission denied.");
        if (data != net::kInvalidHandle) net::Close(data);
      },
      kPassive));
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", local.c_str()), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, -550);
  EXPECT_EQ(qmtest::ReadFile(local), "precious");
  CloseAndCheck({"SIZE f", "TYPE I", "EPSV", "RETR f"});
}

// A resumed download asks for the rest with REST and appends it.
TEST_F(FtpPassive, AResumedDownloadAppendsTheRest) {
  std::string local = LocalPath("part");
  qmtest::WriteFile(local, "abc");
  ASSERT_NO_FATAL_FAILURE(Serve(
      [](Conn& c) {
        if (!c.Expect("SIZE f")) return;
        c.Reply("213 8");
        if (!c.Expect("TYPE I")) return;
        c.Reply("200 Binary.");
        if (!c.Expect("EPSV")) return;
        int port = c.ListenPassive();
        c.Reply("229 Extended (|||" + std::to_string(port) + "|)");
        net::Handle data = c.AcceptPassive();
        if (!c.Expect("REST 3")) return;
        c.Reply("350 Restarting at 3.");
        if (!c.Expect("RETR f")) return;
        c.Reply("150 Opening.");
        ftptest::SendAll(data, "defgh");
        net::Close(data);
        c.Reply("226 Done.");
      },
      kPassive));
  ASSERT_EQ(dll::FTP_ResumeDownLoad(session_, 0, "f", local.c_str()), 1);
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, 118);
  EXPECT_EQ(end.percent, 100);
  EXPECT_EQ(qmtest::ReadFile(local), "abcdefgh");
  CloseAndCheck({"SIZE f", "TYPE I", "EPSV", "REST 3", "RETR f"});
}

// A resumed upload asks the server's size and appends the rest with APPE.
TEST_F(FtpPassive, AResumedUploadAppendsFromTheServersSize) {
  std::string local = LocalPath("up");
  qmtest::WriteFile(local, "0123456789");
  std::string received;
  ASSERT_NO_FATAL_FAILURE(Serve(
      [&](Conn& c) {
        if (!c.Expect("TYPE I")) return;
        c.Reply("200 Binary.");
        if (!c.Expect("SIZE r")) return;
        c.Reply("213 4");
        if (!c.Expect("TYPE I")) return;
        c.Reply("200 Binary.");
        if (!c.Expect("EPSV")) return;
        int port = c.ListenPassive();
        c.Reply("229 Extended (|||" + std::to_string(port) + "|)");
        net::Handle data = c.AcceptPassive();
        if (!c.Expect("APPE r")) return;
        c.Reply("150 Ok to send data.");
        received = ftptest::ReceiveAll(data);
        net::Close(data);
        c.Reply("226 Transfer complete.");
      },
      kPassive));
  ASSERT_EQ(dll::FTP_ResumeUpLoad(session_, local.c_str(), "r"), 1);
  Status end = ftptest::WaitForEnd(session_);
  EXPECT_EQ(end.state, 118);
  EXPECT_EQ(end.percent, 100);
  CloseAndCheck({"TYPE I", "SIZE r", "TYPE I", "EPSV", "APPE r"});
  EXPECT_EQ(received, "456789");
}

// A resume refused by the server is the transfer's state.
TEST_F(FtpPassive, ARefusedRestIsTheState) {
  std::string local = LocalPath("part2");
  qmtest::WriteFile(local, "abc");
  ASSERT_NO_FATAL_FAILURE(Serve(
      [](Conn& c) {
        if (!c.Expect("SIZE f")) return;
        c.Reply("213 8");
        if (!c.Expect("TYPE I")) return;
        c.Reply("200 Binary.");
        if (!c.Expect("EPSV")) return;
        int port = c.ListenPassive();
        c.Reply("229 Extended (|||" + std::to_string(port) + "|)");
        net::Handle data = c.AcceptPassive();
        if (!c.Expect("REST 3")) return;
        c.Reply("502 REST not implemented.");
        if (data != net::kInvalidHandle) net::Close(data);
      },
      kPassive));
  ASSERT_EQ(dll::FTP_ResumeDownLoad(session_, 0, "f", local.c_str()), 1);
  EXPECT_EQ(ftptest::WaitForEnd(session_).state, -502);
  EXPECT_EQ(qmtest::ReadFile(local), "abc") << "what a resume has stays";
  CloseAndCheck({"SIZE f", "TYPE I", "EPSV", "REST 3"});
}

// The control connection closes in the middle of a download whose data
// connection stays open and silent: the transfer ends at once.
TEST_F(FtpPassive, AClosedControlConnectionEndsTheTransferAtOnce) {
  net::Handle data = net::kInvalidHandle;
  std::atomic<bool> go{false};
  ASSERT_NO_FATAL_FAILURE(Serve(
      [&](Conn& c) {
        if (!c.Expect("SIZE f")) return;
        c.Reply("213 100000");
        if (!c.Expect("TYPE I")) return;
        c.Reply("200 Binary.");
        if (!c.Expect("EPSV")) return;
        int port = c.ListenPassive();
        c.Reply("229 Extended (|||" + std::to_string(port) + "|)");
        data = c.AcceptPassive();
        if (!c.Expect("RETR f")) return;
        c.Reply("150 Opening.");
        ftptest::SendAll(data, std::string(1000, 'z'));
        c.Mark("sent");
        std::int64_t deadline = qmtest::NowMs() + 10000;
        while (!go && qmtest::NowMs() < deadline) qm::SleepMs(1);
        c.Close();
      },
      kPassive));
  ASSERT_EQ(dll::FTP_DownLoad(session_, 0, "f", LocalPath("f").c_str()), 1);
  ASSERT_TRUE(server_->WaitMark("sent"));
  std::int64_t start = qmtest::NowMs();
  go = true;
  Status end = ftptest::WaitForEnd(session_, 10000);
  EXPECT_LT(qmtest::NowMs() - start, 1000);
  EXPECT_EQ(end.state, -37);
  if (data != net::kInvalidHandle) net::Close(data);
  CloseAndCheck({"SIZE f", "TYPE I", "EPSV", "RETR f"}, false);
}

// A start that waits for the server's SIZE holds nothing that a query or
// a second start needs: the query answers at once (idle), the second start
// is refused as busy.
TEST_F(FtpPassive, AStartWaitingForSizeLetsAQueryAnswer) {
  std::atomic<bool> queried{false};
  ASSERT_NO_FATAL_FAILURE(Serve(
      [&](Conn& c) {
        if (!c.Expect("SIZE f")) return;
        c.Mark("asked");
        std::int64_t deadline = qmtest::NowMs() + 10000;
        while (!queried && qmtest::NowMs() < deadline) qm::SleepMs(1);
        c.Reply("550 No such file.");
        if (!c.Expect("TYPE I")) return;
        c.Reply("200 Binary.");
        if (!c.Expect("SIZE f")) return;
        c.Reply("550 No such file.");
      },
      kPassive));
  int started = 0;
  std::thread starter(
      [&] { started = dll::FTP_DownLoad(session_, 0, "f", LocalPath("f").c_str()); });
  ASSERT_TRUE(server_->WaitMark("asked"));
  std::int64_t t0 = qmtest::NowMs();
  Status s = ftptest::Query(session_);
  int second = dll::FTP_UpLoad(session_, LocalPath("f").c_str(), "g");
  std::int64_t took = qmtest::NowMs() - t0;
  queried = true;
  starter.join();
  EXPECT_LT(took, 1000);
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.state, 113);
  EXPECT_EQ(second, 120);
  EXPECT_EQ(started, -550);
  CloseAndCheck({"SIZE f", "TYPE I", "SIZE f"});
}

// The same for a resumed upload, whose start asks the server for the size
// of its file: a query meanwhile answers at once, a download is refused as
// busy, and the size that comes last still decides the start.
TEST_F(FtpPassive, AnUploadWaitingForSizeLetsAQueryAnswer) {
  std::string local = LocalPath("up");
  qmtest::WriteFile(local, "0123456789");
  std::atomic<bool> queried{false};
  ASSERT_NO_FATAL_FAILURE(Serve(
      [&](Conn& c) {
        if (!c.Expect("TYPE I")) return;
        c.Reply("200 Binary.");
        if (!c.Expect("SIZE r")) return;
        c.Mark("asked");
        std::int64_t deadline = qmtest::NowMs() + 10000;
        while (!queried && qmtest::NowMs() < deadline) qm::SleepMs(1);
        // Longer than the local file: not a part of it.
        c.Reply("213 20");
      },
      kPassive));
  int started = 0;
  std::thread starter([&] { started = dll::FTP_ResumeUpLoad(session_, local.c_str(), "r"); });
  ASSERT_TRUE(server_->WaitMark("asked"));
  std::int64_t t0 = qmtest::NowMs();
  Status s = ftptest::Query(session_);
  int second = dll::FTP_DownLoad(session_, 0, "f", LocalPath("f").c_str());
  std::int64_t took = qmtest::NowMs() - t0;
  queried = true;
  starter.join();
  EXPECT_LT(took, 1000);
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.state, 113);
  EXPECT_EQ(second, 120);
  EXPECT_EQ(started, -3);
  CloseAndCheck({"TYPE I", "SIZE r"});
}

// The server's words beside the code: every line of the last reply, cut
// to the host's buffer.
TEST_F(FtpPassive, TheLastReplyIsTheServersOwnWords) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.Expect("RMD sub")) return;
    c.Reply("550-Directory not empty.\r\n550 Remove its files first.");
  }));
  EXPECT_EQ(dll::FTP_DelFileFolder(session_, "sub"), -550);
  const std::string whole = "550-Directory not empty.\r\n550 Remove its files first.\r\n";
  char reply[128];
  EXPECT_EQ(dll::FTP_GetLastReply(session_, reply, sizeof reply), static_cast<int>(whole.size()));
  EXPECT_EQ(std::string(reply), whole);
  // Cut to the buffer: size - 1 bytes and the terminator, no more.
  char small[8];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(dll::FTP_GetLastReply(session_, small, 6), static_cast<int>(whole.size()));
  EXPECT_EQ(std::string(small), "550-D");
  EXPECT_EQ(small[6], '#');
  EXPECT_EQ(dll::FTP_GetLastReply(session_, nullptr, 0), static_cast<int>(whole.size()));
  EXPECT_EQ(dll::FTP_GetLastReply(session_ + 1, reply, sizeof reply), -36);
  CloseAndCheck({"RMD sub"});
}

// The words of a refused login are the thread's, under session 0.
TEST_F(FtpPassive, ARefusedLoginLeavesItsWordsUnderSessionZero) {
  server_ = std::make_unique<ftptest::ScriptedServer>(ftptest::FreeAddress(0), [](Conn& c) {
    c.Reply("220 ready");
    if (!c.Expect("USER qm")) return;
    c.Reply("331 Password required.");
    if (!c.Expect("PASS bad")) return;
    c.Reply("530 Login incorrect.");
    c.WaitClosed(5000);
  });
  ASSERT_TRUE(server_->Listening());
  EXPECT_EQ(dll::FTP_ConnectToServerEx(server_->address().c_str(), 21, "qm", "bad", kPassive),
            -530);
  char reply[64] = {};
  EXPECT_EQ(dll::FTP_GetLastReply(0, reply, sizeof reply), 22);
  EXPECT_STREQ(reply, "530 Login incorrect.\r\n");
  EXPECT_TRUE(server_->Finish());
}

// UTF-8 names: offered in FEAT, switched on, and the host's GB2312 name
// goes out in UTF-8; a server that does not offer it gets the name as it
// is, and no OPTS.
struct NamesCase {
  const char* what;
  const char* feat_reply;
  bool offered;
  const char* opts_reply;
};

class FtpNames : public FtpPassive, public testing::WithParamInterface<NamesCase> {};

TEST_P(FtpNames, GoInUtf8OnlyWhenTheServerOffersIt) {
  const NamesCase& n = GetParam();
  const std::string gb = "\xCE\xC4\xBC\xFE";            // 文件 in GB2312
  const std::string utf8 = "\xE6\x96\x87\xE4\xBB\xB6";  // and in UTF-8
  server_ = std::make_unique<ftptest::ScriptedServer>(ftptest::FreeAddress(0), [&](Conn& c) {
    if (!c.Login() || !c.Expect("FEAT")) return;
    c.Send(n.feat_reply);
    if (n.offered) {
      if (!c.Expect("OPTS UTF8 ON")) return;
      c.Reply(n.opts_reply);
    }
    if (!c.Expect("MKD " + (n.offered ? utf8 : gb))) return;
    c.Reply("257 \"/" + (n.offered ? utf8 : gb) + "\" created.");
    if (!c.Expect("PWD ")) return;
    c.Reply("257 \"/" + (n.offered ? utf8 : gb) + "\" is the current directory");
    if (!c.Expect("PWD ")) return;
    c.Reply("257 \"/" + (n.offered ? utf8 : gb) + "\" is the current directory");
    if (c.Expect("QUIT")) c.Reply("221 Goodbye.");
  });
  ASSERT_TRUE(server_->Listening());
  session_ =
      dll::FTP_ConnectToServerEx(server_->address().c_str(), 21, "qm", "secret", kPassive | kUtf8);
  ASSERT_GT(session_, 0);
  EXPECT_EQ(dll::FTP_CreateFileFolder(session_, gb.c_str()), 1);
  char dir[994] = {};
  EXPECT_EQ(dll::FTP_GetCurrentDir(session_, dir), 1);
  EXPECT_EQ(std::string(dir), "/" + gb);
  std::vector<std::string> expected = {"USER qm", "PASS secret", "FEAT"};
  if (n.offered) expected.push_back("OPTS UTF8 ON");
  for (const char* l : {"MKD ", "PWD ", "PWD "}) expected.push_back(l);
  expected[expected.size() - 3] += n.offered ? utf8 : gb;
  expected.push_back("QUIT");
  ASSERT_EQ(dll::FTP_CloseConnect(session_), 1);
  session_ = 0;
  EXPECT_TRUE(server_->Finish());
  for (const std::string& e : server_->Errors()) ADD_FAILURE() << "server: " << e;
  EXPECT_EQ(server_->Lines(), expected);
}

const NamesCase kNamesCases[] = {
    {"Offered", "211-Features:\r\n EPSV\r\n UTF8\r\n SIZE\r\n211 End\r\n", true,
     "200 Always in UTF8 mode."},
    // Offered, and always on: the option is unknown to the server.
    {"OfferedOptsRefused", "211-Features supported:\r\n utf8\r\n211 End FEAT.\r\n", true,
     "501 Unsupported command \"UTF8\"."},
    {"NotOffered", "211-Features:\r\n EPSV\r\n MDTM\r\n211 End\r\n", false, ""},
    {"FeatRefused", "500 FEAT not understood.\r\n", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpNames, testing::ValuesIn(kNamesCases), ftptest::CaseName());

}  // namespace
