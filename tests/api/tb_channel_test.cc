// Datagram channels through the exports: opening and its refusals,
// closing, the code texts, and the trace switch seen from a host whose
// executable lies in a folder of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"
#include "support/api.h"
#include "support/gb2312.h"
#include "support/testenv.h"
#include "support/win_ini.h"

namespace {

namespace fs = std::filesystem;

// Channels opened through Open are closed by TearDown, which gtest runs even when an ASSERT ends
// the test body early, so a failed test does not leave its endpoints bound.
class TbOpenTest : public testing::Test {
 protected:
  void SetUp() override {
    host_ = qmtest::TestAddress();
    port_ = qmtest::TestPort(0);
  }
  void TearDown() override {
    for (int s : open_) dll::TB_CloseSocket(s);
  }
  // Records a handle only when it is positive; a refusal is a zero or negative code and goes back
  // to the test unrecorded. A test that closes a channel itself opens it through
  // dll::TB_OpenSocket instead: a closed number left in open_ would be closed a second time, and a
  // later open may have been given it again.
  int Open(const char* host, int port, int limit = 8000, const char* encoding = "ansi") {
    int s = dll::TB_OpenSocket(host, port, limit, 1, 200, 32, encoding);
    if (s > 0) open_.push_back(s);
    return s;
  }

