// File transfer through the exports: between two channels of this process
// and of two processes, in both wire forms and both checksum widths, and
// against raw peers that send, answer or halt as a test needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/api.h"
#include "support/gb2312.h"
#include "support/raw_udp.h"
#include "support/tb_wire.h"
#include "support/testenv.h"
#include "tb_fixture.h"

namespace {

using tbtest::Query;
using tbtest::Status;

namespace fs = std::filesystem;
namespace wire = qmtest::wire;
using qmtest::RawUdp;

// GB2312 text of Chinese characters only (level-1 hanzi, two bytes each),
// `chars` of them, after an optional prefix.
std::string ChineseText(size_t chars, const std::string& prefix = "") {
  // Lead bytes run from B0 to D6 and trail bytes from A1 to FE, so each pair is an assigned
  // level-1 character; the last lead byte of that level, D7, is left out because its row is not
  // full. Character 0 is B0 A1 and character 1 is B1 A8. The two cycles of 39 and 94 meet again
  // only after 3666 characters, so a block lost or stored twice shows in the comparison.
  std::string s = prefix;
  for (size_t i = 0; i < chars; ++i) {
    s += static_cast<char>(0xB0 + i % 39);
    s += static_cast<char>(0xA1 + (i * 7) % 94);
  }
  return s;
}

// Whether data are our receiver's acknowledgement of a description: "1"
// to any sender, followed by the offer of a window, of block numbers that
// wrap and of the room its socket has.
bool IsDescriptionAck(const std::string& data) {
  // The number after the head depends on the receiver's socket, so it is tested for form only: at
  // least one character, and digits to the end. Data shorter than the head fail in the first
  // comparison, so a plain "1" is not taken for an offer.
  const std::string head = "1~qm:win=1024,wrap,buf=";
  if (data.compare(0, head.size(), head) != 0 || data.size() == head.size()) return false;
  return data.find_first_not_of("0123456789", head.size()) == std::string::npos;
}

using tbtest::WaitFinal;

// Each test plays one or both ends of a transfer. Where an end is a raw socket, the test builds
// that end's packets with the helpers below and must answer each packet itself, since the channel
// goes on only when it is answered. Packet number 0 is the description, whose data are the file
// size in decimal, and the blocks count from 1.
class TbFileTest : public tbtest::FormTest {
 protected:
  TbFileTest() : FormTest(2000) {}
  void SetUp() override {
    FormTest::SetUp();
    dir_ = qmtest::TempDir();
  }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  // File content this form carries: any bytes in the binary form, text in
  // the text form.
  std::string Content(size_t size, std::uint32_t seed) const {
    return tbtest::FormContent(GetParam(), size, seed);
  }
  // A failed decoding is recorded and the packet still returned, since the ASSERT macros cannot be
  // used in a function that returns a value. The caller goes on with whatever the packet then
  // holds.
  wire::Packet Decode(const std::string& dg) const {
    wire::Packet p;
    EXPECT_TRUE(wire::Decode(dg, text(), &p));
    return p;
  }
  // A terminate reply has the kind of an acknowledgement, 5, and differs from one in its data,
  // "75" in place of "1" or "0". It is built with 32 in the forms of either checksum width,
  // whereas a file packet follows width().
  std::string Terminate(int serial, int number) const {
    return Encode(wire::Make(5, serial, number, "75", 32));
  }
  std::string FilePacket(int serial, int number, const std::string& data) const {
    return Encode(wire::Make(128, serial, number, data, width()));
  }
  // The next datagram at a raw socket, decoded.
  wire::Packet Next(RawUdp& raw, int timeout_ms = 5000) {
    // A missing datagram fails the test but does not stop it: the caller gets a default packet. A
    // loop around this call therefore needs an exit that such a packet meets, or it would go round
    // again after each time-out.
    std::string dg;
    if (!raw.Receive(&dg, timeout_ms)) {
      ADD_FAILURE() << "no datagram";
      return wire::Packet{};
    }
    return Decode(dg);
  }

  std::string dir_;
};

// Each TEST_P of this fixture runs once for each form, and GetParam() gives the form of the
// current run. Expected values must therefore hold in all the forms or be derived from width() and
// text().
INSTANTIATE_TEST_SUITE_P(Forms, TbFileTest, tbtest::AllForms(), tbtest::FormName);

TEST_P(TbFileTest, TheWireShowsADescriptionThenBlocksOfTheLimit) {
  struct Case {
    size_t size;
    std::vector<size_t> blocks;
  };
  // The sizes cover a short last block (20000 = 8000 + 8000 + 4000), a file of exactly one full
  // block, after which no empty block may follow, and the smallest file that can be sent.
  for (const Case& c : {Case{20000, {8000, 8000, 4000}}, Case{8000, {8000}}, Case{1, {1}}}) {
    SCOPED_TRACE(c.size);
    RawUdp receiver(host_b_, raw_port_);
    ASSERT_TRUE(receiver.Bound());
    int a = Open(host_a_, port_a_);
    ASSERT_GT(a, 0);
    std::string content = Content(c.size, 1);
    std::string path = Path("send.bin");
    ASSERT_TRUE(qmtest::WriteFile(path, content));
    std::int64_t started = qmtest::NowMs();
    ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), raw_port_, path.c_str()), 1);

    // The description announces the size alone. Its serial is chosen by the sender, so the test
    // reads it here and repeats it in each answer; the blocks must carry the same one.
    wire::Packet d = Next(receiver);
    EXPECT_EQ(d.kind, 128);
    EXPECT_EQ(d.number, 0);
    EXPECT_EQ(d.data, std::to_string(c.size));
    EXPECT_EQ(d.checksum, wire::Digits(d.data, width()));
    // The plain "1" offers no window, so the sender keeps to one block at a time. The loop below
    // depends on that: each block arrives only after the one before it was answered.
    receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1"));
    std::string received;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      wire::Packet b = Next(receiver);
      EXPECT_EQ(b.kind, 128);
      EXPECT_EQ(b.serial, d.serial);
      EXPECT_EQ(b.number, static_cast<int>(i + 1));
      EXPECT_EQ(b.data.size(), c.blocks[i]);
      EXPECT_EQ(b.checksum, wire::Digits(b.data, width()));
      received += b.data;
      // The query must stand between the arrival of block 2 and its answer. The arrival proves
      // that the acknowledgement of block 1 was taken, and once block 2 is answered the percentage
      // may move on at any moment.
      if (c.size == 20000 && i == 1) {
        // Block 2 is out, block 1 confirmed: 8000 of 20000 bytes.
        Status s = Query(a);
        EXPECT_EQ(s.state, QM_TB_STATE_TRANSFERRING);
        EXPECT_EQ(s.percent, 40);
        EXPECT_EQ(s.peer, host_b_);
        EXPECT_EQ(s.port, raw_port_);
        EXPECT_GE(s.elapsed, 0);
        EXPECT_LE(s.elapsed, qmtest::NowMs() - started) << "counted from the start of the send";
      }
      receiver.SendTo(host_a_, port_a_, Ack(d.serial, b.number, "1"));
    }
    EXPECT_EQ(received, content);
    // WaitFinal takes the one report of the final state. The query after it must therefore find an
    // idle channel whose elapsed time and percentage are back at 0.
    Status s = WaitFinal(a);
    EXPECT_EQ(s.state, QM_TB_STATE_SUCCEEDED);
    EXPECT_EQ(s.percent, 100);
    s = Query(a);
    EXPECT_EQ(s.state, QM_TB_STATE_IDLE) << "the final state is reported once";
    EXPECT_EQ(s.elapsed, 0);
    EXPECT_EQ(s.percent, 0);
    std::string dg;
    EXPECT_FALSE(receiver.Receive(&dg, 200)) << "nothing after the last block";
    EXPECT_EQ(qmtest::ReadFile(path), content) << "the sender never changes its file";
    // The next case opens the same address and port, so the channel is closed within the loop. The
    // list of open handles is emptied with it, as the handle in it is no longer valid.
    EXPECT_EQ(dll::TB_CloseSocket(a), 1);
    open_.clear();
  }
}

