// The FTP client's pieces that the exports cannot show one by one: reply
// checks, the current directory text, the PORT argument and data ports, the
// size of a 213 reply, progress arithmetic, local files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ftp/commands.h"
#include "ftp/local_file.h"
#include "ftp/messages.h"
#include "ftp/session.h"
#include "ftp/transfer.h"
#include "support/gb2312.h"
#include "support/testenv.h"

namespace {

using namespace qm::ftp;

// CheckReply has three kinds of result: 1 when the leading number is the expected code, the
// negated number when it is another positive one, and 0 when no positive number can be read. So
// "331 Password" against 230 gives -331, which a caller can use as an error code.
TEST(FtpCheckReply, JudgesTheFirstThreeCharacters) {
  struct Case {
    const char* reply;
    int expected;
    int result;
  } cases[] = {
      {"220 Ready\r\n", 220, 1},
      {"2201 odd", 220, 1},  // a fourth digit is not looked at
      {"230-Welcome\r\n230 In\r\n", 230, 1},
      {"331 Password\r\n", 230, -331},
      {"550 No\r\n", 250, -550},
      {" 25 spaced", 250, -25},  // leading blank skipped, then "25"
      {"5", 250, -5},
      {"", 220, 0},
      {"abc", 220, 0},
      {"\r\n220", 220, -2},    // atoi skips the line break
      {"-12 signed", 220, 0},  // no reply code, and never positive
      {"+22 signed", 220, -22},
      {"000", 220, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckReply(c.reply, c.expected), c.result) << c.reply;
}

// A line break inside an argument would end the command early and let the rest pass as a second
// command, as in "a\r\nDELE b", so either break character alone is refused. An empty argument is
// accepted, a null one is not.
TEST(FtpLineFits, RefusesLineBreaksAndOverlongLines) {
  EXPECT_TRUE(LineFits("DELE ", "name with blanks"));
  EXPECT_TRUE(LineFits("PWD ", ""));
  EXPECT_FALSE(LineFits("DELE ", "a\r\nDELE b"));
  EXPECT_FALSE(LineFits("DELE ", "a\n"));
  EXPECT_FALSE(LineFits("DELE ", "\r"));
  EXPECT_FALSE(LineFits("DELE ", nullptr));
  // word + argument + CR LF + terminator in 1024 bytes
  EXPECT_TRUE(LineFits("DELE ", std::string(1016, 'x').c_str()));
  // One byte too many: 5 for "DELE ", 1017 for the argument, 2 for the line end and 1 for the
  // terminator make 1025.
  EXPECT_FALSE(LineFits("DELE ", std::string(1017, 'x').c_str()));
  EXPECT_TRUE(LineFits("PASS ", std::string(1016, 'x').c_str()));
}

// A doubled quote inside the quoted path stands for one quote. The fallback cuts by position: the
// "/no/quotes/here" reply has 40 characters, so dropping 25 leaves 15, and skipping the first five
// leaves "no/quotes/". A reply of 30 characters or fewer leaves nothing.
TEST(FtpCurrentDir, TakesTheQuotedPathOrFallsBackToTheCut) {
  struct Case {
    const char* reply;
    std::string dir;
  } cases[] = {
      {"257 \"/x\" is current directory.\r\n", "/x"},
      {"257 \"/\" is the current directory\r\n", "/"},
      {"257 \"/pub/a b\"\r\n", "/pub/a b"},
      {"257 \"/say \"\"hi\"\"\" is current\r\n", "/say \"hi\""},
      {"257 \"\" is current directory.\r\n", ""},  // 30 characters
      // No quoted path: from the sixth character, without the last 25.
      {"257 /no/quotes/here is the current dir\r\n", "no/quotes/"},
      {"257 /x is current directory.\r\n", ""},  // 30 characters
      {"257 \"/unclosed is current directory\r\n", "/unclos"},
      {"257\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[kCurrentDirRoom + 8];
    // The fill holds no zero byte, so the end that std::string finds has to be a terminator
    // written by CurrentDirFromReply, also for an empty result.
    std::memset(out, 'z', sizeof out);
    CurrentDirFromReply(c.reply, out);
    EXPECT_EQ(std::string(out), c.dir) << c.reply;
  }
}

// The quoted path is 1011 characters long, and it is cut to the room less one for the terminator.
// The eight bytes behind the room must keep their fill.
TEST(FtpCurrentDir, NeverWritesMoreThanTheHostsRoom) {
  std::string reply = "257 \"/" + std::string(1010, 'p') + "\"\r\n";
  char out[kCurrentDirRoom + 8];
  std::memset(out, 'z', sizeof out);
  CurrentDirFromReply(reply.c_str(), out);
  EXPECT_EQ(std::strlen(out), static_cast<size_t>(kCurrentDirRoom - 1));
  EXPECT_EQ(std::string(out + kCurrentDirRoom, 8), std::string(8, 'z'));
}

// The port goes out as high byte, then low byte: 9999 is 39 * 256 + 15, and 5000 is 19 * 256 +
// 136.
TEST(FtpPort, ArgumentIsTheAddressAndPortInBytes) {
  EXPECT_EQ(PortArgument("10.0.0.7", 9999), "10,0,0,7,39,15");
  EXPECT_EQ(PortArgument("192.168.0.5", 5000), "192,168,0,5,19,136");
  EXPECT_EQ(PortArgument("127.0.0.1", 5001), "127,0,0,1,19,137");
}

TEST(FtpPort, DataPortsGoRoundFrom5000To9999) {
  // The port counter outlives this test, so its value is saved here and put back at the end; other
  // tests in the same process would otherwise start from a changed port.
  int saved = PeekNextDataPort();
  SetNextDataPort(0);
  StartDataPorts();
  EXPECT_EQ(TakeDataPort(), 5000);
  EXPECT_EQ(TakeDataPort(), 5001);
  StartDataPorts();  // a later connect does not restart the count
  EXPECT_EQ(TakeDataPort(), 5002);
  SetNextDataPort(9999);
  EXPECT_EQ(TakeDataPort(), 9999);
  EXPECT_EQ(TakeDataPort(), 5000);
  // A value below the range, like the 0 above, counts as not started, so StartDataPorts sets 5000;
  // a running count such as 5002 is left alone.
  SetNextDataPort(-4);
  StartDataPorts();
  EXPECT_EQ(TakeDataPort(), 5000);
  SetNextDataPort(saved);
}

// The input is the text after the reply code. Leading blanks are skipped and reading stops at the
// first non-digit. A result of 0 may mean an empty file or no number at all, and a number too
// large for 64 bits gives the maximum instead of wrapping.
TEST(FtpSize, ReadsTheNumberOfA213Reply) {
  EXPECT_EQ(SizeFromReply("12345\r\n"), 12345u);
  EXPECT_EQ(SizeFromReply("  77 bytes"), 77u);
  EXPECT_EQ(SizeFromReply("0\r\n"), 0u);
  EXPECT_EQ(SizeFromReply("x"), 0u);
  EXPECT_EQ(SizeFromReply("6000000000\r\n"), 6000000000u) << "files beyond 4 GB";
  EXPECT_EQ(SizeFromReply("99999999999999999999999\r\n"), UINT64_MAX);
}

// Zero and negative settings select the default. Two billion kilobytes would overflow a 32-bit int
// once multiplied by 1024, so large settings are capped at kMaxBlock.
TEST(FtpBlock, IsTheHostsKilobytesOr51200) {
  EXPECT_EQ(BlockBytes(0), 51200);
  EXPECT_EQ(BlockBytes(1), 1024);
  EXPECT_EQ(BlockBytes(64), 65536);
  EXPECT_EQ(BlockBytes(-3), 51200);
  EXPECT_EQ(BlockBytes(2000000000), kMaxBlock);
}

// The quotient is rounded down, so one byte short of 4294967295 is still 99. Multiplying by 100
// must not happen in 32 bits: 30000000 * 100 is already beyond a signed int.
TEST(FtpProgress, PercentIsExactForLargeFiles) {
  EXPECT_EQ(Percent(30000000, 60000000), 50u);
  EXPECT_EQ(Percent(4294967295u, 4294967295u), 100u);
  EXPECT_EQ(Percent(4294967294u, 4294967295u), 99u);
  EXPECT_EQ(Percent(1, 3), 33u);
  EXPECT_EQ(Percent(6000000000u, 8000000000u), 75u);
  EXPECT_EQ(Percent(1500, 1000), 150u) << "more than announced";
}

TEST(FtpMessagesTable, HoldsTheGb2312BytesOfItsTexts) {
  // Spot checks against glibc's conversion; the export test covers all.
  EXPECT_EQ(std::string(MessageText(-550)), qmtest::Gb2312("文件不存在，或者路径不正确"));
  EXPECT_EQ(std::string(MessageText(118)), qmtest::Gb2312("传输成功"));
  EXPECT_EQ(std::string(MessageText(-26)), qmtest::Gb2312("socket监听失败"));
  EXPECT_EQ(MessageText(119), nullptr);
  // CheckReply can return this value, yet the table has no text for it, so callers have to expect
  // null.
  EXPECT_EQ(MessageText(-331), nullptr);
}

class FtpLocalFile : public testing::Test {
 protected:
  void SetUp() override { dir_ = qmtest::TempDir(); }
  std::string dir_;
};

// The result tells three cases apart: -1 when the file cannot be measured, 0 when it is empty, 1
// when it holds bytes.
TEST_F(FtpLocalFile, MeasureGivesSizeOrItsFailure) {
  // Starts at a value no file here has, so the 0 expected for the empty file must have been stored
  // by MeasureFile.
  std::uint64_t size = 99;
  EXPECT_EQ(MeasureFile((dir_ + "/missing").c_str(), &size), -1);
  EXPECT_EQ(MeasureFile(nullptr, &size), -1);
  ASSERT_TRUE(qmtest::WriteFile(dir_ + "/empty", ""));
  EXPECT_EQ(MeasureFile((dir_ + "/empty").c_str(), &size), 0);
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(qmtest::WriteFile(dir_ + "/five", "12345"));
  EXPECT_EQ(MeasureFile((dir_ + "/five").c_str(), &size), 1);
  EXPECT_EQ(size, 5u);
}

TEST_F(FtpLocalFile, WritesAndReadsInBlocks) {
  LocalFile out;
  ASSERT_TRUE(out.OpenForWriting((dir_ + "/f").c_str()));
  EXPECT_EQ(out.Write("abc", 3), 1);
  EXPECT_EQ(out.Write("de", 2), 1);
  EXPECT_EQ(out.Close(), 1);
  EXPECT_EQ(qmtest::ReadFile(dir_ + "/f"), "abcde");

  LocalFile in;
  ASSERT_TRUE(in.OpenForReading((dir_ + "/f").c_str()));
  char buf[8] = {};
  EXPECT_EQ(in.Read(buf, 2), 1);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(in.Read(buf, 3), 1);
  EXPECT_EQ(std::string(buf, 3), "cde");
  // The reads of 2 and 3 bytes used up all five. Reaching the end exactly is still a success; only
  // asking for more fails.
  EXPECT_EQ(in.Read(buf, 1), -4) << "nothing left: fewer bytes than asked";
}

// Each failure has its own code: -5 for writing without an open file, -3 for reading without one,
// -4 for a read that gets fewer bytes than asked.
TEST_F(FtpLocalFile, FailuresHaveTheirCodes) {
  LocalFile out;
  EXPECT_FALSE(out.OpenForWriting((dir_ + "/no-such-folder/f").c_str()));
  EXPECT_EQ(out.Write("x", 1), -5);
  LocalFile in;
  EXPECT_FALSE(in.OpenForReading((dir_ + "/missing").c_str()));
  char c;
  EXPECT_EQ(in.Read(&c, 1), -3);
  ASSERT_TRUE(qmtest::WriteFile(dir_ + "/short", "ab"));
  // The same object can be opened after a failed attempt.
  ASSERT_TRUE(in.OpenForReading((dir_ + "/short").c_str()));
  char buf[4];
  EXPECT_EQ(in.Read(buf, 3), -4) << "the file shrank since it was measured";
}

}  // namespace
