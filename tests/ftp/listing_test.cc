// Listings against the scripted server: the PORT line, the data ports, the
// replies around the listing, and who may deliver the data.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "scripted_fixture.h"
#include "support/testenv.h"

namespace {

using ftptest::Conn;
namespace net = qm::net;

class FtpListing : public ftptest::Scripted {
 protected:
  // Runs the listing: its result, and the text it wrote ("(untouched)"
  // when it wrote nothing).
  std::pair<int, std::string> List() {
    std::string buf(4097 + 8, '\x5A');
    int n = dll::FTP_GetList(session_, &buf[0]);
    EXPECT_EQ(buf.substr(4097), std::string(8, '\x5A')) << "wrote past 4097 bytes";
    if (buf[0] == '\x5A') return {n, "(untouched)"};
    return {n, buf.substr(0, buf.find('\0'))};
  }
};

enum class Completion {
  kAlone,             // 226 only: the listing needs no second read
  kAfterPreliminary,  // 150, then 226 a little later
  kInOnePiece,        // 150 and 226 in one send
};

// PORT and LIST; the server connects and sends the text before it replies,
// so that the replies' timing alone decides.
void ServeListing(Conn& c, const std::string& text, Completion completion = Completion::kAlone) {
  if (!c.ExpectPort() || !c.Expect("LIST ")) return;
  net::Handle data = c.ConnectData();
  if (data == net::kInvalidHandle) return;
  ftptest::SendAll(data, text);
  net::Close(data);
  switch (completion) {
    case Completion::kAlone:
      c.Reply("226 Listing sent.");
      break;
    case Completion::kAfterPreliminary:
      // Within the second read's wait: the reply read ends 10 ms after
      // the last piece.
      c.Reply("150 Here comes the listing.");
      qm::SleepMs(10);
      c.Reply("226 Listing sent.");
      break;
    case Completion::kInOnePiece:
      c.Send("150 Here comes the listing.\r\n226 Listing sent.\r\n");
      break;
  }
}

TEST_F(FtpListing, AnnouncesItsAddressAndTakesPortsInTurn) {
  std::vector<std::pair<std::string, int>> ports;
  ASSERT_NO_FATAL_FAILURE(Serve([&ports](Conn& c) {
    for (int i = 0; i < 2; ++i) {
      ServeListing(c, "-rw-r--r-- 1 0 0 5 Jan 1 00:00 a.txt\r\n");
      ports.emplace_back(c.port_address, c.port);
    }
  }));
  auto first = List();
  auto second = List();
  EXPECT_EQ(first.first, 38);
  EXPECT_EQ(first.second, "-rw-r--r-- 1 0 0 5 Jan 1 00:00 a.txt\r\n");
  EXPECT_EQ(second, first);
  CloseAndCheck({"PORT", "LIST ", "PORT", "LIST "});
}

TEST_F(FtpListing, TheFirstListingOfTheProcessUsesPort5000AndTheNextOne5001) {
  std::vector<std::string> port_lines;
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    for (int i = 0; i < 2; ++i) ServeListing(c, "x\r\n");
  }));
  EXPECT_EQ(List().first, 3);
  EXPECT_EQ(List().first, 3);
  ASSERT_EQ(dll::FTP_CloseConnect(session_), 1);
  session_ = 0;
  ASSERT_TRUE(server_->Finish());
  std::vector<std::string> lines = server_->Lines();
  ASSERT_EQ(lines.size(), 7u);
  std::string host = ftptest::LocalAddress();
  for (char& ch : host) {
    if (ch == '.') ch = ',';
  }
  // Each test runs in a process of its own: the counter starts at 5000.
  EXPECT_EQ(lines[2], "PORT " + host + ",19,136");
  EXPECT_EQ(lines[4], "PORT " + host + ",19,137");
}