TEST_P(TbFileTest, FilesTravelBetweenTwoChannels) {
  int a = Open(host_a_, port_a_);
  int b = Open(host_b_, port_b_);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // At the packet size of 8000 these are 3 blocks, 1 block and 16 blocks (15 of 8000 bytes and one
  // of 3457). The size is also the seed, so the rounds differ in content and a file left in to.bin
  // by the round before cannot pass for the new one.
  for (size_t size : {20000u, 8000u, 123457u}) {
    SCOPED_TRACE(size);
    std::string content = Content(size, static_cast<std::uint32_t>(size));
    std::string from = Path("from.bin"), to = Path("to.bin");
    ASSERT_TRUE(qmtest::WriteFile(from, content));
    // The reception starts first, so that the channel is ready when the description comes. From
    // the second round on the target file exists already and has to be replaced, also by a shorter
    // file: 8000 bytes follow 20000.
    ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
    EXPECT_EQ(Query(b).state, QM_TB_STATE_READY);
    ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), port_b_, from.c_str()), 1);
    Status sent = WaitFinal(a);
    Status got = WaitFinal(b);
    EXPECT_EQ(sent.state, QM_TB_STATE_SUCCEEDED);
    EXPECT_EQ(got.state, QM_TB_STATE_SUCCEEDED);
    EXPECT_EQ(got.peer, host_a_);
    EXPECT_EQ(got.port, port_a_);
    EXPECT_EQ(got.percent, 100);
    EXPECT_EQ(qmtest::ReadFile(to), content);
    EXPECT_EQ(qmtest::ReadFile(from), content);
  }
}

TEST_P(TbFileTest, StartSendRefusesFilesItCannotSend) {
  int a = Open(host_a_, port_a_);
  ASSERT_GT(a, 0);
  std::string empty = Path("empty.bin");
  ASSERT_TRUE(qmtest::WriteFile(empty, ""));
  // The limit is tested from both sides. A path of 1024 characters is refused for its length with
  // -14, while one of 1023 passes that test and fails only because no such file exists, with -1.
  std::string long_path(1024, 'x');
  struct Case {
    const char* what;
    std::string path;
    int rc;
  };
  const Case cases[] = {
      {"missing", Path("missing.bin"), -1},
      {"a folder", dir_, -1},
      {"empty", empty, -12},
      {"1024 characters", long_path, -14},
      {"1023 characters, missing", std::string(1023, 'x'), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dll::TB_StartSend(a, host_b_.c_str(), port_b_, c.path.c_str()), c.rc);
    // A refusal comes back from the start call itself and leaves nothing to report. The channel
    // must show no peer either, and since all cases share it, a state left behind by one would
    // spoil the next.
    Status s = Query(a);
    EXPECT_EQ(s.state, QM_TB_STATE_IDLE) << "the channel is left idle";
    EXPECT_EQ(s.peer, "");
  }
  // A reception has the same limit on its path, tested before the channel changes state.
  EXPECT_EQ(dll::TB_StartRev(a, long_path.c_str()), QM_TB_ERR_PATH_TOO_LONG);
  EXPECT_EQ(Query(a).state, QM_TB_STATE_IDLE);
}

TEST_P(TbFileTest, AFileOfMoreBlocksThanNumbersGoesOnlyToAReceiverWhoseNumbersWrap) {
  struct Case {
    int limit;
    size_t size;
    bool too_many;
  };
  // Block numbers have 16 bits and 0 is the description: 65535 blocks. A
  // receiver of the original kind confirms the description with a plain
  // "1": a file of more blocks then ends before any block goes.
  const Case cases[] = {
      {1, 65535, false}, {1, 65536, true}, {1, 65541, true}, {2, 131070, false}, {2, 131071, true},
  };
  RawUdp receiver(host_b_, raw_port_);
  ASSERT_TRUE(receiver.Bound());
  std::string path = Path("blocks.bin");
  // At packet size 1 the bytes are the blocks, so 65535 is the last size that fits. At packet size
  // 2, 131070 bytes make 65535 blocks, and 131071 bytes need one more block for the odd byte,
  // 65536 in all.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes at packet size " + std::to_string(c.limit));
    // The packet size is fixed when a channel is opened, so each case opens its own channel. The
    // raw receiver is shared by the cases and has to be left without waiting datagrams.
    int a = Open(host_a_, port_a_, 1, 2000, c.limit);
    ASSERT_GT(a, 0);
    ASSERT_TRUE(qmtest::WriteFile(path, Content(c.size, 9)));
    EXPECT_EQ(dll::TB_StartSend(a, host_b_.c_str(), raw_port_, path.c_str()), 1);
    std::string dg;
    ASSERT_TRUE(receiver.Receive(&dg));
    wire::Packet d = Decode(dg);
    EXPECT_EQ(d.number, 0);
    EXPECT_EQ(d.data, std::to_string(c.size)) << "the description goes out";
    // Whether the file fits is settled only by this answer, since an offer in it could allow
    // numbers that wrap. That is why the start succeeds and the description goes out in every
    // case, and the failure shows as a final state.
    receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1"));
    if (c.too_many) {
      EXPECT_EQ(WaitFinal(a).state, QM_TB_ERR_FILE_TOO_LARGE);
      EXPECT_FALSE(receiver.Receive(&dg, 200)) << "no block goes out";
      Status s = Query(a);
      EXPECT_EQ(s.state, QM_TB_STATE_IDLE) << "the channel is left idle";
    } else {
      ASSERT_TRUE(receiver.Receive(&dg));
      EXPECT_EQ(Decode(dg).number, 1) << "stop-and-wait from block 1";
      EXPECT_FALSE(receiver.Receive(&dg, 100)) << "one block at a time";
      // Sending the remaining blocks one at a time would take long, so a case that fits is stopped
      // once its first block has gone. The loop after the halt takes what is still on its way,
      // such as the terminate reply, or the next case would read it as its description.
      EXPECT_EQ(dll::TB_Halt(a), 1);
      while (receiver.Receive(&dg, 100)) {
      }
    }
    EXPECT_EQ(dll::TB_CloseSocket(a), 1);
    open_.clear();
  }
  // A size the description cannot carry is refused at the start.
  int a = Open(host_a_, port_a_, 1, 2000, 8000);
  ASSERT_GT(a, 0);
  std::string huge = Path("huge.bin");
  {
    // 2147483648 bytes, sparse: one byte at the end, no disk used.
    std::FILE* f = std::fopen(huge.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The seek goes to offset 2147483647 and the byte written there makes the size 2147483648. The
    // offset is passed as a 64-bit value, and the result is kept until the stream is closed, so
    // that a failed write does not leave the file open.
    const bool written = fseeko64(f, 2147483647LL, SEEK_SET) == 0 && std::fputc(1, f) == 1;
    ASSERT_EQ(std::fclose(f), 0);
    ASSERT_TRUE(written);
  }
  // With an error code to fill in, the removal does not throw if it fails, so a leftover file
  // cannot end the test.
  std::error_code ec;
  EXPECT_EQ(dll::TB_StartSend(a, host_b_.c_str(), raw_port_, huge.c_str()),
            QM_TB_ERR_FILE_TOO_LARGE);
  std::string dg;
  EXPECT_FALSE(receiver.Receive(&dg, 200)) << "nothing goes out";
  EXPECT_EQ(Query(a).state, QM_TB_STATE_IDLE);
  fs::remove(huge, ec);
  char text[64];
  EXPECT_EQ(dll::TB_GetErrMsg(-15, text), 1);
  EXPECT_STREQ(text, "-15") << "the code has no text of its own";
}

