// The trace log: the switch in win.ini, the files and their lines. Lines are
// checked against GB2312 that the system converts from UTF-8 literals.
#include "tb/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/file.h"
#include "platform/profile.h"
#include "support/gb2312.h"
#include "support/testenv.h"
#include "support/win_ini.h"
#include "tb/channel.h"
#include "tb/packet_io.h"

#if !defined(_WIN32)
#include <sys/stat.h>

#include "platform/posix/trace_folder.h"
#endif

namespace {

namespace fs = std::filesystem;
using qm::tb::Which;

// Exercises the trace log from its parts up to whole channels: the texts as GB2312 bytes, the
// choice of folder, the layout of a line, the files on disk and the switch read from win.ini. The
// file tests share a fixture whose target names a fresh temporary folder; LinesOf strips the time
// stamps, so that what was written can be compared as a plain list. Tests that use a channel copy
// that target into it and then set its port text, since the file name starts with the port. The
// switch tests put a prepared win.ini in place before they ask for the state.
std::string Sep() { return std::string(1, qm::file::Separator()); }

// The lines of a trace file without their time stamps; each must be
// "HH:MM:SS " + text + CR LF.
std::vector<std::string> LinesOf(const std::string& path) {
  // Faults in the layout become marker text in the result instead of a failure here, so the
  // caller's comparison fails and prints which line was wrong.
  std::string bytes = qmtest::ReadFile(path);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) {
      // A tail without CR LF ends the loop, as there is no further line end to search from.
      lines.push_back("<no CR LF>" + bytes.substr(pos));
      break;
    }
    std::string line = bytes.substr(pos, end - pos);
    // The size is tested first because the indexes reach up to 8. "09:05:07 one" has its colons at
    // 2 and 5 and its space at 8, which leaves "one"; a stamp with an empty text is exactly nine
    // bytes long and yields "".
    bool stamped = line.size() >= 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ';
    lines.push_back(stamped ? line.substr(9) : "<no stamp>" + line);
    pos = end + 2;
  }
  return lines;
}

// Builds the day folder's name as month and day, each padded to two digits: 18 December gives
// "12-18", five characters and the terminator in the eight bytes.
std::string DayFolder() {
  qm::LocalTime t = qm::NowLocal();
  char name[8];
  std::snprintf(name, sizeof name, "%02d-%02d", t.month, t.day);
  return name;
}