// A port that cannot be bound fails the listing with -25 and is used up:
// the next listing takes the next port, and no other is tried meanwhile.
TEST_F(FtpListing, APortInUseFailsTheListingAndIsSkippedNextTime) {
  net::Ipv4 local;
  unsigned a[4];
  ASSERT_EQ(std::sscanf(ftptest::LocalAddress().c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]),
            4);
  for (int i = 0; i < 4; ++i) local.a[i] = static_cast<std::uint8_t>(a[i]);
  net::Handle squatter = net::OpenTcp();
  ASSERT_TRUE(net::Bind(squatter, local, 5000));
  ASSERT_TRUE(net::Listen(squatter, 1));
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) { ServeListing(c, "x\r\n"); }));
  auto failed = List();
  EXPECT_EQ(failed.first, QM_FTP_ERR_BIND_FAILED);
  EXPECT_EQ(failed.second, "(untouched)");
  EXPECT_EQ(List().first, 3);
  net::Close(squatter);
  ASSERT_EQ(dll::FTP_CloseConnect(session_), 1);
  session_ = 0;
  ASSERT_TRUE(server_->Finish());
  std::vector<std::string> lines = server_->Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[2].find(",19,137"), std::string::npos) << lines[2] << ": port 5001";
  EXPECT_EQ(lines[3], "LIST ");
}

TEST_F(FtpListing, AnEmptyFolderGivesZeroAndAnEmptyText) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) { ServeListing(c, ""); }));
  auto listing = List();
  EXPECT_EQ(listing.first, 0);
  EXPECT_EQ(listing.second, "");
  CloseAndCheck({"PORT", "LIST "});
}

// A listing in pieces arrives whole; the host gets its first 4096 bytes.
TEST_F(FtpListing, DeliversTheFirst4096BytesOfAListingInPieces) {
  std::string big;
  for (int i = 0; big.size() < 6000; ++i)
    big += "-rw-r--r-- 1 0 0 5 Jan 1 00:00 f" + std::to_string(i) + "\r\n";
  ASSERT_NO_FATAL_FAILURE(Serve([&big](Conn& c) {
    if (!c.ExpectPort() || !c.Expect("LIST ")) return;
    c.Reply("150 Here comes the listing.");
    net::Handle data = c.ConnectData();
    for (size_t at = 0; at < big.size(); at += 1000) {
      ftptest::SendAll(data, big.substr(at, 1000));
      qm::SleepMs(50);
    }
    net::Close(data);
    c.Reply("226 Listing sent.");
  }));
  auto listing = List();
  EXPECT_EQ(listing.first, 4096);
  EXPECT_EQ(listing.second, big.substr(0, 4096));
  CloseAndCheck({"PORT", "LIST "});
}

// 5000 entries, far more than the connections' buffers hold: the listing
// is read while the replies come, whichever comes first.
struct LargeCase {
  const char* what;
  bool data_first;  // the server sends all the data before any reply
};

class FtpLargeListing : public FtpListing, public testing::WithParamInterface<LargeCase> {};

TEST_P(FtpLargeListing, ArrivesWhole) {
  std::string big;
  for (int i = 0; i < 5000; ++i) {
    big += "-rw-r--r--    1 ftp      ftp          1234 Jan 01 00:00 entry-" + std::to_string(i) +
           ".bin\r\n";
  }
  const bool data_first = GetParam().data_first;
  bool all_sent = false;
  ASSERT_NO_FATAL_FAILURE(Serve([&](Conn& c) {
    if (!c.ExpectPort() || !c.Expect("LIST ")) return;
    if (!data_first) c.Reply("150 Here comes the directory listing.");
    net::Handle data = c.ConnectData();
    all_sent = ftptest::SendAll(data, big);
    net::Close(data);
    c.Send(data_first ? "150 Here it was.\r\n226 Directory send OK.\r\n"
                      : "226 Directory send OK.\r\n");
  }));
  auto listing = List();
  EXPECT_EQ(listing.first, 4096);
  EXPECT_EQ(listing.second, big.substr(0, 4096));
  CloseAndCheck({"PORT", "LIST "});
  EXPECT_TRUE(all_sent) << "the server could not send it all";
}

const LargeCase kLargeCases[] = {{"RepliesAround", false}, {"DataBeforeTheReplies", true}};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpLargeListing, testing::ValuesIn(kLargeCases), ftptest::CaseName());