TEST_P(TbFileTest, PacketZeroAfterTheLastBlockNumberEndsTheReception) {
  // A sender whose 16-bit block number wraps sends block 65536 as number 0
  // with the transfer's serial. Whatever its data, the reception fails and
  // leaves no file, rather than start the file again.
  const std::string wrapped = width() == 16 ? "16" : "zz";
  RawUdp sender(host_a_, raw_port_);
  ASSERT_TRUE(sender.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  std::string to = Path("wrapped.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  // The announced size must exceed what 65535 one-byte blocks bring, or the reception would
  // succeed before the number wraps. With 70000 announced, 4465 bytes are still missing after the
  // last number, and the query after the loop still finds the transfer running.
  sender.SendTo(host_b_, port_b_, FilePacket(50, 0, "70000"));
  EXPECT_EQ(Next(sender).number, 0);
  // 65535 one-byte blocks, a batch at a time (the receiver's socket holds
  // a batch), each acknowledged.
  constexpr int kBatch = 100;
  // The last batch is shorter: it starts at 65501 and holds the 35 blocks up to 65535. Waiting for
  // the acknowledgement of a whole batch before sending the next bounds how much can pile up in
  // the receiver's socket.
  for (int first = 1; first <= 65535; first += kBatch) {
    const int last = std::min(65535, first + kBatch - 1);
    for (int n = first; n <= last; ++n) sender.SendTo(host_b_, port_b_, FilePacket(50, n, "b"));
    wire::Packet ack;
    // One acknowledgement may answer several blocks, so their count is not known and the loop
    // reads on to the last number. Anything other than a positive acknowledgement ends it too, and
    // the assertions that follow then report it.
    do {
      ack = Next(sender);
    } while (ack.number != last && ack.kind == 5 && ack.data == "1");
    ASSERT_EQ(ack.number, last);
    ASSERT_EQ(ack.data, "1");
  }
  EXPECT_EQ(Query(b).state, 71);
  // The packet repeats the serial of the transfer with number 0, after block 65535. It is answered
  // by a terminate reply that also carries number 0, and the partial file is deleted.
  sender.SendTo(host_b_, port_b_, FilePacket(50, 0, wrapped));
  std::string dg;
  ASSERT_TRUE(sender.Receive(&dg));
  EXPECT_EQ(dg, Terminate(50, 0));
  EXPECT_EQ(WaitFinal(b).state, 122);
  EXPECT_FALSE(qmtest::FileExists(to)) << "no truncated file is left as if complete";
}

// Blocks that are queued together (a window) may share one cumulative
// acknowledgement, but the last of them is answered at once, also when
// what follows in the queue is no block (here a datagram too short), and
// well before the half time-out at which an acknowledgement goes again.
TEST_P(TbFileTest, BlocksQueuedTogetherAreAnsweredAtOnceAndCumulatively) {
  RawUdp sender(host_a_, raw_port_);
  ASSERT_TRUE(sender.Bound());
  // The time-out is 4000 ms so that half of it, 2000 ms, lies beyond the 1500 ms each read below
  // waits. An acknowledgement that came only with the repeat would miss its read and fail the
  // test.
  int b = Open(host_b_, port_b_, 1, 4000);
  ASSERT_GT(b, 0);
  std::string to = Path("queued.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  // 40 bytes announce 10 blocks of 4: five are sent in one go, the other five one by one. The file
  // is thus not complete after the first group, and the acknowledgements seen there are those of a
  // running transfer.
  sender.SendTo(host_b_, port_b_, FilePacket(60, 0, "40"));
  for (int n = 1; n <= 5; ++n) sender.SendTo(host_b_, port_b_, FilePacket(60, n, "abcd"));
  sender.SendTo(host_b_, port_b_, "x");
  wire::Packet d = Next(sender, 1500);
  EXPECT_EQ(d.number, 0);
  EXPECT_TRUE(IsDescriptionAck(d.data)) << d.data;
  std::vector<int> acks;
  // How the five blocks are shared among acknowledgements depends on timing, so anything from one
  // to five answers passes. The numbers must rise strictly and end at 5, as in 2, 5 or in 1, 2, 3,
  // 4, 5.
  while (acks.empty() || acks.back() < 5) {
    std::string dg;
    ASSERT_TRUE(sender.Receive(&dg, 1500))
        << "acknowledged so far: " << ::testing::PrintToString(acks);
    wire::Packet p = Decode(dg);
    EXPECT_EQ(p.kind, 5);
    EXPECT_EQ(p.data, "1");
    if (!acks.empty()) {
      EXPECT_GT(p.number, acks.back()) << "cumulative, never back";
    }
    acks.push_back(p.number);
  }
  EXPECT_EQ(acks.back(), 5);
  EXPECT_LE(acks.size(), 5u);
  // Block 10 differs from the rest, so the comparison at the end also shows that the last block
  // was stored in its place.
  for (int n = 6; n <= 10; ++n) {
    sender.SendTo(host_b_, port_b_, FilePacket(60, n, n == 10 ? "wxyz" : "abcd"));
    EXPECT_EQ(Next(sender, 1500).number, n) << "alone in the queue: answered at once";
  }
  EXPECT_EQ(WaitFinal(b).state, 78);
  std::string whole;
  for (int n = 1; n <= 9; ++n) whole += "abcd";
  EXPECT_EQ(qmtest::ReadFile(to), whole + "wxyz");
}

TEST_P(TbFileTest, ALateCopyOfTheDescriptionLeavesTheReceptionGoingOn) {
  RawUdp sender(host_a_, raw_port_);
  ASSERT_TRUE(sender.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  std::string to = Path("late.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  // 12 bytes make three blocks of 4. The description is repeated once before any block and once
  // after two of them; the repeats are the same packet, and both are answered with the full offer.
  sender.SendTo(host_b_, port_b_, FilePacket(50, 0, "12"));
  EXPECT_EQ(Next(sender).number, 0);
  // A copy of the description before any block (its acknowledgement was
  // lost) is still the description: answered again.
  sender.SendTo(host_b_, port_b_, FilePacket(50, 0, "12"));
  wire::Packet again = Next(sender);
  EXPECT_EQ(again.number, 0);
  EXPECT_TRUE(IsDescriptionAck(again.data)) << again.data;
  for (int n = 1; n <= 2; ++n) {
    sender.SendTo(host_b_, port_b_, FilePacket(50, n, "abcd"));
    EXPECT_EQ(Next(sender).number, n);
  }
  // Late, after blocks: answered, and the file goes on where it was.
  sender.SendTo(host_b_, port_b_, FilePacket(50, 0, "12"));
  again = Next(sender);
  EXPECT_EQ(again.number, 0);
  EXPECT_TRUE(IsDescriptionAck(again.data)) << again.data;
  // The repeated description alone has not reset anything. What the sender means by it shows in
  // the next block: number 3 continues the file, whereas block 1 would start it again.
  EXPECT_EQ(Query(b).state, 71);
  sender.SendTo(host_b_, port_b_, FilePacket(50, 3, "wxyz"));
  EXPECT_EQ(Next(sender).number, 3);
  EXPECT_EQ(WaitFinal(b).state, 78);
  EXPECT_EQ(qmtest::ReadFile(to), "abcdabcdwxyz");
}

TEST_P(TbFileTest, ASenderThatStartsAgainWithItsSerialStartsTheFileAgain) {
  // A sender built to the original protocol that starts over keeps its
  // serial: its description, then block 1 again.
  RawUdp sender(host_a_, raw_port_);
  ASSERT_TRUE(sender.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  std::string to = Path("restart.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  // The file has 9 bytes in three blocks of 3. Two blocks are stored before the restart, so the
  // old bytes would remain in front of the new ones if the file were not started again.
  sender.SendTo(host_b_, port_b_, FilePacket(60, 0, "9"));
  EXPECT_EQ(Next(sender).number, 0);
  for (int n = 1; n <= 2; ++n) {
    sender.SendTo(host_b_, port_b_, FilePacket(60, n, "old"));
    EXPECT_EQ(Next(sender).number, n);
  }
  sender.SendTo(host_b_, port_b_, FilePacket(60, 0, "9"));
  EXPECT_EQ(Next(sender).number, 0);
  const char* blocks[] = {"new", "abc", "xyz"};
  // After the same serial and the same size, block 1 is what tells a restart from a late copy of
  // the description. It holds other bytes than before, so taking it for a repeat of the old block
  // 1 would leave "old" at the head of the file.
  for (int n = 1; n <= 3; ++n) {
    sender.SendTo(host_b_, port_b_, FilePacket(60, n, blocks[n - 1]));
    wire::Packet ack = Next(sender);
    EXPECT_EQ(ack.number, n);
    EXPECT_EQ(ack.data, "1");
  }
  EXPECT_EQ(WaitFinal(b).state, 78);
  EXPECT_EQ(qmtest::ReadFile(to), "newabcxyz") << "no bytes of the first start remain";

  // Another size with the same serial is another file: started at once.
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  sender.SendTo(host_b_, port_b_, FilePacket(61, 0, "6"));
  EXPECT_EQ(Next(sender).number, 0);
  sender.SendTo(host_b_, port_b_, FilePacket(61, 1, "abc"));
  EXPECT_EQ(Next(sender).number, 1);
  // The size changes from 6 to 2 under serial 61, so there is no need to wait for a block to see
  // that the file is a new one. The percentage drops from 50 to 0 with the description itself.
  sender.SendTo(host_b_, port_b_, FilePacket(61, 0, "2"));
  EXPECT_EQ(Next(sender).number, 0);
  EXPECT_EQ(Query(b).percent, 0);
  sender.SendTo(host_b_, port_b_, FilePacket(61, 1, "ok"));
  EXPECT_EQ(Next(sender).number, 1);
  EXPECT_EQ(WaitFinal(b).state, 78);
  EXPECT_EQ(qmtest::ReadFile(to), "ok");
}

TEST_P(TbFileTest, ACopyOfTheLastBlockIsAnsweredAfterTheReceptionEnded) {
  // The acknowledgement of the last block was lost: the sender sends the
  // block again, and the receiver, whole and reporting so, answers it.
  RawUdp sender(host_a_, raw_port_);
  ASSERT_TRUE(sender.Bound());
  // The time-out is short, 300 ms, because the receiver goes on repeating the last acknowledgement
  // for a while after the end, and the test has to sit through some of those repeats.
  int b = Open(host_b_, port_b_, 3, 300);
  ASSERT_GT(b, 0);
  std::string to = Path("last.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  sender.SendTo(host_b_, port_b_, FilePacket(70, 0, "8"));
  EXPECT_EQ(Next(sender).number, 0);
  sender.SendTo(host_b_, port_b_, FilePacket(70, 1, "abcd"));
  EXPECT_EQ(Next(sender).number, 1);
  sender.SendTo(host_b_, port_b_, FilePacket(70, 2, "efgh"));
  EXPECT_EQ(Next(sender).number, 2);
  EXPECT_EQ(WaitFinal(b).state, 78) << "reported at once";
  EXPECT_EQ(qmtest::ReadFile(to), "abcdefgh");
  EXPECT_EQ(Query(b).state, 70) << "and idle after it was reported";
  // Repeats that the receiver sends by itself look the same as answers to these copies, so either
  // satisfies the checks. What matters is serial 70, block 2 and a positive answer, although the
  // channel already reports idle.
  for (int copy = 0; copy < 2; ++copy) {
    sender.SendTo(host_b_, port_b_, FilePacket(70, 2, "efgh"));
    wire::Packet again = Next(sender);
    EXPECT_EQ(again.serial, 70);
    EXPECT_EQ(again.number, 2);
    EXPECT_EQ(again.data, "1");
  }
  EXPECT_EQ(qmtest::ReadFile(to), "abcdefgh") << "not written again";
  // Only the last block's copies: nothing else is answered (what comes is
  // the last block's acknowledgement, which the receiver repeats while the
  // sender may still wait for it).
  std::string dg;
  // Neither an earlier block of the same transfer nor the last number under another serial may
  // draw an answer. Repeats for block 2 can still arrive, so the loop accepts those alone and ends
  // after 200 ms of silence.
  sender.SendTo(host_b_, port_b_, FilePacket(70, 1, "abcd"));
  sender.SendTo(host_b_, port_b_, FilePacket(71, 2, "efgh"));
  while (sender.Receive(&dg, 200)) EXPECT_EQ(dg, Ack(70, 2, "1"));
  // The next exchange takes the channel: a new reception is answered by
  // the new one only.
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  // The copy that was answered positively a moment ago now meets a reception without a
  // description, and gets the terminate reply. The new start has thus ended the answers for the
  // old transfer.
  sender.SendTo(host_b_, port_b_, FilePacket(70, 2, "efgh"));
  ASSERT_TRUE(sender.Receive(&dg));
  EXPECT_EQ(dg, Terminate(70, 2)) << "a block before any description is turned away";
  EXPECT_EQ(dll::TB_Halt(b), 1);
}

TEST_P(TbFileTest, TheSenderResendsOnItsTimeOutOnlyNeverOnACopiedOrStaleAck) {
  RawUdp receiver(host_b_, raw_port_);
  ASSERT_TRUE(receiver.Bound());
  const int timeout = 600;
  // At packet size 4 the 12 bytes make three blocks, one for each situation: a resend after the
  // time-out, a stale acknowledgement while waiting, and a plain finish.
  int a = Open(host_a_, port_a_, 3, timeout, 4);
  ASSERT_GT(a, 0);
  std::string from = Path("from.bin");
  ASSERT_TRUE(qmtest::WriteFile(from, Content(12, 5)));
  ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), raw_port_, from.c_str()), 1);
  wire::Packet d = Next(receiver);
  ASSERT_EQ(d.number, 0);
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1"));
  wire::Packet b1 = Next(receiver);
  ASSERT_EQ(b1.number, 1);
  // The time is taken when block 1 has arrived, which is a little after it was sent. The resend
  // can therefore seem early by that delay, and the bound below allows 50 ms for it.
  std::int64_t sent_at = qmtest::NowMs();
  // The description's acknowledgement again (copied by the link), twice:
  // block 1 is not sent again for it.
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1"));
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1"));
  wire::Packet again = Next(receiver, 5000);
  EXPECT_EQ(again.number, 1) << "the resend of the unanswered block";
  EXPECT_GE(qmtest::NowMs() - sent_at, timeout - 50) << "only once its time-out has passed";
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 1, "1"));
  // This copy reaches the sender when block 2 is the one waiting. Taken for an answer to block 2,
  // it would release block 3 too early or upset the count.
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 1, "1"));  // a copy
  wire::Packet b2 = Next(receiver);
  EXPECT_EQ(b2.number, 2);
  sent_at = qmtest::NowMs();
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 2, "1"));
  // Block 3 must come because block 2 was answered. Coming sooner than the time-out of 600 ms
  // shows that no resend was needed to move the transfer on.
  wire::Packet b3 = Next(receiver);
  EXPECT_EQ(b3.number, 3);
  EXPECT_LT(qmtest::NowMs() - sent_at, timeout) << "the copy of ack 1 sent nothing early";
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 3, "1"));
  EXPECT_EQ(WaitFinal(a).state, 78);
  std::string dg;
  EXPECT_FALSE(receiver.Receive(&dg, 100)) << "no block went twice but the one timed out";
}