  std::string host_;
  int port_ = 0;
  std::vector<int> open_;
};

TEST_F(TbOpenTest, OpensAChannelForEveryEncodingName) {
  int port = port_;
  // Every round uses the same port, so each must close its channel before the next opens, or the
  // next would be refused as already open. The cast gives all the elements one type, without which
  // the braced list would not compile.
  for (const char* encoding :
       {"ansi", "utf-8", "UTF-8", "unicode", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(encoding ? encoding : "(null)");
    int s = dll::TB_OpenSocket(host_.c_str(), port, 8000, 2, 100, 16, encoding);
    EXPECT_GT(s, 0);
    EXPECT_EQ(dll::TB_CloseSocket(s), 1);
  }
}

TEST_F(TbOpenTest, RefusalsComeInTheirOrder) {
  // This channel stays open for the whole table: it is the endpoint that the two -22 cases collide
  // with.
  ASSERT_GT(Open("localhost", port_), 0);
  struct Case {
    const char* what;
    const char* host;
    int port;
    int limit;
    int expected;
  };
  // Several cases break more than one rule at once, and the code returned shows which check came
  // first. Port 32768 with limit 9000 and an unresolvable host gives -35; the open endpoint with
  // limit 9000 gives -22; limit 8001 with an unresolvable host gives -13. The order is therefore
  // port range, duplicate, packet size, lookup. Cut to 16 bits, -65536 would become port 0, whose
  // code is -31, so expecting -35 proves the range is checked on the full number.
  const Case cases[] = {
      {"port 32768 before everything else", qmtest::kUnresolvableHost, 32768, 9000, -35},
      {"port above 65535", "localhost", 70000, 8000, -35},
      {"the same endpoint in another case of letters", "LocalHost", port_, 9000, -22},
      {"the same endpoint again", "localhost", port_, 8000, -22},
      {"a limit of 8001 before the lookup", qmtest::kUnresolvableHost, port_ + 1, 8001, -13},
      {"a limit of 0", qmtest::kUnresolvableHost, port_ + 1, 0, -13},
      {"a negative limit", host_.c_str(), port_ + 1, -1, -13},
      {"a host that does not resolve", qmtest::kUnresolvableHost, port_ + 1, 8000, -61},
      {"no host", nullptr, port_ + 1, 8000, -61},
      {"port 0", host_.c_str(), 0, 8000, -31},
      {"a negative port (-1 would bind 65535)", host_.c_str(), -1, 8000, -35},
      {"a negative port whose low 16 bits are zero", host_.c_str(), -65536, 8000, -35},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dll::TB_OpenSocket(c.host, c.port, c.limit, 1, 100, 32, "ansi"), c.expected)
        << c.what;
  }
}

TEST_F(TbOpenTest, AnEndpointThatCannotBeBoundIsRefusedAndLeavesNothingBehind) {
  qm::net::Ipv4 addr;
  ASSERT_EQ(qm::net::LookupIpv4(host_.c_str(), &addr), qm::net::Lookup::kOk);
  // Bound through the platform layer and not through an export, so the channel table knows nothing
  // of it. The refusal must come from the bind itself and not from the duplicate check.
  int raw = qm::net::OpenUdp();
  ASSERT_TRUE(qm::net::Bind(raw, addr, static_cast<std::uint16_t>(port_)));
  EXPECT_EQ(Open(host_.c_str(), port_), QM_TB_ERR_SOCKET_OPEN_FAILED);
  // The port has to be free before the second open; otherwise that one would fail at the bind too
  // and prove nothing about the table.
  qm::net::Close(raw);
  // Had the failed open joined the table, this would be refused as -22.
  EXPECT_GT(Open(host_.c_str(), port_), 0);
}

// The accepting side of the limits whose other side, 8001 and 0, is refused with -13 above. The
// second open takes another port because the first channel stays open until TearDown.
TEST_F(TbOpenTest, TheLimitsOfThePacketSizeOpen) {
  EXPECT_GT(Open(host_.c_str(), port_, 8000), 0);
  EXPECT_GT(Open(host_.c_str(), port_ + 1, 1), 0);
}

TEST_F(TbOpenTest, CloseReleasesTheEndpointAndTheHandle) {
  int a = dll::TB_OpenSocket(host_.c_str(), port_, 8000, 1, 100, 32, "ansi");
  int b = Open(host_.c_str(), port_ + 1);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(dll::TB_CloseSocket(a), 1);
  // The dead handle is tried before anything else is opened, since a new channel might receive the
  // same number and make this close succeed.
  EXPECT_EQ(dll::TB_CloseSocket(a), QM_TB_ERR_BAD_HANDLE);
  EXPECT_EQ(dll::TB_CloseSocket(0), QM_TB_ERR_BAD_HANDLE);
  EXPECT_EQ(dll::TB_CloseSocket(-1), QM_TB_ERR_BAD_HANDLE);
  // The endpoint can be opened again, and the other channel is still there.
  int again = Open(host_.c_str(), port_);
  EXPECT_GT(again, 0);
  // A refusal is the wanted result here: being told that the endpoint is already open shows that
  // closing the first channel left the second in place.
  EXPECT_EQ(dll::TB_OpenSocket(host_.c_str(), port_ + 1, 8000, 1, 100, 32, "ansi"),
            QM_TB_ERR_ALREADY_OPEN);
}

TEST(TbCodeTexts, EveryCodeHasItsText) {
  // The texts are written in UTF-8 and converted to GB2312 before comparing, because the export
  // delivers GB2312 bytes. A u8 literal converts to const char* up to C++17; from C++20 its type
  // is char8_t and this table would no longer compile as it stands.
  const std::pair<int, const char*> texts[] = {
      {-62, u8"不能到达的目的端IP地址"},
      {-61, u8"无效的本机IP地址"},
      {-60, u8"无效的IP地址"},
      {-57, u8"数据报文为空"},
      {-56, u8"数据报文的序号不匹配"},
      {-54, u8"数据报文的端口号不匹配"},
      {-53, u8"数据报文的IP不匹配"},
      {-52, u8"数据报文的类型不匹配"},
      {-51, u8"接收的数据报文crc校验失败"},
      {-47, u8"ack报文为空"},
      {-46, u8"ack报文的序号不匹配"},
      {-44, u8"ack报文的端口号不匹配"},
      {-43, u8"ack报文的IP不匹配"},
      {-42, u8"ack报文的类型不匹配"},
      {-41, u8"发送失败,对方crc校验失败"},
      {-35, u8"端口号溢出"},
      {-34, u8"socket关闭失败"},
      {-33, u8"socket写失败"},
      {-32, u8"socket读失败"},
      {-31, u8"socket打开失败"},
      {-25, u8"无效句柄"},
      {-24, u8"成功以字符串格式接收的数据未读取"},
      {-23, u8"端口正忙"},
      {-22, u8"端口已打开"},
      {-21, u8"dll被占用"},
      {-14, u8"文件名长度超出1024"},
      {-13, u8"数据包长度不能超过8000"},
      {-12, u8"数据为空"},
      {-11, u8"缓冲区大小不足"},
      {-5, u8"写文件失败"},
      {-4, u8"读文件失败"},
      {-3, u8"设置文件起点失败"},
      {-2, u8"文件关闭失败"},
      {-1, u8"文件打开失败"},
      {70, u8"没有任务"},
      {71, u8"正在传输数据"},
      {72, u8"发送失败"},
      {73, u8"接收数据失败"},
      {74, u8"等待超时"},
      {75, u8"对方终止数据传输"},
      {76, u8"接受缓冲区不足"},
      {77, u8"发送缓冲区不足"},
      {78, u8"传输成功"},
      {79, u8"准备接收"},
      {121, u8"crc校验失败!"},
      {122, u8"接收数据长度不正确"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.first);
    // Exactly the documented 33 bytes of room, then guard bytes.
    std::string out(33 + 8, '\x5A');
    // The longest text, that of -24, has 16 Chinese characters at two bytes each in GB2312: 32
    // bytes and the terminator fill the 33 exactly. One byte more would change the first guard
    // byte at index 33.
    EXPECT_EQ(dll::TB_GetErrMsg(t.first, &out[0]), 1);
    std::string expected = qmtest::Gb2312(t.second);
    // Stops on a failed conversion, so that an empty expectation cannot match an empty answer.
    ASSERT_FALSE(expected.empty());
    // Going through c_str() cuts the buffer at its terminator; the string itself is 41 bytes long
    // and would never equal the text.
    EXPECT_EQ(std::string(out.c_str()), expected);
    EXPECT_EQ(out.substr(33), std::string(8, '\x5A'));
  }
}

TEST(TbCodeTexts, ACodeWithoutATextIsItsDecimalNumber) {
  // The codes lie beside and between the known ones: 80 follows the run 70 to 79, and 120 comes
  // just before 121. INT_MIN gives the longest number, 11 characters and a terminator, and cannot
  // be negated within an int, so a conversion that flips the sign first would fail here.
  for (int code : {5, -999, 0, 1, 73 + 7, 120, INT_MAX, INT_MIN}) {
    std::string out(33 + 8, '\x5A');
    EXPECT_EQ(dll::TB_GetErrMsg(code, &out[0]), 1);
    EXPECT_EQ(std::string(out.c_str()), std::to_string(code));
    EXPECT_EQ(out.substr(33), std::string(8, '\x5A'));
  }
}

// The trace switch is read by each open; the log folder is made beside the
// host's executable. The host is a copy of this program in a folder of the
// test's own, run as a peer.
QM_TEST_PEER(tb_open_in_host) {
  int s = dll::TB_OpenSocket(args[0].c_str(), std::stoi(args[1]), 8000, 1, 100, 32, "ansi");
  // The parent sees nothing but the exit code, so each step has its own: 10 for a refused open, 11
  // for a refused close.
  if (s <= 0) return 10;
  return dll::TB_CloseSocket(s) == 1 ? 0 : 11;
}

// Each run copies this program into a new "host" folder, because the place of the executable
// decides where the log goes; the test then looks at what the child left on disk.
class TbTraceSwitchTest : public testing::Test {
 protected:
  // Whether opening a channel in the copied host made its log folder.
  bool OpenMakesLogFolder(const std::string& ini_bytes, bool with_ini = true) {
    std::string dir = qmtest::TempDir();
    std::string host_dir = dir + "/host";
    std::string program = qmtest::CopyProgramTo(host_dir);
    // EXPECT and not ASSERT, here and in TracedExchange: a failing ASSERT returns without a value,
    // which does not compile in a function that returns one.
    EXPECT_FALSE(program.empty());
    int rc = -1;
    {
      // A pointer because the ini is optional. It is declared before the child and outside the if,
      // so it lives until the child has ended; the child reads the switch while it runs.
      std::unique_ptr<qmtest::WinIniScope> ini;
      if (with_ini) ini = std::make_unique<qmtest::WinIniScope>(ini_bytes, dir);
      qmtest::Child child = qmtest::SpawnPeerFrom(
          program, "tb_open_in_host", {qmtest::TestAddress(), std::to_string(qmtest::TestPort(0))});
      rc = child.Wait(60000);
    }
    EXPECT_EQ(rc, 0);
    std::error_code ec;
    // With the error code given, a missing folder is plain false and not an exception, which is
    // the normal outcome when the trace is off.
    bool made = fs::is_directory(fs::path(host_dir) / "log", ec);
    if (made) {
      // Opening writes no line, so no day folder yet.
      EXPECT_TRUE(fs::is_empty(fs::path(host_dir) / "log", ec));
    }
    return made;
  }
};

// A short message between two channels of the host, then both close.
QM_TEST_PEER(tb_traced_message) {
  // The arguments are the address and port of a, then those of b, and optionally a folder and a
  // window. Without the folder only the message is exchanged. Every step that can fail returns its
  // own exit code.
  int a = dll::TB_OpenSocket(args[0].c_str(), std::stoi(args[1]), 8000, 1, 2000, 32, "ansi");
  int b = dll::TB_OpenSocket(args[2].c_str(), std::stoi(args[3]), 8000, 1, 2000, 32, "ansi");
  if (a <= 0 || b <= 0) return 10;
  int read = 0;
  // The read blocks for up to 5000 ms, so it needs a thread beside the one that sends. It writes
  // `read` without a lock, which holds because the main thread looks at it only after the join.
  std::thread reader([&] {
    char from[16];
    short port = 0, length = 0;
    char data[8000];
    read = dll::TB_ReadShortMsg(b, from, &port, data, &length, 5000);
  });
  qm::SleepMs(100);
  int sent = dll::TB_SendShortMsg(a, args[2].c_str(), std::stoi(args[3]), "hi", 2);
  // Joined before any return: destroying a thread that is still joinable would end the process
  // through std::terminate and hide the exit code.
  reader.join();
  if (sent != 1 || read != 1) return 11;
  if (args.size() > 4) {
    // And a file of two blocks from a to b, in the window args[5].
    std::string from = args[4] + "/from.bin", to = args[4] + "/to.bin";
    // 12000 bytes are more than one packet of 8000 can hold and less than two, hence two blocks.
    if (!qmtest::WriteFile(from, std::string(12000, 'f'))) return 13;
    if (args.size() > 5 && dll::TB_SetWindow(a, std::stoi(args[5])) != std::stoi(args[5])) {
      return 17;
    }
    // The receiver is started before the sender, so the description of the file finds it ready.
    if (dll::TB_StartRev(b, to.c_str()) != 1) return 14;
    if (dll::TB_StartSend(a, args[2].c_str(), std::stoi(args[3]), from.c_str()) != 1) return 15;
    for (int socket : {b, a}) {
      int state = 0;
      // Polls for at least 10 seconds of sleep (2000 times 5 ms) while the state is 71,
      // transferring, or 79, ready to receive. It stops at the first other state; a failure, a
      // state still 0 and a transfer that never finishes all end as exit code 16. The query that
      // sees 78 also writes a trace line which the tests look for, so both channels are queried.
      for (int i = 0; i < 2000; ++i) {
        char peer[16];
        short port = 0;
        int percent = 0, elapsed = 0;
        dll::TB_QueryStatus(socket, peer, &port, &percent, &state, &elapsed);
        if (state != 71 && state != 79) break;
        qm::SleepMs(5);
      }
      if (state != 78) return 16;
    }
  }
  return dll::TB_CloseSocket(a) == 1 && dll::TB_CloseSocket(b) == 1 ? 0 : 12;
}

// The lines of a trace file without their time stamps; each line must be
// "HH:MM:SS " + text + CR LF.
std::vector<std::string> TraceLines(const fs::path& file) {
  std::string bytes = qmtest::ReadFile(file.string());
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back("<no CR LF>");
      break;
    }
    std::string line = bytes.substr(pos, end - pos);
    // In "12:34:56 text" the colons stand at 2 and 5, the space at 8, and the text begins at 9.
    // The length is tested first so that the indexes exist. A line of another shape becomes a
    // marker starting with "<no", which the message test searches for.
    bool stamped = line.size() >= 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ';
    lines.push_back(stamped ? line.substr(9) : "<no stamp>");
    pos = end + 2;
  }
  return lines;
}