// 150 and 226 in one piece (as servers send them for short listings): a
// finished listing.
TEST_F(FtpListing, PreliminaryAndCompletionInOnePieceAreAFinishedListing) {
  ASSERT_NO_FATAL_FAILURE(
      Serve([](Conn& c) { ServeListing(c, "a\r\n", Completion::kInOnePiece); }));
  auto listing = List();
  EXPECT_EQ(listing.first, 3);
  EXPECT_EQ(listing.second, "a\r\n");
  CloseAndCheck({"PORT", "LIST "});
}

TEST_F(FtpListing, WaitsForTheCompletionAfterThePreliminaryReply) {
  ASSERT_NO_FATAL_FAILURE(
      Serve([](Conn& c) { ServeListing(c, "a\r\n", Completion::kAfterPreliminary); }));
  auto listing = List();
  EXPECT_EQ(listing.first, 3);
  EXPECT_EQ(listing.second, "a\r\n");
  CloseAndCheck({"PORT", "LIST "});
}

// The completion comes once the server has closed its side of the data
// connection, which may be long after the 150 (a server that lingers on the
// close waits for the client's delayed acknowledgement).
TEST_F(FtpListing, WaitsForACompletionThatComesLate) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.ExpectPort() || !c.Expect("LIST ")) return;
    net::Handle data = c.ConnectData();
    ftptest::SendAll(data, "late\r\n");
    c.Reply("150 Here comes the listing.");
    qm::SleepMs(300);
    net::Close(data);
    c.Reply("226 Listing sent.");
  }));
  auto listing = List();
  EXPECT_EQ(listing.first, 6);
  EXPECT_EQ(listing.second, "late\r\n");
  CloseAndCheck({"PORT", "LIST "});
}

// RFC 959's other preliminary reply: the data connection was already open.
TEST_F(FtpListing, A125IsTakenAsA150) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.ExpectPort()) return;
    net::Handle data = c.ConnectData();
    if (!c.Expect("LIST ")) return;
    c.Reply("125 Data connection already open.");
    ftptest::SendAll(data, "b\r\n");
    net::Close(data);
    qm::SleepMs(10);
    c.Reply("226 Done.");
  }));
  auto listing = List();
  EXPECT_EQ(listing.first, 3);
  EXPECT_EQ(listing.second, "b\r\n");
  CloseAndCheck({"PORT", "LIST "});
}

struct ListFailure {
  const char* what;
  const char* port_reply;  // null: the server closes instead
  const char* list_reply;  // null: LIST is not reached, or the server closes instead
  bool list_sent;
  int result;
};

class FtpListingFailure : public FtpListing, public testing::WithParamInterface<ListFailure> {};

TEST_P(FtpListingFailure, EndsWithTheStepsCode) {
  const ListFailure& f = GetParam();
  ASSERT_NO_FATAL_FAILURE(Serve([&f](Conn& c) {
    std::string line = c.ReadLine();
    if (line.rfind("PORT ", 0) != 0) c.Fail("expected PORT, got " + line);
    if (!f.port_reply) return c.Close();
    c.Reply(f.port_reply);
    if (!f.list_sent) return;
    if (!c.Expect("LIST ")) return;
    if (!f.list_reply) return c.Close();
    c.Reply(f.list_reply);
  }));
  auto listing = List();
  EXPECT_EQ(listing.first, f.result);
  EXPECT_EQ(listing.second, "(untouched)");
  ASSERT_EQ(dll::FTP_CloseConnect(session_), 1);
  session_ = 0;
  EXPECT_TRUE(server_->Finish());
  for (const std::string& e : server_->Errors()) ADD_FAILURE() << "server: " << e;
}

// Whatever PORT brings but 200 ends the listing (no reply: 0); so does a
// refused LIST.
const ListFailure kListFailures[] = {
    {"PortRefused", "500 PORT not understood.", nullptr, false, -500},
    {"PortUnanswered", nullptr, nullptr, false, 0},
    {"ListRefused", "200 OK.", "550 No access.", true, -550},
    {"ListUnanswered", "200 OK.", nullptr, true, -37},
    {"ListNotANumber", "200 OK.", "fine", true, 0},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpListingFailure, testing::ValuesIn(kListFailures),
                         ftptest::CaseName());

