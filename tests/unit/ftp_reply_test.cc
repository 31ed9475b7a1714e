// The framing of control-connection replies: where a reply ends, what a
// piece that holds more than one reply gives, and the bound on a reply that
// never ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ftp/reply.h"

namespace {

using qm::ftp::kReplyMaxBytes;
using qm::ftp::kReplyTextRoom;
using qm::ftp::ReplyFramer;

// Feeds `input` in pieces of `piece` bytes (0: all at once) and collects
// the replies; "<overlong>" stands for one given up. Checks that the framer
// never takes more than it is given and takes nothing while a reply waits.
std::vector<std::string> Frame(ReplyFramer& f, const std::string& input, std::size_t piece = 0) {
  std::vector<std::string> replies;
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t n = piece == 0 ? input.size() - pos : std::min(piece, input.size() - pos);
    // A copy of exactly n bytes: reading past it shows under the sanitizer.
    std::vector<char> chunk(input.begin() + static_cast<std::ptrdiff_t>(pos),
                            input.begin() + static_cast<std::ptrdiff_t>(pos + n));
    std::size_t offset = 0;
    while (offset < n) {
      std::size_t took = f.Feed(chunk.data() + offset, n - offset);
      EXPECT_LE(took, n - offset);
      offset += took;
      if (f.HasReply()) {
        EXPECT_EQ(f.Feed(chunk.data(), n), 0u) << "a waiting reply blocks the input";
        replies.push_back(f.Overlong() ? "<overlong>" : std::string(f.Text(), f.TextLength()));
        f.Take();
      } else {
        EXPECT_EQ(offset, n) << "stopped without a reply";
        break;
      }
    }
    pos += n;
  }
  return replies;
}

struct FrameCase {
  const char* what;
  std::string input;
  std::vector<std::string> replies;
  bool partial_left;  // a reply has begun and not ended
};

class FtpReplyFraming : public testing::TestWithParam<FrameCase> {};

TEST_P(FtpReplyFraming, EndsEachReplyAtItsLastLine) {
  const FrameCase& c = GetParam();
  // The same replies however the bytes are cut.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    ReplyFramer f;
    EXPECT_EQ(Frame(f, c.input, piece), c.replies);
    EXPECT_EQ(f.InReply(), c.partial_left);
  }
}

const FrameCase kFrameCases[] = {
    {"OneLine", "220 Ready.\r\n", {"220 Ready.\r\n"}, false},
    {"BareLineFeed", "220 Ready.\n", {"220 Ready.\n"}, false},
    {"CodeAlone", "200\r\n", {"200\r\n"}, false},
    {"NotYetEnded", "220 Rea", {}, true},
    {"Block",
     "230-Welcome\r\n230-to the server\r\n230 Logged in.\r\n",
     {"230-Welcome\r\n230-to the server\r\n230 Logged in.\r\n"},
     false},
    // Inside a block a line may begin with anything, also other codes and
    // the block's code without a blank.
    {"BlockWithCodesInside",
     "211-Features:\r\n MDTM\r\n200 not the end\r\n2111 nor this\r\n211-nor this\r\n211 End\r\n",
     {"211-Features:\r\n MDTM\r\n200 not the end\r\n2111 nor this\r\n211-nor this\r\n211 End\r\n"},
     false},
    {"BlockClosedByTheCodeAlone", "220-a\r\n220\r\n", {"220-a\r\n220\r\n"}, false},
    {"BlockNotYetClosed", "220-a\r\n220-b\r\n", {}, true},
    {"TwoRepliesInOnePiece",
     "150 Here it comes.\r\n226 Done.\r\n",
     {"150 Here it comes.\r\n", "226 Done.\r\n"},
     false},
    {"ABlockThenALine",
     "220-x\r\n220 ready\r\n331 Password?\r\n",
     {"220-x\r\n220 ready\r\n", "331 Password?\r\n"},
     false},
    // A first line of no reply form is a reply of one line.
    {"NotAReply", "hello\r\n", {"hello\r\n"}, false},
    {"SignedNumber", "-12 odd\r\n", {"-12 odd\r\n"}, false},
    {"FourDigits", "2201 odd\r\n", {"2201 odd\r\n"}, false},
    {"EmptyLine", "\r\n220 x\r\n", {"\r\n", "220 x\r\n"}, false},
    {"HyphenWithoutCode", "ab-c\r\n", {"ab-c\r\n"}, false},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpReplyFraming, testing::ValuesIn(kFrameCases),
                         [](const testing::TestParamInfo<FrameCase>& p) { return p.param.what; });