// Whether `expected` appear in `lines` in this order (others between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  size_t i = 0;
  for (const std::string& l : lines) {
    // Each line can satisfy one expected entry at most, so a text listed twice must occur twice.
    // For A, B expected and A, C, B read, i goes 1, 1, 2 and the result is true.
    if (i < expected.size() && l == expected[i]) ++i;
  }
  return i == expected.size();
}

// Runs the traced host (a message, then a file of two blocks in `window`)
// with the trace on; the day folder of its log, or empty on a failure.
fs::path TracedExchange(const std::string& window) {
  std::string dir = qmtest::TempDir();
  std::string host_dir = dir + "/host";
  std::string program = qmtest::CopyProgramTo(host_dir);
  EXPECT_FALSE(program.empty());
  if (program.empty()) return {};
  {
    qmtest::WinIniScope ini(
        qmtest::WinIniWith("quelmarn", qmtest::Gb2312(u8"跟踪日志"), qmtest::Gb2312(u8"是")), dir);
    EXPECT_TRUE(ini.Ok());
    qmtest::Child child = qmtest::SpawnPeerFrom(
        program, "tb_traced_message",
        {qmtest::TestAddress(0), std::to_string(qmtest::TestPort(0)), qmtest::TestAddress(1),
         std::to_string(qmtest::TestPort(1)), dir, window});
    EXPECT_EQ(child.Wait(60000), 0);
  }
  fs::path log = fs::path(host_dir) / "log";
  std::vector<fs::path> days;
  std::error_code ec;
  // A missing log folder gives an empty iteration through the error code, and the count below then
  // reports it.
  for (const auto& e : fs::directory_iterator(log, ec)) days.push_back(e.path());
  EXPECT_EQ(days.size(), 1u);
  return days.size() == 1 ? days[0] : fs::path();
}