TEST_P(TbFileTest, ChineseTextTravelsWholeAtAnyPacketSize) {
  const std::string content = ChineseText(6000);
  std::string from = Path("chinese.txt"), to = Path("chinese-received.txt");
  ASSERT_TRUE(qmtest::WriteFile(from, content));
  // The text has 12000 bytes. The odd limits 7 and 7999 fall within a character: text blocks then
  // hold 6 and 7998 bytes, while binary blocks use the limit in full, 1715 of them at 7 against
  // 2000 text blocks. The even limits 1000 and 8000 part no character, as all of them start at
  // even offsets.
  for (int limit : {7, 1000, 7999, 8000}) {
    SCOPED_TRACE("packet size " + std::to_string(limit));
    int a = Open(host_a_, port_a_, 3, 2000, limit);
    int b = Open(host_b_, port_b_, 3, 2000, limit);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
    ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), port_b_, from.c_str()), 1);
    EXPECT_EQ(WaitFinal(a).state, QM_TB_STATE_SUCCEEDED);
    EXPECT_EQ(WaitFinal(b).state, QM_TB_STATE_SUCCEEDED);
    EXPECT_EQ(qmtest::ReadFile(to), content);
    dll::TB_CloseSocket(a);
    dll::TB_CloseSocket(b);
    open_.clear();
  }
}