TEST(FtpReplyFramer, StopsRightAfterTheReplyItFramed) {
  ReplyFramer f;
  const std::string piece = "150 Opening.\r\n226 Done.\r\n";
  EXPECT_EQ(f.Feed(piece.data(), piece.size()), 14u);
  ASSERT_TRUE(f.HasReply());
  EXPECT_STREQ(f.Text(), "150 Opening.\r\n");
  f.Take();
  EXPECT_FALSE(f.HasReply());
  EXPECT_EQ(f.Feed(piece.data() + 14, piece.size() - 14), piece.size() - 14);
  ASSERT_TRUE(f.HasReply());
  EXPECT_STREQ(f.Text(), "226 Done.\r\n");
}

TEST(FtpReplyFramer, KeepsTheStartOfALongReply) {
  ReplyFramer f;
  std::string reply = "220-" + std::string(3000, 'a') + "\r\n220 end\r\n";
  EXPECT_EQ(Frame(f, reply, 100).size(), 1u);
  ReplyFramer g;
  EXPECT_EQ(g.Feed(reply.data(), reply.size()), reply.size());
  ASSERT_TRUE(g.HasReply());
  EXPECT_FALSE(g.Overlong());
  EXPECT_EQ(g.TextLength(), kReplyTextRoom - 1);
  EXPECT_EQ(std::strlen(g.Text()), kReplyTextRoom - 1);
  EXPECT_EQ(std::string(g.Text(), 8), "220-aaaa");
}

TEST(FtpReplyFramer, AZeroByteIsKeptAndEndsTheTextForCReaders) {
  ReplyFramer f;
  const std::string reply("257 \"/a\0b\" x\r\n", 14);
  EXPECT_EQ(f.Feed(reply.data(), reply.size()), reply.size());
  ASSERT_TRUE(f.HasReply());
  EXPECT_EQ(f.TextLength(), 14u);
  EXPECT_STREQ(f.Text(), "257 \"/a");
}

// A server that never stops talking: the reply is given up once it reaches
// the bound, its rest is dropped as it comes, and the next reply after its
// end is framed as usual.
struct OverlongCase {
  const char* what;
  std::string head;  // then filler lines or bytes up to the bound
  std::string filler;
  std::string end;  // what closes the given-up reply
};

class FtpReplyOverlong : public testing::TestWithParam<OverlongCase> {};

TEST_P(FtpReplyOverlong, IsGivenUpAtTheBound) {
  const OverlongCase& c = GetParam();
  std::string talk = c.head;
  while (talk.size() < kReplyMaxBytes * 3) talk += c.filler;
  ReplyFramer f;
  std::size_t took = f.Feed(talk.data(), talk.size());
  EXPECT_EQ(took, kReplyMaxBytes) << "given up exactly at the bound";
  ASSERT_TRUE(f.HasReply());
  EXPECT_TRUE(f.Overlong());
  EXPECT_EQ(std::string(f.Text(), 4), c.head.substr(0, 4));
  f.Take();
  EXPECT_FALSE(f.InReply());
  // The rest of the talk is dropped, whatever its size.
  EXPECT_EQ(f.Feed(talk.data() + took, talk.size() - took), talk.size() - took);
  EXPECT_FALSE(f.HasReply());
  std::string after = c.end + "226 Next.\r\n";
  EXPECT_EQ(Frame(f, after, 3), std::vector<std::string>{"226 Next.\r\n"});
}

const OverlongCase kOverlongCases[] = {
    {"EndlessBlock", "220-Welcome\r\n", "220-more and more\r\n", "220 finally\r\n"},
    {"EndlessLine", "220 ", "x", "\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpReplyOverlong, testing::ValuesIn(kOverlongCases),
                         [](const testing::TestParamInfo<OverlongCase>& p) {
                           return p.param.what;
                         });

TEST(FtpReplyFramer, AReplyOfExactlyTheBoundIsWhole) {
  std::string reply = "220 ";
  reply += std::string(kReplyMaxBytes - reply.size() - 2, 'x');
  reply += "\r\n";
  ASSERT_EQ(reply.size(), kReplyMaxBytes);
  ReplyFramer f;
  EXPECT_EQ(f.Feed(reply.data(), reply.size()), reply.size());
  ASSERT_TRUE(f.HasReply());
  EXPECT_FALSE(f.Overlong());
}

TEST(FtpReplyFramer, AnAbandonedReplyIsDroppedToItsEnd) {
  ReplyFramer f;
  EXPECT_EQ(Frame(f, "421-Going"), std::vector<std::string>{});
  EXPECT_TRUE(f.InReply());
  f.Abandon();
  EXPECT_FALSE(f.InReply());
  EXPECT_EQ(Frame(f, " down\r\n421-still\r\n421 gone\r\n250 Yours.\r\n"),
            std::vector<std::string>{"250 Yours.\r\n"});
  f.Abandon();  // nothing begun: nothing to drop
  EXPECT_EQ(Frame(f, "200 OK\r\n"), std::vector<std::string>{"200 OK\r\n"});
}

}  // namespace