TEST_F(TbTraceSwitchTest, AMessageExchangeWritesItsLines) {
  // Stop-and-wait: every block has the rounds of its own.
  std::vector<fs::path> days = {TracedExchange("1")};
  ASSERT_FALSE(days[0].empty());
  int port_a = qmtest::TestPort(0), port_b = qmtest::TestPort(1);
  std::string day = days[0].filename().string();
  // Asserted before the third character is read.
  ASSERT_EQ(day.size(), 5u);
  EXPECT_EQ(day[2], '-');

  auto g = [](const char* utf8) { return qmtest::Gb2312(utf8); };
  std::vector<std::string> a_send = TraceLines(days[0] / (std::to_string(port_a) + "_send.txt"));
  EXPECT_TRUE(InOrder(a_send, {"start:----------", g(u8"发送:数据编码是ansi"),
                               g(u8"ack:接收到数据!"), "end:----------"}));
  std::vector<std::string> b_rev = TraceLines(days[0] / (std::to_string(port_b) + "_rev.txt"));
  EXPECT_TRUE(InOrder(b_rev, {"start:----------", g(u8"<<<<下面为收到的数据："), ">>>>",
                              g(u8"编码格式为ansi"), g(u8"rev:读到数据!"), g(u8"缓冲区读完，跳出"),
                              g(u8"本方crc"), g(u8"ack:回复成功!"), g(u8"清理循环跳出")}));
  // Then the file: the receiver's rounds, and each final state's query.
  EXPECT_TRUE(InOrder(b_rev, {g(u8"状态正常"), g(u8"收到数据"), g(u8"开始回复"), g(u8"回复成功"),
                              g(u8"检查是否超时"), g(u8"收到数据"), g(u8"回复成功"),
                              g(u8"收到数据"), g(u8"回复成功"), g(u8"接收成功")}));
  std::vector<std::string> b_send = TraceLines(days[0] / (std::to_string(port_b) + "_send.txt"));
  EXPECT_TRUE(InOrder(b_send, {g(u8"发送:数据编码是ansi"), g(u8"重新初始化")}))
      << "the acknowledgement, later the query that saw 78";
  std::vector<std::string> a_rev = TraceLines(days[0] / (std::to_string(port_a) + "_rev.txt"));
  EXPECT_TRUE(InOrder(a_rev, {g(u8"<<<<下面为收到的数据："), g(u8"清理循环跳出")}));
  // Starting from the message's end line makes the sending and acknowledgement lines after it
  // belong to the file transfer.
  EXPECT_TRUE(InOrder(a_send, {"end:----------", g(u8"发送:数据编码是ansi"), g(u8"ack:接收到数据!"),
                               g(u8"重新初始化")}));
  for (const auto* lines : {&a_send, &b_rev, &b_send, &a_rev}) {
    for (const std::string& l : *lines) {
      // rfind with position 0 can match only at the start of the line, so 0 means a marker. The
      // genuine lines that start with "<<<<" do not match.
      EXPECT_NE(l.rfind("<no", 0), 0u) << "a line without its time stamp or CR LF";
    }
  }
}