// Binary blocks are bytes; these are the text form's.
class TbTextFileTest : public TbFileTest {};
// A fixture of its own restricts these tests to the text forms, since a suite is instantiated for
// its fixture as a whole. The helpers are inherited, but the tests written for TbFileTest are not
// run again here.
INSTANTIATE_TEST_SUITE_P(Forms, TbTextFileTest, tbtest::TextForms(), tbtest::FormName);

TEST_P(TbTextFileTest, TextBlocksEndBeforeACharacterTheyWouldPart) {
  // A receiver as the first implementations were: it converts each block
  // back to GB2312, tests its checksum and takes it, whatever its length.
  RawUdp receiver(host_b_, raw_port_);
  ASSERT_TRUE(receiver.Bound());
  const int limit = 7;
  int a = Open(host_a_, port_a_, 1, 5000, limit);
  ASSERT_GT(a, 0);
  // An ASCII byte first, so that characters straddle the even offsets too.
  const std::string content = ChineseText(40, "a") + "z";
  std::string from = Path("mixed.txt");
  ASSERT_TRUE(qmtest::WriteFile(from, content));
  ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), raw_port_, from.c_str()), 1);
  wire::Packet d = Next(receiver);
  ASSERT_EQ(d.data, std::to_string(content.size()));
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1"));
  // Each block is answered as it comes and converted once the sender is
  // done (the system's converter loads modules of its own meanwhile).
  std::vector<wire::Packet> blocks;
  std::string dg;
  // A wait of 500 ms without a datagram means the sender has finished. The bound of 100 blocks
  // stands far above the 14 expected and only keeps a sender that never stops from holding the
  // test.
  while (blocks.size() < 100 && receiver.Receive(&dg, 500)) {
    wire::Packet b = Decode(dg);
    ASSERT_EQ(b.number, static_cast<int>(blocks.size() + 1));
    blocks.push_back(b);
    receiver.SendTo(host_a_, port_a_, Ack(d.serial, b.number, "1"));
  }
  EXPECT_EQ(WaitFinal(a).state, QM_TB_STATE_SUCCEEDED);
  std::string received;
  std::vector<size_t> lengths;
  for (const wire::Packet& b : blocks) {
    // A block that ended in half a character could not be converted, and the empty result would
    // stop the test. The checksum is compared with that of the converted bytes, because it covers
    // the GB2312 text and not the form the text has on the wire.
    std::string block = qmtest::Gb2312(b.data.c_str());
    ASSERT_FALSE(block.empty()) << "block " << b.number << " is whole characters";
    EXPECT_EQ(b.checksum, wire::Digits(block, width()));
    EXPECT_LE(block.size(), static_cast<size_t>(limit));
    lengths.push_back(block.size());
    received += block;
  }
  EXPECT_EQ(received, content);
  // "a" and three characters, then three characters a block, a byte short
  // of the limit, and the rest.
  ASSERT_GE(lengths.size(), 2u);
  EXPECT_EQ(lengths[0], 7u);
  EXPECT_EQ(lengths[1], 6u);

  // Blocks a byte short count towards the 65535 numbers: at packet size 2,
  // "a", 65534 characters and "z" need 65536 blocks (131070 bytes, which
  // the binary form sends in 65535). The start returns at once, the count
  // is the worker's, and the transfer fails before anything goes out.
  int two_port = qmtest::TestPort(3);
  int two = Open(host_a_, two_port, 1, 5000, 2);
  ASSERT_GT(two, 0);
  // This half uses ports of its own, because the first channel and its raw receiver are still open
  // on theirs.
  RawUdp quiet(host_b_, qmtest::TestPort(4));
  ASSERT_TRUE(quiet.Bound());
  std::string many = Path("many.txt");
  ASSERT_TRUE(qmtest::WriteFile(many, ChineseText(65534, "a") + "z"));
  EXPECT_EQ(dll::TB_StartSend(two, host_b_.c_str(), quiet.port(), many.c_str()), 1);
  ASSERT_TRUE(quiet.Receive(&dg));
  wire::Packet description = Decode(dg);
  EXPECT_EQ(description.number, 0);
  quiet.SendTo(host_a_, two_port, Ack(description.serial, 0, "1"));  // no offer
  // The description has gone out and its answer held no offer, so the numbers cannot wrap. The
  // first block holds "a" alone, as half a character may not follow it; with 65534 characters and
  // "z" that makes 65536 blocks, one too many.
  EXPECT_EQ(WaitFinal(two).state, QM_TB_ERR_FILE_TOO_LARGE);
  EXPECT_EQ(Query(two).state, QM_TB_STATE_IDLE);
  EXPECT_FALSE(quiet.Receive(&dg, 100)) << "no block went out";
  // One character fewer fits, and goes.
  ASSERT_TRUE(qmtest::WriteFile(many, ChineseText(65533, "a") + "z"));
  EXPECT_EQ(dll::TB_StartSend(two, host_b_.c_str(), quiet.port(), many.c_str()), 1);
  ASSERT_TRUE(quiet.Receive(&dg));
  EXPECT_EQ(Decode(dg).number, 0);
  EXPECT_EQ(dll::TB_Halt(two), 1);
}