// What ends a listing that has begun: the server's word, a broken data
// connection, a lost control connection.
struct BrokenCase {
  const char* what;
  bool reset;         // the data connection is reset rather than closed
  const char* reply;  // after the data; null: the control connection closes
  int result;
};

class FtpBrokenListing : public FtpListing, public testing::WithParamInterface<BrokenCase> {};

TEST_P(FtpBrokenListing, EndsWithWhatBrokeIt) {
  const BrokenCase& b = GetParam();
#if defined(_WIN32)
  // Wine's receive reports a reset connection as an orderly end.
  if (b.reset && b.result == -1) GTEST_SKIP() << "under wine a reset reads as a close";
#endif
  ASSERT_NO_FATAL_FAILURE(Serve([&b](Conn& c) {
    if (!c.ExpectPort() || !c.Expect("LIST ")) return;
    c.Reply("150 Here comes the listing.");
    net::Handle data = c.ConnectData();
    ftptest::SendAll(data, "partial\r\n");
    qm::SleepMs(50);
    if (b.reset) {
      ftptest::Reset(data);
    } else {
      net::Close(data);
    }
    if (!b.reply) return c.Close();
    c.Reply(b.reply);
  }));
  auto listing = List();
  EXPECT_EQ(listing.first, b.result);
  EXPECT_EQ(listing.second, "(untouched)");
  CloseAndCheck({"PORT", "LIST "}, b.reply != nullptr);
}

const BrokenCase kBrokenCases[] = {
    {"Aborted", false, "426 Connection closed; transfer aborted.", -426},
    {"LocalError", true, "451 Local error.", -451},
    {"Reset", true, "226 Done, it says.", -1},
    // No completion: the preliminary reply is what the listing has.
    {"ControlClosed", false, nullptr, -150},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpBrokenListing, testing::ValuesIn(kBrokenCases),
                         ftptest::CaseName());

// Nothing can halt a listing: one whose data stops with both connections
// open fails at its bound rather than holding the caller. Without its
// completion it fails as its preliminary reply.
TEST_F(FtpListing, AStalledListingFailsAtItsBound) {
  ASSERT_NO_FATAL_FAILURE(Serve([](Conn& c) {
    if (!c.ExpectPort() || !c.Expect("LIST ")) return;
    c.Reply("150 Here comes the listing.");
    net::Handle data = c.ConnectData();
    ftptest::SendAll(data, "a little\r\n");
    c.ReadLine(45000);  // and nothing more: QUIT ends the wait
    net::Close(data);
    c.Reply("221 Goodbye.");
    c.Close();
  }));
  std::int64_t start = qmtest::NowMs();
  auto listing = List();
  EXPECT_EQ(listing.first, QM_FTP_REPLY_150);
  EXPECT_LT(qmtest::NowMs() - start, 40000);
  CloseAndCheck({"PORT", "LIST ", "QUIT"}, false);
}

// Only the server may deliver the listing: a connection from elsewhere is
// closed unread and the listing waits for the server's.
TEST_F(FtpListing, RefusesADataConnectionFromAnotherAddress) {
  std::string foreign_saw = "(not run)";
  ASSERT_NO_FATAL_FAILURE(Serve([&foreign_saw](Conn& c) {
    if (!c.ExpectPort() || !c.Expect("LIST ")) return;
    // First in the listener's queue: a peer that is not the server.
    net::Handle foreign = c.ConnectData(ftptest::FreeAddress(7));
    if (foreign == net::kInvalidHandle) return;
    ftptest::SendAll(foreign, "forged listing\r\n");
    net::Handle data = c.ConnectData();
    ftptest::SendAll(data, "real listing\r\n");
    net::Close(data);
    c.Reply("226 Done.");
    // The client closes the foreign connection: its side reads the end.
    foreign_saw = ftptest::ReceiveAll(foreign, 5000);
    net::Close(foreign);
  }));
  auto listing = List();
  EXPECT_EQ(listing.first, 14);
  EXPECT_EQ(listing.second, "real listing\r\n");
  CloseAndCheck({"PORT", "LIST "});
  EXPECT_EQ(foreign_saw, "");
}

}  // namespace