TEST(TbTraceText, TheLinesAreTheSystemsGb2312Texts) {
  namespace l = qm::tb::lines;
  // Pairs the byte constants with readable UTF-8 literals. The expected side is converted at run
  // time, so a wrong byte in a constant shows up against the text it should spell.
  const std::pair<const char*, const char*> texts[] = {
      {l::kSendAnsi, u8"发送:数据编码是ansi"},
      {l::kSendUtf8, u8"send:数据编码是utf8"},
      {l::kSendFailed, u8"send:发送失败!"},
      {l::kAckTimeout, u8"ack:超时!"},
      {l::kAckPeerChecksumFailed, u8"ack:发送失败,对方crc校验失败"},
      {l::kAckNothingRead, u8"ack:没有读到数据!"},
      {l::kAckReceived, u8"ack:接收到数据!"},
      {l::kAckNotAck, u8"ack:报文头不是ack标识!"},
      {l::kAckWrongSender, u8"ack:IP/port不对!"},
      {l::kAckWrongSerial, u8"ack:流水号/报文序号不正确!"},
      {l::kAckZero, u8"ack:ack回复内容不是1是0"},
      {l::kDescriptionFailed, u8"报文描述发送失败!"},
      {l::kWrongNumber, u8"序号不对!"},
      {l::kReinitialised, u8"重新初始化"},
      {l::kNothingRead, u8"rev:没有读到消息"},
      {l::kReceivedBelow, u8"<<<<下面为收到的数据："},
      {l::kFormatAnsi, u8"编码格式为ansi"},
      {l::kFormatUtf8, u8"接收:编码格式为utf-8"},
      {l::kBadHeader, u8"获取字头不对"},
      {l::kZerosLengthMismatch, u8"rev:crc为十二个0时,长度不一致!"},
      {l::kOurCrc, u8"本方crc"},
      {l::kDrainEnded, u8"清理循环跳出"},
      {l::kReadTimedOut, u8"rev:总时间超时,退出"},
      {l::kQueueRead, u8"缓冲区读完，跳出"},
      {l::kNotShortMessage, u8"不是有效的短消息"},
      {l::kMessageRead, u8"rev:读到数据!"},
      {l::kLengthCheckFailed, u8"rev:长度比对失败!"},
      {l::kChecksumFailed, u8"rev:crc校验失败!"},
      {l::kReplySent, u8"ack:回复成功!"},
      {l::kReplyFailed, u8"ack:回复失败!"},
      {l::kStateNormal, u8"状态正常"},
      {l::kReceptionDone, u8"接收成功"},
      {l::kCheckingTimeout, u8"检查是否超时"},
      {l::kTimedOut, u8"超时"},
      {l::kNoData, u8"无数据"},
      {l::kDataReceived, u8"收到数据"},
      {l::kStoreFailed, u8"把数据放入缓冲区失败"},
      {l::kReplyStart, u8"开始回复"},
      {l::kReplyDone, u8"回复成功"},
      {qm::tb::setting::kKey, u8"跟踪日志"},
      {qm::tb::setting::kNo, u8"否"},
      {qm::tb::setting::kYes, u8"是"},
  };
  for (const auto& t : texts) EXPECT_EQ(std::string(t.first), qmtest::Gb2312(t.second)) << t.second;
  // These two spellings are UTF-8 themselves and are therefore compared without conversion.
  EXPECT_EQ(std::string(qm::tb::setting::kKeyUtf8), u8"跟踪日志");
  EXPECT_EQ(std::string(qm::tb::setting::kYesUtf8), u8"是");
}

#if !defined(_WIN32)
TEST(TbTraceFolder, LinuxChoosesTheSettingThenBesideTheHostThenTheStateFolder) {
  struct Case {
    const char* what;
    qm::file::TraceFolderInputs in;
    std::string folder;
  };
  // Each case drops what the one before it relied on, which fixes the order of precedence. The
  // executable's folder carries its trailing slash, so "log" is appended directly; when that
  // folder is empty, the writable flag beside it counts for nothing. With no candidate left the
  // answer is the empty string.
  const Case cases[] = {
      {"the setting first",
       {"/srv/trace", "/opt/app/bin/", true, "/x/state", "/home/u"},
       "/srv/trace"},
      {"beside the host when it may be written",
       {"", "/opt/app/bin/", true, "/x/state", "/home/u"},
       "/opt/app/bin/log"},
      {"an installed program",
       {"", "/usr/bin/", false, "/x/state", "/home/u"},
       "/x/state/quelmarn/log"},
      {"no state folder set",
       {"", "/usr/bin/", false, "", "/home/u"},
       "/home/u/.local/state/quelmarn/log"},
      {"a relative state folder is ignored",
       {"", "/usr/bin/", false, "state", "/home/u"},
       "/home/u/.local/state/quelmarn/log"},
      {"the executable's folder unknown",
       {"", "", true, "/x/state", "/home/u"},
       "/x/state/quelmarn/log"},
      {"nowhere", {"", "/usr/bin/", false, "", ""}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::file::ChooseTraceLogFolder(c.in), c.folder) << c.what;
}
#endif

// Hour, minute and second are padded to two digits, so 9, 5, 7 gives "09:05:07". An empty text
// still keeps the space after the stamp, which LinesOf relies on.
TEST(TbTraceLine, TimeSpaceTextAndCrLf) {
  qm::LocalTime t{2026, 12, 18, 9, 5, 7};
  EXPECT_EQ(qm::tb::FormatTraceLine(t, "ack:x"), "09:05:07 ack:x\r\n");
  EXPECT_EQ(qm::tb::FormatTraceLine(t, ""), "09:05:07 \r\n");
  // Text mode turns every line feed of the text into CR LF.
  EXPECT_EQ(qm::tb::FormatTraceLine(qm::LocalTime{2026, 1, 2, 23, 59, 0}, "a\nb\r\n"),
            "23:59:00 a\r\nb\r\r\n\r\n");
}

// Gives each test a switched-on target for port 5000 in its own log folder. The log folder is
// created here, the day folder is not: TraceLog has to make that one itself.
class TbTraceFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = qmtest::TempDir();
    target_.on = true;
    // The path ends in a separator because the day folder's name is appended to it without one.
    std::string log = dir_ + Sep() + "log" + Sep();
    fs::create_directories(log);
    std::snprintf(target_.log_dir, sizeof target_.log_dir, "%s", log.c_str());
    std::snprintf(target_.port_text, sizeof target_.port_text, "5000");
  }
  // Yields the path of a trace file for today, such as log/12-18/5000_send.txt for the suffix
  // "_send.txt".
  std::string FileOf(const char* suffix) {
    return std::string(target_.log_dir) + DayFolder() + Sep() + "5000" + suffix;
  }

  std::string dir_;
  qm::tb::TraceTarget target_;
};