TEST_P(TbFileTest, ABusyChannelRefusesOtherExchanges) {
  RawUdp sender(host_a_, raw_port_);
  ASSERT_TRUE(sender.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  std::string to = Path("to.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  char addr[16];
  short port = 0, length = 0;
  char data[16];
  // A busy channel refuses with its own state as the result: the ready state while it waits for a
  // description, the transferring state once one has come, as the call further down shows. Each
  // kind of exchange is tried, since each would otherwise read from or send through the same
  // socket.
  EXPECT_EQ(dll::TB_SendShortMsg(b, host_a_.c_str(), raw_port_, "x", 1), QM_TB_STATE_READY);
  EXPECT_EQ(dll::TB_ReadShortMsg(b, addr, &port, data, &length, 100), QM_TB_STATE_READY);
  EXPECT_EQ(dll::TB_StartRev(b, to.c_str()), QM_TB_STATE_READY);
  std::string from = Path("from.bin");
  ASSERT_TRUE(qmtest::WriteFile(from, "abc"));
  EXPECT_EQ(dll::TB_StartSend(b, host_a_.c_str(), raw_port_, from.c_str()), QM_TB_STATE_READY);
  std::string dg;
  EXPECT_FALSE(sender.Receive(&dg, 200)) << "the refused send sent nothing";

  // The reception still owns the socket: nothing drained its packets.
  sender.SendTo(host_b_, port_b_, FilePacket(9, 0, "3"));
  wire::Packet ack = Next(sender);
  EXPECT_EQ(ack.kind, 5);
  EXPECT_TRUE(IsDescriptionAck(ack.data)) << ack.data;
  EXPECT_EQ(dll::TB_SendShortMsg(b, host_a_.c_str(), raw_port_, "x", 1), QM_TB_STATE_TRANSFERRING);
  sender.SendTo(host_b_, port_b_, FilePacket(9, 1, "abc"));
  EXPECT_EQ(Next(sender).number, 1);
  EXPECT_EQ(WaitFinal(b).state, QM_TB_STATE_SUCCEEDED);
  EXPECT_EQ(qmtest::ReadFile(to), "abc");
}

TEST_P(TbFileTest, HaltingAReceiverThatWaitsForADescription) {
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  std::string to = Path("kept.bin");
  ASSERT_TRUE(qmtest::WriteFile(to, "old content"));
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  // The pause gives the reception time to settle into its wait, so that the halt has to interrupt
  // it. No description ever comes, and until one does the existing file must not be emptied.
  qm::SleepMs(50);
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::TB_Halt(b), 1);
  EXPECT_LT(qmtest::NowMs() - start, 2000);
  EXPECT_EQ(Query(b).state, QM_TB_STATE_IDLE);
  EXPECT_EQ(qmtest::ReadFile(to), "old content") << "a file it did not create stays";
  // A second halt succeeds as well, so a caller need not ask for the state before halting.
  EXPECT_EQ(dll::TB_Halt(b), 1) << "halting an idle channel does nothing";
}

TEST_P(TbFileTest, HaltingAReceiverMidwayTellsTheSenderAndDeletesTheFile) {
  RawUdp sender(host_a_, raw_port_);
  ASSERT_TRUE(sender.Bound());
  int b = Open(host_b_, port_b_, 1, 5000);
  ASSERT_GT(b, 0);
  std::string to = Path("halted.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  sender.SendTo(host_b_, port_b_, FilePacket(321, 0, "6"));
  EXPECT_EQ(Next(sender).number, 0);
  sender.SendTo(host_b_, port_b_, FilePacket(321, 1, "abc"));
  EXPECT_EQ(Next(sender).number, 1);
  Status s = Query(b);
  EXPECT_EQ(s.state, QM_TB_STATE_TRANSFERRING);
  // Half of the announced 6 bytes are stored, so the file exists with partial content when the
  // halt comes. The check that it is gone afterwards would prove nothing without this one.
  EXPECT_EQ(s.percent, 50);
  EXPECT_TRUE(qmtest::FileExists(to));
  EXPECT_EQ(dll::TB_Halt(b), 1);
  std::string dg;
  // A halted receiver sends two datagrams, and the order is checked: the terminate reply first,
  // then an acknowledgement. Both carry 2, the number of the block it was waiting for after block
  // 1.
  ASSERT_TRUE(sender.Receive(&dg));
  EXPECT_EQ(dg, Terminate(321, 2));
  ASSERT_TRUE(sender.Receive(&dg));
  EXPECT_EQ(dg, Ack(321, 2, "1"));
  EXPECT_FALSE(qmtest::FileExists(to)) << "a reception that did not end in 78 deletes its file";
  EXPECT_EQ(Query(b).state, QM_TB_STATE_IDLE);
}

TEST_P(TbFileTest, HaltingASenderMidwayTellsTheReceiver) {
  RawUdp receiver(host_b_, raw_port_);
  ASSERT_TRUE(receiver.Bound());
  // The time-out of 10000 ms is far above the 2000 ms allowed for the halt, so a sender that
  // noticed the halt only when its wait ran out would fail.
  int a = Open(host_a_, port_a_, 1, 10000);
  ASSERT_GT(a, 0);
  std::string content = Content(20000, 3);
  std::string from = Path("from.bin");
  ASSERT_TRUE(qmtest::WriteFile(from, content));
  ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), raw_port_, from.c_str()), 1);
  wire::Packet d = Next(receiver);
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1"));
  EXPECT_EQ(Next(receiver).number, 1);
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 1, "1"));
  EXPECT_EQ(Next(receiver).number, 2);
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::TB_Halt(a), 1);
  EXPECT_LT(qmtest::NowMs() - start, 2000) << "the halt is noticed while waiting for the ack";
  std::string dg;
  ASSERT_TRUE(receiver.Receive(&dg));
  // The terminate reply carries the number of the block still unanswered, 2, and the serial of the
  // transfer, so the receiver can tell that it is meant.
  EXPECT_EQ(dg, Terminate(d.serial, 2));
  EXPECT_EQ(Query(a).state, QM_TB_STATE_IDLE) << "after a halt the channel is idle";
  EXPECT_EQ(qmtest::ReadFile(from), content);
}

TEST_P(TbFileTest, TheReceiversTerminateReplyEndsTheSender) {
  RawUdp receiver(host_b_, raw_port_);
  ASSERT_TRUE(receiver.Bound());
  int a = Open(host_a_, port_a_, 3, 5000);
  ASSERT_GT(a, 0);
  std::string from = Path("from.bin");
  ASSERT_TRUE(qmtest::WriteFile(from, Content(20000, 4)));
  ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), raw_port_, from.c_str()), 1);
  wire::Packet d = Next(receiver);
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1"));
  EXPECT_EQ(Next(receiver).number, 1);
  // The reply names block 1, the one the sender waits for. It ends the transfer at once, without
  // the resends that three attempts would allow, and the state is reported as a halt although
  // nobody halted this channel.
  receiver.SendTo(host_a_, port_a_, Terminate(d.serial, 1));
  EXPECT_EQ(WaitFinal(a, 5000).state, QM_TB_STATE_HALTED);
  std::string dg;
  EXPECT_FALSE(receiver.Receive(&dg, 200));
}

TEST_P(TbFileTest, TheSendersTerminateReplyEndsTheReceptionAtOnce) {
  RawUdp sender(host_a_, raw_port_);
  ASSERT_TRUE(sender.Bound());
  // Patience of about 3 x 5 s: a reception that waited it out would take
  // far longer than the bound below.
  int b = Open(host_b_, port_b_, 3, 5000);
  ASSERT_GT(b, 0);
  std::string to = Path("halted.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  // Only 4 of the 12 announced bytes are sent, so the reception cannot end by being complete. The
  // terminate reply is the only packet here that can end it.
  sender.SendTo(host_b_, port_b_, FilePacket(60, 0, "12"));
  EXPECT_EQ(Next(sender).number, 0);
  sender.SendTo(host_b_, port_b_, FilePacket(60, 1, "abcd"));
  EXPECT_EQ(Next(sender).number, 1);
  // Another transfer's terminate reply (another serial) is not this one's.
  sender.SendTo(host_b_, port_b_, Terminate(61, 2));
  // The sender's halt, as a halted sender sends it: its serial, the packet
  // counter plus one.
  std::int64_t start = qmtest::NowMs();
  sender.SendTo(host_b_, port_b_, Terminate(60, 2));
  Status s = WaitFinal(b, 10000);
  EXPECT_EQ(s.state, QM_TB_STATE_HALTED) << "the sender's halt, not a time-out";
  // The bound of 3000 ms lies below even a single time-out of 5000 ms, so the end can only have
  // come from the reply.
  EXPECT_LT(qmtest::NowMs() - start, 3000);
  EXPECT_FALSE(qmtest::FileExists(to)) << "a reception that did not end in 78 deletes its file";
}

TEST_P(TbFileTest, AnotherTransfersTerminateReplyLeavesTheReceptionGoingOn) {
  RawUdp sender(host_a_, raw_port_);
  ASSERT_TRUE(sender.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  std::string to = Path("going-on.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  sender.SendTo(host_b_, port_b_, FilePacket(70, 0, "8"));
  EXPECT_EQ(Next(sender).number, 0);
  sender.SendTo(host_b_, port_b_, FilePacket(70, 1, "abcd"));
  EXPECT_EQ(Next(sender).number, 1);
  // The reply has the right sender and the right number, 2, and only its serial is foreign. The
  // serial alone must keep it from ending the transfer, and the block sent right behind it
  // completes the file.
  sender.SendTo(host_b_, port_b_, Terminate(71, 2));
  sender.SendTo(host_b_, port_b_, FilePacket(70, 2, "wxyz"));
  EXPECT_EQ(Next(sender).number, 2);
  EXPECT_EQ(WaitFinal(b).state, QM_TB_STATE_SUCCEEDED);
  EXPECT_EQ(qmtest::ReadFile(to), "abcdwxyz");
}

TEST_P(TbFileTest, ACorruptedBlockFailsBothEnds) {
  // The receiver's side: a block that fails its checksum.
  {
    RawUdp sender(host_a_, raw_port_);
    ASSERT_TRUE(sender.Bound());
    int b = Open(host_b_, port_b_);
    ASSERT_GT(b, 0);
    std::string to = Path("corrupt.bin");
    ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
    sender.SendTo(host_b_, port_b_, FilePacket(55, 0, "3"));
    const std::string offer = Next(sender).data;
    EXPECT_TRUE(IsDescriptionAck(offer)) << offer;
    wire::Packet bad = wire::Make(128, 55, 1, "abc", width());
    // The data stay "abc" while the checksum is that of "abd", so the packet is well formed and
    // only the comparison of the two can reject it.
    bad.checksum = wire::Digits("abd", width());
    sender.SendTo(host_b_, port_b_, Encode(bad));
    std::string dg;
    ASSERT_TRUE(sender.Receive(&dg));
    // The answer "0" names block 1 and reports the failed checksum. The reception ends with it and
    // does not wait for a better copy, and the file is deleted.
    EXPECT_EQ(dg, Ack(55, 1, "0"));
    EXPECT_EQ(WaitFinal(b).state, QM_TB_STATE_CHECKSUM_FAILED);
    EXPECT_FALSE(qmtest::FileExists(to));
  }
  // The sender's side: the receiver's checksum-failure reply.
  {
    int receiver_port = raw_port_ + 1;
    RawUdp receiver(host_b_, receiver_port);
    ASSERT_TRUE(receiver.Bound());
    int a = Open(host_a_, port_a_, 3, 5000);
    ASSERT_GT(a, 0);
    std::string from = Path("from.bin");
    ASSERT_TRUE(qmtest::WriteFile(from, Content(100, 5)));
    ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), receiver_port, from.c_str()), 1);
    wire::Packet d = Next(receiver);
    receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1"));
    EXPECT_EQ(Next(receiver).number, 1);
    // The sender has three attempts, but a negative answer ends the transfer instead of using
    // them. The error it reports says that the peer found the checksum wrong, which keeps it apart
    // from a failure found at its own end.
    receiver.SendTo(host_a_, port_a_, Ack(d.serial, 1, "0"));
    EXPECT_EQ(WaitFinal(a).state, QM_TB_ERR_PEER_CHECKSUM_FAILED);
    std::string dg;
    EXPECT_FALSE(receiver.Receive(&dg, 300)) << "no further attempt";
  }
}