TEST_F(TbTraceSwitchTest, AWindowedFileWritesTheWindowsLines) {
  fs::path day = TracedExchange("64");
  ASSERT_FALSE(day.empty());
  auto g = [](const char* utf8) { return qmtest::Gb2312(utf8); };
  std::vector<std::string> a_send =
      TraceLines(day / (std::to_string(qmtest::TestPort(0)) + "_send.txt"));
  std::vector<std::string> b_rev =
      TraceLines(day / (std::to_string(qmtest::TestPort(1)) + "_rev.txt"));
  EXPECT_TRUE(InOrder(a_send, {"window:on", g(u8"发送:数据编码是ansi"), g(u8"发送:数据编码是ansi")}))
      << "both blocks after the offer was seen";
  // The description's acknowledgement carries the offer; the blocks may
  // share one acknowledgement (the second was queued before the first was
  // answered), and the last one is always answered.
  EXPECT_TRUE(InOrder(b_rev, {g(u8"开始回复"), "window:offer", g(u8"回复成功"), g(u8"收到数据"),
                              g(u8"收到数据"), g(u8"回复成功"), g(u8"接收成功")}));
  // Whole lines are compared, so the short message's own "ack:" reply line is not counted. One
  // reply is the description's, and the two blocks draw one or two more.
  const auto replies = std::count(b_rev.begin(), b_rev.end(), g(u8"回复成功"));
  EXPECT_GE(replies, 2) << "the description's and the last block's";
  EXPECT_LE(replies, 3);
}