TEST_F(TbTraceFiles, EachTraceHasItsFileInTheDayFolder) {
  // Makes sure that the day folder found later comes from the calls below and not from SetUp.
  ASSERT_FALSE(qmtest::FileExists(std::string(target_.log_dir) + DayFolder()));
  qm::tb::TraceLog(target_, Which::kSend, "one");
  qm::tb::TraceLog(target_, Which::kReceive, "two");
  qm::tb::TraceLog(target_, Which::kSend, "three");
  // "one" and "three" in the same file show that a later line is appended, even with a line of the
  // other trace written in between.
  EXPECT_EQ(LinesOf(FileOf("_send.txt")), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(LinesOf(FileOf("_rev.txt")), (std::vector<std::string>{"two"}));
  // The call also leaves the day folder's name in the target it was given.
  EXPECT_EQ(std::string(target_.date_folder), DayFolder());
}

TEST_F(TbTraceFiles, NothingIsWrittenWhenTheTraceIsOff) {
  target_.on = false;
  qm::tb::TraceLog(target_, Which::kSend, "one");
  EXPECT_FALSE(qmtest::FileExists(std::string(target_.log_dir) + DayFolder()));
}

TEST_F(TbTraceFiles, ALineThatCannotBeWrittenIsLost) {
  // Two levels are missing above the day folder here. The line is dropped without creating them,
  // so "gone" must still be absent afterwards.
  std::string missing = dir_ + Sep() + "gone" + Sep() + "log" + Sep();
  std::snprintf(target_.log_dir, sizeof target_.log_dir, "%s", missing.c_str());
  qm::tb::TraceLog(target_, Which::kSend, "lost");
  EXPECT_FALSE(qmtest::FileExists(dir_ + Sep() + "gone"));
}

// Counts the closing lines over repeated starts and stops of one channel: 20 immediate rounds and
// one of 50 ms give 21, and the extra stop at the end adds none.
TEST_F(TbTraceFiles, EveryDrainThatWasStartedEndsWithItsLine) {
  int port = qmtest::TestPort(0);
  int s = qm::tb::OpenChannel(qmtest::TestAddress(0).c_str(), port, 8000, 1, 100, 32, "ansi");
  ASSERT_GT(s, 0);
  qm::tb::ChannelPtr ch = qm::tb::FindChannel(s);
  // The target is copied, so the port text set next belongs to this channel alone and the
  // fixture's "5000" stays as it was.
  ch->trace = target_;
  std::snprintf(ch->trace.port_text, sizeof ch->trace.port_text, "%d", port);
  // Stopped at once, before the thread may have come to read: still one
  // line each, as when it had drained for a while.
  for (int i = 0; i < 20; ++i) {
    qm::tb::DrainStart(ch);
    qm::tb::DrainStop(*ch);
  }
  qm::tb::DrainStart(ch);
  qm::SleepMs(50);
  qm::tb::DrainStop(*ch);
  qm::tb::DrainStop(*ch);  // not started again: no line
  std::string rev_file =
      std::string(target_.log_dir) + DayFolder() + Sep() + std::to_string(port) + "_rev.txt";
  // Comparing the whole list checks the count and also that no other line got into the file.
  EXPECT_EQ(LinesOf(rev_file), std::vector<std::string>(21, qmtest::Gb2312(u8"清理循环跳出")));
  EXPECT_EQ(qm::tb::CloseChannel(s), 1);
}

TEST_F(TbTraceFiles, PacketsWriteTheirLines) {
  int port = qmtest::TestPort(0);
  std::string host = qmtest::TestAddress(0);
  for (const char* encoding : {"ansi", "utf-8"}) {
    SCOPED_TRACE(encoding);
    int s = qm::tb::OpenChannel(host.c_str(), port, 8000, 1, 100, 32, encoding);
    ASSERT_GT(s, 0);
    qm::tb::ChannelPtr ch = qm::tb::FindChannel(s);
    ch->trace = target_;
    std::snprintf(ch->trace.port_text, sizeof ch->trace.port_text, "%d", port);
    std::string send_file =
        std::string(target_.log_dir) + DayFolder() + Sep() + std::to_string(port) + "_send.txt";
    std::string rev_file =
        std::string(target_.log_dir) + DayFolder() + Sep() + std::to_string(port) + "_rev.txt";
    // Both rounds of the loop use the same port and so the same file names; without the removal
    // the second encoding would find the lines of the first. On a missing file the call merely
    // fails, and its result is ignored.
    std::remove(send_file.c_str());
    std::remove(rev_file.c_str());

    qm::tb::Exchange x(ch);
    qm::tb::TbPacket p;
    p.kind = 4;
    p.serial = 1;
    p.SetData("hi", 2);
    // The checksum is stamped last, after kind, serial and data have their final values.
    qm::tb::StampChecksum(&p, 32);
    // To itself: the same datagram comes back.
    ASSERT_TRUE(qm::tb::Sent(qm::tb::SendPacket(x, host.c_str(), port, p)));
    char from[16];
    std::uint16_t from_port = 0;
    qm::tb::TbPacket r;
    int flag = 0;
    ASSERT_EQ(qm::tb::ReceivePacket(x, from, &from_port, &r, &flag), qm::tb::kReceived);
    // The flag that ReceivePacket filled in is handed on to the check of the same packet.
    ASSERT_EQ(qm::tb::VerifyChecksum(*ch, r, flag), 1);
    // Computes the twelve digits from the received packet, since the expected trace lines below
    // contain them.
    qm::tb::ChecksumDigits(r, 32, r.checksum);
    std::string digits(r.checksum, 12);

    bool text = std::string(encoding) == "utf-8";
    EXPECT_EQ(LinesOf(send_file), (std::vector<std::string>{qmtest::Gb2312(
                                      text ? u8"send:数据编码是utf8" : u8"发送:数据编码是ansi")}));
    // The second entry is the header as traced: the kind byte 4, followed for utf-8 by serial 1 as
    // "00001". The literal is split in two because hex digits directly after \x04 would be taken
    // into the escape.
    std::vector<std::string> expected = {qmtest::Gb2312(u8"<<<<下面为收到的数据："),
                                         text ? std::string("\x04") + "00001" : "\x04", ">>>>"};
    if (text) {
      // Completes the utf-8 line: five more zeros, the checksum digits, the data length 2 as
      // "00002" and the data itself.
      expected[1] += "00000" + digits + "00002hi";
      for (std::string l : {qmtest::Gb2312(u8"接收:编码格式为utf-8"), std::string("<<<<<<<<<<<<<<"),
                            std::string("hi"), std::string(">>>>>>>>>>>>")}) {
        expected.push_back(l);
      }
    } else {
      expected.push_back(qmtest::Gb2312(u8"编码格式为ansi"));
    }
    // These two lines come from VerifyChecksum, so they follow everything that ReceivePacket
    // wrote.
    expected.push_back(qmtest::Gb2312(u8"本方crc"));
    expected.push_back(digits);
    EXPECT_EQ(LinesOf(rev_file), expected);

    // Nothing to read, and CRC-16 writes no computed digits.
    ch->checksum_width = 16;
    // The one datagram sent has already been taken, so this read finds nothing and leaves a single
    // line.
    EXPECT_EQ(qm::tb::ReceivePacket(x, from, &from_port, &r, &flag), qm::tb::kNothingRead);
    qm::tb::StampChecksum(&p, 16);
    EXPECT_EQ(qm::tb::VerifyChecksum(*ch, p, 0), 1);
    std::vector<std::string> lines = LinesOf(rev_file);
    EXPECT_EQ(lines.back(), qmtest::Gb2312(u8"rev:没有读到消息"));
    // One line more than before: 7 after 6 for ansi, 10 after 9 for utf-8. The CRC-16 check that
    // ran in between therefore wrote nothing.
    EXPECT_EQ(lines.size(), expected.size() + 1);
    EXPECT_EQ(qm::tb::CloseChannel(s), 1);
  }
}

// The switch: the value of key 跟踪日志 in section quelmarn, read from the
// win.ini of the test (the system's profile reader under wine).
TEST(TbTraceSwitch, WinIniValuesAsTheProfileReaderSeesThem) {
  const std::string key = qmtest::Gb2312(u8"跟踪日志");
  const std::string yes = qmtest::Gb2312(u8"是");
  struct Case {
    const char* what;
    std::string ini;
    std::string value;
  };
  // Cases with the key missing from the section, or the section missing altogether, expect the
  // default 否 that is passed to the reader below.
  const Case cases[] = {
      {"the key", "[quelmarn]\r\n" + key + "=" + yes + "\r\n", yes},
      {"another case of the section", "[QuelMarn]\r\n" + key + "=" + yes + "\r\n", yes},
      {"blanks around key and value", "[quelmarn]\r\n  " + key + " =  " + yes + "  \r\n", yes},
      {"quoted", "[quelmarn]\r\n" + key + "=\"" + yes + "\"\r\n", yes},
      {"line feeds only", "[a]\nb=c\n[quelmarn]\n" + key + "=" + yes + "\n", yes},
      {"Latin yes", "[quelmarn]\r\n" + key + "=yes\r\n", "yes"},
      {"cut to nine bytes", "[quelmarn]\r\n" + key + "=abcdefghijkl\r\n", "abcdefghi"},
      {"another section", "[other]\r\n" + key + "=" + yes + "\r\n[quelmarn]\r\nx=1\r\n",
       qmtest::Gb2312(u8"否")},
      {"no section", "[mail]\r\nmapi=1\r\n", qmtest::Gb2312(u8"否")},
  };
  std::string dir = qmtest::TempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmtest::WinIniScope ini(c.ini, dir);
    ASSERT_TRUE(ini.Ok());
    // Ten bytes hold nine characters and the terminator, which is why "abcdefghijkl" comes back as
    // "abcdefghi".
    char value[10];
    qm::profile::ReadWinIni("quelmarn", key.c_str(), qmtest::Gb2312(u8"否").c_str(), value,
                            sizeof value);
    EXPECT_EQ(std::string(value), c.value);
    // Just the GB2312 是 switches the trace on; "yes" is read correctly but leaves it off.
    EXPECT_EQ(qm::tb::TraceSwitchOn(), c.value == yes);
  }
}