TEST_P(TbFileTest, ADescriptionIsCheckedLikeABlock) {
  struct Case {
    const char* what;
    std::string datagram;
    std::string reply;
    int state;
  };
  // The size in this packet is a valid one, so the checksum is the only thing wrong with it. It
  // draws the answer "0", whereas a size that cannot be used draws the terminate reply although
  // its checksum is right.
  wire::Packet corrupt = wire::Make(128, 66, 0, "20000", width());
  corrupt.checksum = wire::Digits("20001", width());
  // Usable sizes run from 1 to 2147483647, and the table steps just past both ends with 0 and
  // 2147483648. The value of twenty nines does not fit 64 bits either, so a conversion that
  // wrapped around would be noticed.
  const Case cases[] = {
      {"a wrong checksum", Encode(corrupt), Ack(66, 0, "0"), 121},
      {"a size that is not a number", FilePacket(66, 0, "abc"), Terminate(66, 0), 122},
      {"a size of 0", FilePacket(66, 0, "0"), Terminate(66, 0), 122},
      {"a negative size", FilePacket(66, 0, "-5"), Terminate(66, 0), 122},
      {"a size above 2147483647", FilePacket(66, 0, "2147483648"), Terminate(66, 0), 122},
      {"a size far above", FilePacket(66, 0, "99999999999999999999"), Terminate(66, 0), 122},
  };
  RawUdp sender(host_a_, raw_port_);
  ASSERT_TRUE(sender.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string to = Path("described.bin");
    // One channel serves all the cases: a failed reception has to leave it ready for another start
    // once its final state was read.
    ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
    sender.SendTo(host_b_, port_b_, c.datagram);
    std::string dg;
    ASSERT_TRUE(sender.Receive(&dg));
    EXPECT_EQ(dg, c.reply);
    EXPECT_EQ(WaitFinal(b).state, c.state);
    EXPECT_FALSE(qmtest::FileExists(to));
  }
}

TEST_P(TbFileTest, PacketsThatDoNotBelongAreIgnoredOrTurnedAway) {
  RawUdp sender(host_a_, raw_port_);
  RawUdp stranger(host_b_, qmtest::TestPort(3));
  ASSERT_TRUE(sender.Bound());
  ASSERT_TRUE(stranger.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  std::string to = Path("to.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  std::string dg;
  // A block before any description is turned away with the terminate reply.
  stranger.SendTo(host_b_, port_b_, FilePacket(44, 1, "zzz"));
  ASSERT_TRUE(stranger.Receive(&dg));
  EXPECT_EQ(dg, Terminate(44, 1));
  EXPECT_EQ(Query(b).state, QM_TB_STATE_READY) << "the reception still waits";

  sender.SendTo(host_b_, port_b_, FilePacket(44, 0, "6"));
  EXPECT_EQ(Next(sender).number, 0);
  // From another sender, another serial, not the next number, not a file
  // packet: no answer, no effect.
  stranger.SendTo(host_b_, port_b_, FilePacket(44, 1, "zzz"));
  // Each of these packets differs from the expected one, serial 44 and block 1 from this sender,
  // in a single respect or is of another kind. The real block 1 afterwards must still be taken,
  // which shows that none of them moved the count.
  sender.SendTo(host_b_, port_b_, FilePacket(45, 1, "yyy"));
  sender.SendTo(host_b_, port_b_, FilePacket(44, 2, "xxx"));
  sender.SendTo(host_b_, port_b_, Encode(wire::Make(4, 44, 1, "www", width())));
  sender.SendTo(host_b_, port_b_, Ack(44, 1, "1"));
  EXPECT_FALSE(stranger.Receive(&dg, 300));
  EXPECT_FALSE(sender.Receive(&dg, 100));
  sender.SendTo(host_b_, port_b_, FilePacket(44, 1, "abc"));
  EXPECT_EQ(Next(sender).number, 1);
  // A repeated copy of the block just stored (its acknowledgement was
  // lost) is answered again, and not written again: 3 of the 6 bytes are
  // in, so 4 more would go past the announced size, and are refused.
  sender.SendTo(host_b_, port_b_, FilePacket(44, 1, "abc"));
  wire::Packet again = Next(sender);
  EXPECT_EQ(again.number, 1);
  EXPECT_EQ(again.data, "1");
  EXPECT_EQ(Query(b).percent, 50);
  // With 3 bytes stored, these 4 would make 7 where 6 were announced. The block is turned away as
  // a whole, and the bytes already stored are deleted with the file.
  sender.SendTo(host_b_, port_b_, FilePacket(44, 2, "defg"));
  ASSERT_TRUE(sender.Receive(&dg));
  EXPECT_EQ(dg, Terminate(44, 2));
  EXPECT_EQ(WaitFinal(b).state, QM_TB_STATE_LENGTH_WRONG);
  EXPECT_FALSE(qmtest::FileExists(to));
}

TEST_P(TbFileTest, ADescriptionAgainStartsTheFileAfresh) {
  RawUdp sender(host_a_, raw_port_);
  ASSERT_TRUE(sender.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  std::string to = Path("again.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  // This first round completes a file, so that the second starts over an existing one of the same
  // length. Bytes left behind would then show in the content and not in the size.
  sender.SendTo(host_b_, port_b_, FilePacket(12, 0, "6"));
  EXPECT_EQ(Next(sender).number, 0);
  sender.SendTo(host_b_, port_b_, FilePacket(12, 1, "abcdef"));
  EXPECT_EQ(Next(sender).number, 1);
  EXPECT_EQ(WaitFinal(b).state, QM_TB_STATE_SUCCEEDED);
  EXPECT_EQ(qmtest::ReadFile(to), "abcdef");

  // Now a sender starts over (a new serial) after half the file: the
  // receiver empties the file it writes.
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  sender.SendTo(host_b_, port_b_, FilePacket(13, 0, "6"));
  EXPECT_EQ(Next(sender).number, 0);
  sender.SendTo(host_b_, port_b_, FilePacket(13, 1, "abc"));
  EXPECT_EQ(Next(sender).number, 1);
  // The description comes from the same sender with serial 14 while the file of serial 13 is half
  // done. The new serial is enough for a fresh start: the percentage returns to 0 and the blocks
  // count from 1 again.
  sender.SendTo(host_b_, port_b_, FilePacket(14, 0, "6"));
  wire::Packet again = Next(sender);
  EXPECT_EQ(again.serial, 14);
  EXPECT_EQ(again.number, 0);
  EXPECT_EQ(Query(b).percent, 0);
  sender.SendTo(host_b_, port_b_, FilePacket(14, 1, "xyz"));
  EXPECT_EQ(Next(sender).number, 1);
  sender.SendTo(host_b_, port_b_, FilePacket(14, 2, "123"));
  EXPECT_EQ(Next(sender).number, 2);
  EXPECT_EQ(WaitFinal(b).state, QM_TB_STATE_SUCCEEDED);
  EXPECT_EQ(qmtest::ReadFile(to), "xyz123") << "no bytes of the first start remain";
}

TEST_P(TbFileTest, AReceiverThatHearsNothingMoreTimesOut) {
  RawUdp sender(host_a_, raw_port_);
  ASSERT_TRUE(sender.Bound());
  int b = Open(host_b_, port_b_, 1, 300);
  ASSERT_GT(b, 0);
  std::string to = Path("timeout.bin");
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  // The wait of 600 ms is twice the time-out of 300 ms, so a limit that already ran before the
  // description would have ended the reception by now.
  qm::SleepMs(600);
  EXPECT_EQ(Query(b).state, QM_TB_STATE_READY) << "no time limit before the description";
  sender.SendTo(host_b_, port_b_, FilePacket(3, 0, "100"));
  // The clock starts before the acknowledgement is read, and 50 ms are allowed below the time-out
  // of 300 ms. The upper bound is wide, as it only has to show that the wait ends.
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(Next(sender).number, 0);
  EXPECT_EQ(WaitFinal(b).state, QM_TB_STATE_TIMED_OUT);
  std::int64_t took = qmtest::NowMs() - start;
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 5000);
  EXPECT_FALSE(qmtest::FileExists(to));
}

TEST_P(TbFileTest, AFileThatShrinksWhileItIsSentFailsTheTransfer) {
  RawUdp receiver(host_b_, raw_port_);
  ASSERT_TRUE(receiver.Bound());
  int a = Open(host_a_, port_a_, 1, 5000);
  ASSERT_GT(a, 0);
  std::string from = Path("shrinks.bin");
  ASSERT_TRUE(qmtest::WriteFile(from, Content(10000, 6)));
  ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), raw_port_, from.c_str()), 1);
  wire::Packet d = Next(receiver);
  EXPECT_EQ(d.data, "10000");
  // The file is rewritten after its size was announced and before the description is answered, so
  // no block has gone out yet. Block 1 with 8000 bytes still fits into the 9000 left, and the
  // shortage appears only at block 2.
  ASSERT_TRUE(qmtest::WriteFile(from, Content(9000, 6)));
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 0, "1"));
  wire::Packet b1 = Next(receiver);
  // The comparison relies on the content of one seed starting with the same bytes whatever its
  // length: the first 8000 of the 9000 bytes equal those made for a size of 8000.
  EXPECT_EQ(b1.data, Content(8000, 6));
  receiver.SendTo(host_a_, port_a_, Ack(d.serial, 1, "1"));
  EXPECT_EQ(WaitFinal(a).state, QM_TB_ERR_FILE_READ_FAILED)
      << "the second block would hold 2000 bytes, the file 1000";
  std::string dg;
  EXPECT_FALSE(receiver.Receive(&dg, 200)) << "no block of stale bytes";
}