// The day folders of a log folder, or none when it is missing.
std::vector<fs::path> DayFolders(const fs::path& log) {
  std::vector<fs::path> days;
  std::error_code ec;
  // Besides a missing folder, a plain file named "log" also gives no entries here, which the case
  // with the blocked folder depends on.
  for (const auto& e : fs::directory_iterator(log, ec)) days.push_back(e.path());
  return days;
}

TEST_F(TbTraceSwitchTest, WhereTheTraceFilesGo) {
  // Linux takes the folder from QUELMARN_LOG_DIR, else beside the host when
  // "log" may be made or written there, else the user's state folder.
  // Windows keeps them beside the host whatever the environment says.
#if defined(_WIN32)
  const bool linux_rules = false;
#else
  const bool linux_rules = true;
#endif
  struct Case {
    const char* what;
    bool set_log_dir;
    bool log_is_a_file;    // a file named "log" beside the host
    const char* expected;  // on Linux: "named", "beside", "state"
  };
  const Case cases[] = {
      {"the setting names a folder", true, false, "named"},
      {"no setting", false, false, "beside"},
      {"no setting, and log beside the host is a file", false, true, "state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = qmtest::TempDir();
    std::string host_dir = dir + "/host";
    std::string program = qmtest::CopyProgramTo(host_dir);
    ASSERT_FALSE(program.empty());
    if (c.log_is_a_file) {
      ASSERT_TRUE(qmtest::WriteFile(host_dir + "/log", "not a folder"));
    }
    const fs::path named = fs::path(dir) / "named" / "trace";  // neither level exists yet
    const fs::path state = fs::path(dir) / "state" / "quelmarn" / "log";
    const fs::path beside = fs::path(host_dir) / "log";
    {
      qmtest::EnvScope log_dir("QUELMARN_LOG_DIR",
                               c.set_log_dir ? named.string().c_str() : nullptr);
      // Set in every case, not just the one that expects it, so that a log written to the state
      // folder by mistake lands where the test looks.
      qmtest::EnvScope xdg("XDG_STATE_HOME", (dir + "/state").c_str());
      qmtest::WinIniScope ini(
          qmtest::WinIniWith("quelmarn", qmtest::Gb2312(u8"跟踪日志"), qmtest::Gb2312(u8"是")),
          dir);
      ASSERT_TRUE(ini.Ok());
      qmtest::Child child =
          qmtest::SpawnPeerFrom(program, "tb_traced_message",
                                {qmtest::TestAddress(0), std::to_string(qmtest::TestPort(0)),
                                 qmtest::TestAddress(1), std::to_string(qmtest::TestPort(1))});
      ASSERT_EQ(child.Wait(60000), 0);
    }
    // "none" matches no folder name below, so all three must then be empty: with "log" taken by a
    // file, Windows has no second place to go.
    std::string where = linux_rules ? c.expected : (c.log_is_a_file ? "none" : "beside");
    const std::pair<std::string, fs::path> folders[] = {
        {"named", named}, {"beside", beside}, {"state", state}};
    for (const auto& f : folders) {
      std::vector<fs::path> days = DayFolders(f.second);
      // The folders not chosen are checked too, so a trace written to two places fails.
      if (f.first != where) {
        EXPECT_TRUE(days.empty()) << "nothing in the " << f.first << " folder";
        continue;
      }
      ASSERT_EQ(days.size(), 1u) << "the " << f.first << " folder has the day's folder";
      EXPECT_TRUE(fs::exists(days[0] / (std::to_string(qmtest::TestPort(0)) + "_send.txt")));
      EXPECT_TRUE(fs::exists(days[0] / (std::to_string(qmtest::TestPort(1)) + "_rev.txt")));
    }
  }
}

TEST_F(TbTraceSwitchTest, WithTheTraceOffAnExchangeWritesNothing) {
  std::string dir = qmtest::TempDir();
  std::string host_dir = dir + "/host";
  std::string program = qmtest::CopyProgramTo(host_dir);
  ASSERT_FALSE(program.empty());
  {
    // The ini exists and is readable but lacks the setting, so the off state comes from the
    // missing key and not from a missing file.
    qmtest::WinIniScope ini("[mail]\r\nmapi=1\r\n", dir);
    ASSERT_TRUE(ini.Ok());
    qmtest::Child child =
        qmtest::SpawnPeerFrom(program, "tb_traced_message",
                              {qmtest::TestAddress(0), std::to_string(qmtest::TestPort(0)),
                               qmtest::TestAddress(1), std::to_string(qmtest::TestPort(1))});
    ASSERT_EQ(child.Wait(60000), 0);
  }
  // Stricter than finding no trace files: after a whole exchange not even the folder may have been
  // made.
  EXPECT_FALSE(fs::exists(fs::path(host_dir) / "log"));
}

TEST_F(TbTraceSwitchTest, TheValueYesInChineseSwitchesTheTraceOn) {
  std::string key = qmtest::Gb2312(u8"跟踪日志");
  EXPECT_TRUE(OpenMakesLogFolder(qmtest::WinIniWith("quelmarn", key, qmtest::Gb2312(u8"是"))));
}

TEST_F(TbTraceSwitchTest, AnyOtherValueLeavesItOff) {
  std::string key = qmtest::Gb2312(u8"跟踪日志");
  struct Case {
    const char* what;
    std::string ini;
  };
  // The last three cases each change one part of the setting that works, the value or the section,
  // so a reader that ignores that part fails on its own line.
  const Case cases[] = {
      {"no setting", "[mail]\r\nmapi=1\r\n"},
      {"no", qmtest::WinIniWith("quelmarn", key, qmtest::Gb2312(u8"否"))},
      {"yes in Latin letters", qmtest::WinIniWith("quelmarn", key, "yes")},
      {"another section", qmtest::WinIniWith("other", key, qmtest::Gb2312(u8"是"))},
  };
  for (const Case& c : cases) EXPECT_FALSE(OpenMakesLogFolder(c.ini)) << c.what;
}

}  // namespace