TEST(TbTraceSwitch, TheUtf8SpellingCountsWhereWinIniMayBeUtf8) {
  struct Case {
    const char* what;
    std::string key;
    std::string value;
  };
  // One UTF-8 spelling, in the key or in the value, is enough to make the result depend on the
  // platform.
  const Case cases[] = {
      {"UTF-8 key and value", u8"跟踪日志", u8"是"},
      {"GB2312 key, UTF-8 value", qmtest::Gb2312(u8"跟踪日志"), u8"是"},
      {"UTF-8 key, GB2312 value", u8"跟踪日志", qmtest::Gb2312(u8"是")},
  };
  std::string dir = qmtest::TempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmtest::WinIniScope ini("[quelmarn]\r\n" + c.key + "=" + c.value + "\r\n", dir);
    ASSERT_TRUE(ini.Ok());
    // The expected value is the platform's own answer: the same files switch the trace on where
    // win.ini may be UTF-8 and leave it off elsewhere.
    EXPECT_EQ(qm::tb::TraceSwitchOn(), qm::profile::WinIniMayBeUtf8());
  }
}

#if !defined(_WIN32)
// QUELMARN_WIN_INI is outside input: whatever it names, the read neither
// fails the open, nor blocks, nor takes memory without bound; anything but a
// regular file of at most 64 KiB counts as "trace off".
TEST(TbTraceSwitch, OnlyARegularFileOfAtMost64KiBIsRead) {
  const std::string on =
      "[quelmarn]\r\n" + qmtest::Gb2312(u8"跟踪日志") + "=" + qmtest::Gb2312(u8"是") + "\r\n";
  const std::string dir = qmtest::TempDir();
  const std::string fifo = dir + "/fifo.ini";
  // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The switch first, then comments up to the size: a reader that stopped
  // at the bound would see the switch.
  auto padded = [&](std::size_t size) {
    // Adds comment lines of up to 79 semicolons and a line feed. With one byte to go, a semicolon
    // and a line feed overshoot by one, so the final resize cuts the text to the exact size.
    std::string text = on;
    while (text.size() < size)
      text += std::string(std::min<std::size_t>(size - text.size(), 79), ';') + "\n";
    text.resize(size);
    return text;
  };
  // 65536 bytes are still accepted and 65537 are not; the pair pins the bound to the byte.
  ASSERT_TRUE(qmtest::WriteFile(dir + "/at-bound.ini", padded(64 * 1024)));
  ASSERT_TRUE(qmtest::WriteFile(dir + "/past-bound.ini", padded(64 * 1024 + 1)));
  ASSERT_TRUE(qmtest::WriteFile(dir + "/plain.ini", on));
  fs::create_directory(dir + "/folder.ini");
  struct Case {
    std::string path;
    bool on;
  };
  // /dev/zero never reports an end, so it stands for input without bound, as the pipe does for
  // input that never comes.
  const Case cases[] = {
      {dir + "/plain.ini", true},
      {dir + "/at-bound.ini", true},
      {dir + "/past-bound.ini", false},
      {dir + "/folder.ini", false},
      {fifo, false},
      {"/dev/zero", false},
      {dir + "/missing.ini", false},
  };
  // Directs the trace folder into the temporary folder for the channels opened below, some of
  // which have the switch on.
  qmtest::EnvScope log_dir(qm::file::kLogDirVariable, (dir + "/log").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    qmtest::EnvScope variable(qm::profile::kWinIniVariable, c.path.c_str());
    EXPECT_EQ(qm::tb::TraceSwitchOn(), c.on);
    // The open reads the switch too, and opens whatever the file is.
    int s = qm::tb::OpenChannel("127.0.0.1", qmtest::TestPort(), 8000, 1, 200, 16, "ansi");
    // A failed open is recorded without leaving the test, so the remaining paths are still tried;
    // the close is then skipped because there is no channel.
    EXPECT_GT(s, 0);
    if (s > 0) {
      EXPECT_EQ(qm::tb::CloseChannel(s), 1);
    }
  }
}
#endif

}  // namespace