TEST_P(TbFileTest, ClosingAChannelStopsItsTransfer) {
  int a = Open(host_a_, port_a_, 1, 10000);
  RawUdp receiver(host_b_, raw_port_);
  ASSERT_TRUE(receiver.Bound());
  int b = Open(host_b_, port_b_, 1, 10000);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  open_.clear();  // closed by the test itself
  std::string from = Path("from.bin"), to = Path("to.bin");
  ASSERT_TRUE(qmtest::WriteFile(from, Content(20000, 7)));
  ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), raw_port_, from.c_str()), 1);
  ASSERT_EQ(dll::TB_StartRev(b, to.c_str()), 1);
  // Taking the description shows that the sender is at work and now waits for an answer, while the
  // other channel waits for a description. Closing thus has to end one worker in each kind of
  // wait.
  Next(receiver);  // the description, never answered
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::TB_CloseSocket(a), 1);
  EXPECT_EQ(dll::TB_CloseSocket(b), 1);
  // Both closings together must take less than 3000 ms, well under the time-out of 10000 ms of
  // either channel. Afterwards the handles are refused, by a query as by a halt.
  EXPECT_LT(qmtest::NowMs() - start, 3000);
  EXPECT_EQ(Query(a).result, QM_TB_ERR_BAD_HANDLE);
  EXPECT_EQ(dll::TB_Halt(b), QM_TB_ERR_BAD_HANDLE);
}

// Two processes: the peer receives one file and exits with 0 when it
// reached 78. It writes the file args[5] once it receives.
QM_TEST_PEER(tb_receive_file) {
  // The arguments are, in order, the address, the port, the checksum width, the encoding, the
  // target file and the file that signals readiness. The list given to SpawnPeer has to keep this
  // order.
  int s = dll::TB_OpenSocket(args[0].c_str(), std::stoi(args[1]), 8000, 3, 3000, std::stoi(args[2]),
                             args[3].c_str());
  if (s <= 0) return 10;
  if (dll::TB_StartRev(s, args[4].c_str()) != 1) return 11;
  // The signal is written only after the reception has started, so the other process cannot send
  // its description to a channel that does not yet receive.
  if (!qmtest::WriteFile(args[5], "ready")) return 13;
  int final_state = 0;
  // 6000 rounds with a pause of 10 ms give the transfer about a minute. The states 71 and 79 mean
  // that it is still under way, and the first other state is final. If none comes, final_state
  // stays 0 and the process exits with 12.
  for (int i = 0; i < 6000; ++i) {
    Status st = Query(s);
    if (st.state != 71 && st.state != 79) {
      final_state = st.state;
      break;
    }
    qm::SleepMs(10);
  }
  dll::TB_CloseSocket(s);
  return final_state == 78 ? 0 : 12;
}

TEST_P(TbFileTest, AFileBetweenTwoProcesses) {
  int a = Open(host_a_, port_a_, 3, 3000);
  ASSERT_GT(a, 0);
  // 300000 bytes are 38 blocks, 37 of 8000 bytes and one of 4000.
  std::string content = Content(300000, 8);
  std::string from = Path("from.bin"), to = Path("to.bin"), ready = Path("receiving");
  ASSERT_TRUE(qmtest::WriteFile(from, content));
  qmtest::Child peer = qmtest::SpawnPeer(
      "tb_receive_file",
      {host_b_, std::to_string(port_b_), std::to_string(width()), GetParam().encoding, to, ready});
  ASSERT_TRUE(peer.Started());
  std::int64_t deadline = qmtest::NowMs() + 60000;
  int early_exit = 0;
  while (!qmtest::FileExists(ready) && qmtest::NowMs() < deadline) {
    // A peer that fails early, for instance with 10 because its socket did not open, is reported
    // at once with its exit code. Without this check the loop would run for the full minute and
    // hide the cause.
    ASSERT_FALSE(peer.Ended(&early_exit))
        << "the receiving process ended before it received, with " << early_exit;
    qm::SleepMs(10);
  }
  ASSERT_TRUE(qmtest::FileExists(ready)) << "the receiving process started";
  ASSERT_EQ(dll::TB_StartSend(a, host_b_.c_str(), port_b_, from.c_str()), 1);
  EXPECT_EQ(WaitFinal(a, 60000).state, QM_TB_STATE_SUCCEEDED);
  // The sender's success says only that its blocks were acknowledged. The exit code adds the
  // receiver's own verdict, and it is awaited before the file is read.
  EXPECT_EQ(peer.Wait(60000), 0);
  EXPECT_EQ(qmtest::ReadFile(to), content);
}

}  // namespace
