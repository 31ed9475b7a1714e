// Short messages through the exports: between two channels of this process
// and of two processes, in both wire forms and both checksum widths, and
// against raw peers that answer wrongly or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/api.h"
#include "support/gb2312.h"
#include "support/raw_udp.h"
#include "support/tb_literal_peer.h"
#include "support/tb_wire.h"
#include "support/testenv.h"
#include "tb_fixture.h"

namespace {

using tbtest::Query;
using tbtest::Status;

using qmtest::RawUdp;
namespace wire = qmtest::wire;

struct Message {
  int result = -1000;
  std::string from;
  int port = 0;
  std::string data;
};

Message Read(int socket, int wait_ms) {
  Message m;
  char from[16] = "?";
  short port = 0;
  std::string data(8000 + 16, '\0');
  short length = 0;
  m.result = dll::TB_ReadShortMsg(socket, from, &port, &data[0], &length, wait_ms);
  m.from = from;
  m.port = static_cast<unsigned short>(port);
  if (m.result == 1) m.data = data.substr(0, static_cast<size_t>(length));
  return m;
}

// A host that reads messages in a loop, in a thread of its own, until it
// has `n` of them or a read gives nothing for 5 s.
std::thread ReadInTurn(int socket, int n, std::vector<std::string>* got) {
  return std::thread([=] {
    while (static_cast<int>(got->size()) < n) {
      Message m = Read(socket, 5000);
      if (m.result != 1) break;
      got->push_back(m.data);
    }
  });
}

class TbMessageTest : public tbtest::FormTest {
 protected:
  TbMessageTest() : FormTest(1000) {}
  bool Decode(const std::string& dg, wire::Packet* p) const { return wire::Decode(dg, text(), p); }
};

INSTANTIATE_TEST_SUITE_P(Forms, TbMessageTest, tbtest::AllForms(), tbtest::FormName);

TEST_P(TbMessageTest, AMessageEachWayBetweenTwoChannels) {
  int a = Open(host_a_, port_a_);
  int b = Open(host_b_, port_b_);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Text in the code page: Chinese travels in both forms.
  const std::string hello = qmtest::Gb2312(u8"你好, world");
  for (int round = 0; round < 2; ++round) {
    int from = round == 0 ? a : b, to = round == 0 ? b : a;
    const std::string& to_host = round == 0 ? host_b_ : host_a_;
    int to_port = round == 0 ? port_b_ : port_a_;
    SCOPED_TRACE(round == 0 ? "a to b" : "b to a");
    Message got;
    std::thread reader([&] { got = Read(to, 5000); });
    qm::SleepMs(50);
    int sent = dll::TB_SendShortMsg(from, to_host.c_str(), to_port, hello.data(),
                                    static_cast<int>(hello.size()));
    reader.join();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.data, hello);
    EXPECT_EQ(got.from, round == 0 ? host_a_ : host_b_);
    EXPECT_EQ(got.port, round == 0 ? port_a_ : port_b_);
    Status s = Query(from);
    EXPECT_EQ(s.state, QM_TB_STATE_SUCCEEDED);
    EXPECT_EQ(s.peer, to_host);
    EXPECT_EQ(s.port, to_port);
    EXPECT_EQ(Query(to).state, QM_TB_STATE_SUCCEEDED);
    EXPECT_EQ(Query(from).state, QM_TB_STATE_IDLE) << "a final state is reported once";
  }
}

TEST_P(TbMessageTest, AMessageAtTheSizeLimitGoesAndOneByteMoreIsRefused) {
  const int limit = 8000;
  int a = Open(host_a_, port_a_, 1, 2000, limit);
  int b = Open(host_b_, port_b_);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Binary data may hold any byte; the text form carries text, here 4000
  // Chinese characters, whose UTF-8 form makes a datagram above 10000 bytes.
  std::string data;
  if (text()) {
    while (data.size() < static_cast<size_t>(limit)) data += qmtest::Gb2312(u8"中");
  } else {
    data = qmtest::PatternBytes(static_cast<size_t>(limit), 5);
  }
  Message got;
  std::thread reader([&] { got = Read(b, 5000); });
  qm::SleepMs(50);
  EXPECT_EQ(dll::TB_SendShortMsg(a, host_b_.c_str(), port_b_, data.data(), limit), 1);
  reader.join();
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.data, data);

  std::string longer = data + "x";
  EXPECT_EQ(dll::TB_SendShortMsg(a, host_b_.c_str(), port_b_, longer.data(), limit + 1),
            QM_TB_ERR_MESSAGE_TOO_LONG);
  EXPECT_EQ(dll::TB_SendShortMsg(a, host_b_.c_str(), port_b_, longer.data(), -1),
            QM_TB_ERR_MESSAGE_TOO_LONG);
  EXPECT_EQ(Read(b, 300).result, 0) << "nothing was sent";
}

TEST_P(TbMessageTest, APeerThatNeverAnswersGetsEveryAttemptThenTimesOut) {
  RawUdp silent(host_b_, raw_port_);
  ASSERT_TRUE(silent.Bound());
  struct Case {
    int setting;
    int copies;
  };
  for (Case c : {Case{2, 2}, Case{3, 4}, Case{1, 1}}) {
    SCOPED_TRACE("attempt setting " + std::to_string(c.setting));
    int a = Open(host_a_, port_a_, c.setting, 200);
    ASSERT_GT(a, 0);
    std::int64_t start = qmtest::NowMs();
    EXPECT_EQ(dll::TB_SendShortMsg(a, host_b_.c_str(), raw_port_, "hello", 5),
              QM_TB_STATE_TIMED_OUT);
    std::int64_t took = qmtest::NowMs() - start;
    EXPECT_GE(took, c.copies * 200 - 20);
    EXPECT_LT(took, c.copies * 200 + 3000);
    std::vector<std::int64_t> arrivals;
    std::string dg;
    int serial = -1;
    while (silent.Receive(&dg, 100)) {
      wire::Packet p;
      ASSERT_TRUE(Decode(dg, &p));
      EXPECT_EQ(p.kind, 4);
      // The number field, which a reader of the original kind ignores,
      // announces this library's sender and how long it still waits.
      const int k = static_cast<int>(arrivals.size());
      EXPECT_EQ(p.number, 0x8000 | ((c.copies - k) * 200 / 10)) << "copy " << k;
      EXPECT_EQ(p.data, "hello");
      EXPECT_EQ(p.checksum, wire::Digits("hello", width()));
      if (serial >= 0) {
        EXPECT_EQ(p.serial, serial) << "every copy has the exchange's serial";
      }
      serial = p.serial;
      EXPECT_LE(serial, 32767);
      arrivals.push_back(qmtest::NowMs());
    }
    EXPECT_EQ(static_cast<int>(arrivals.size()), c.copies);
    EXPECT_EQ(Query(a).state, QM_TB_STATE_TIMED_OUT);
    EXPECT_EQ(dll::TB_CloseSocket(a), 1);
    open_.clear();
  }
}

TEST_P(TbMessageTest, WithAttemptSettingZeroNothingIsSent) {
  RawUdp silent(host_b_, raw_port_);
  ASSERT_TRUE(silent.Bound());
  int a = Open(host_a_, port_a_, 0, 200);
  ASSERT_GT(a, 0);
  EXPECT_EQ(dll::TB_SendShortMsg(a, host_b_.c_str(), raw_port_, "hello", 5), 0)
      << "the last result of a fresh channel";
  std::string dg;
  EXPECT_FALSE(silent.Receive(&dg, 300));
}

// A raw peer that reads the message and answers it with the given
// datagrams, from its own socket or from `other`.
struct Answer {
  bool from_other;
  std::string datagram;
};

TEST_P(TbMessageTest, AcknowledgementsOfAnotherSenderSerialOrKindAreIgnored) {
  RawUdp peer(host_b_, raw_port_);
  RawUdp other(host_b_, qmtest::TestPort(3));
  ASSERT_TRUE(peer.Bound());
  ASSERT_TRUE(other.Bound());
  int a = Open(host_a_, port_a_, 1, 3000);
  ASSERT_GT(a, 0);
  std::atomic<int> answered{0};
  std::thread responder([&] {
    std::string dg;
    if (!peer.Receive(&dg, 5000)) return;
    wire::Packet m;
    if (!Decode(dg, &m)) return;
    const Answer answers[] = {
        {true, Ack(m.serial, 0, "1")},                              // another port
        {false, Ack((m.serial + 1) % 32768, 0, "1")},               // another serial
        {false, Ack(m.serial, 1, "1")},                             // another number
        {false, Encode(wire::Make(4, m.serial, 0, "1", width()))},  // not an ack
        {false, "short"},                                           // not a packet
        {false, Ack(m.serial, 0, "1")},                             // the one
    };
    for (const Answer& x : answers) {
      (x.from_other ? other : peer).SendTo(host_a_, port_a_, x.datagram);
      qm::SleepMs(30);
      answered++;
    }
  });
  std::int64_t start = qmtest::NowMs();
  int rc = dll::TB_SendShortMsg(a, host_b_.c_str(), raw_port_, "hello", 5);
  std::int64_t took = qmtest::NowMs() - start;
  responder.join();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(answered, 6);
  EXPECT_GE(took, 5 * 30 - 10) << "the sender waited past the wrong answers";
  EXPECT_LT(took, 3000) << "and took the right one without a second attempt";
}

TEST_P(TbMessageTest, TheChecksumFailureReplyEndsTheSendAtOnce) {
  RawUdp peer(host_b_, raw_port_);
  ASSERT_TRUE(peer.Bound());
  int a = Open(host_a_, port_a_, 3, 500);
  ASSERT_GT(a, 0);
  // A reader answers a refused packet with its serial and number: for our
  // message the number is the announcement of the copy it refused, here
  // the second copy.
  for (bool echoed : {false, true}) {
    SCOPED_TRACE(echoed ? "the number of the copy echoed" : "number 0");
    std::thread responder([&] {
      std::string dg;
      wire::Packet m;
      if (echoed && !(peer.Receive(&dg, 5000) && Decode(dg, &m))) return;
      if (peer.Receive(&dg, 5000) && Decode(dg, &m)) {
        peer.SendTo(host_a_, port_a_, Ack(m.serial, echoed ? m.number : 0, "0"));
      }
    });
    EXPECT_EQ(dll::TB_SendShortMsg(a, host_b_.c_str(), raw_port_, "hello", 5),
              QM_TB_ERR_PEER_CHECKSUM_FAILED);
    responder.join();
    std::string dg;
    EXPECT_FALSE(peer.Receive(&dg, 700)) << "no further attempt";
    EXPECT_EQ(Query(a).state, QM_TB_ERR_PEER_CHECKSUM_FAILED);
  }
}

TEST_P(TbMessageTest, AReadDeliversOneOfTwoQueuedCopiesAndAcknowledgesOnce) {
  RawUdp peer(host_a_, raw_port_);
  ASSERT_TRUE(peer.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  std::string msg = Encode(wire::Make(4, 4321, 0, "twice", width()));
  peer.SendTo(host_b_, port_b_, msg);
  peer.SendTo(host_b_, port_b_, msg);
  qm::SleepMs(100);
  Message got = Read(b, 2000);
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.data, "twice");
  EXPECT_EQ(got.from, host_a_);
  EXPECT_EQ(got.port, raw_port_);
  std::string dg;
  ASSERT_TRUE(peer.Receive(&dg));
  EXPECT_EQ(dg, Confirm(4321));
  EXPECT_FALSE(peer.Receive(&dg, 300)) << "one acknowledgement";
}

TEST_P(TbMessageTest, TheLastOfSeveralQueuedMessagesIsDelivered) {
  RawUdp peer(host_a_, raw_port_);
  ASSERT_TRUE(peer.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 1, 0, "first", width())));
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(128, 2, 0, "20000", width())));
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 3, 0, "last", width())));
  qm::SleepMs(100);
  Message got = Read(b, 2000);
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.data, "last");
  std::string dg;
  ASSERT_TRUE(peer.Receive(&dg));
  EXPECT_EQ(dg, Confirm(3));
}

TEST_P(TbMessageTest, AMessageWithAWrongChecksumIsRefusedAndAnswered) {
  RawUdp peer(host_a_, raw_port_);
  ASSERT_TRUE(peer.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  wire::Packet m = wire::Make(4, 77, 0, "hello", width());
  m.checksum = wire::Digits("hellO", width());
  peer.SendTo(host_b_, port_b_, Encode(m));
  Message got = Read(b, 2000);
  EXPECT_EQ(got.result, 121);
  EXPECT_EQ(got.from, "") << "the outputs are not filled";
  std::string dg;
  ASSERT_TRUE(peer.Receive(&dg));
  EXPECT_EQ(dg, Ack(77, 0, "0"));
  EXPECT_EQ(Query(b).state, QM_TB_STATE_CHECKSUM_FAILED);
}

TEST_P(TbMessageTest, AMessageWithoutChecksumWhoseLengthDisagreesIsRefused) {
  RawUdp peer(host_a_, raw_port_);
  ASSERT_TRUE(peer.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  std::string dg = Encode(wire::Make(4, 78, 0, "hello", width()));
  dg.replace(text() ? 11 : 6, 12, "000000000000");
  // Declare 9 bytes, send 5.
  if (text()) {
    dg.replace(23, 5, "00009");
  } else {
    dg[18] = 9;
  }
  peer.SendTo(host_b_, port_b_, dg);
  EXPECT_EQ(Read(b, 2000).result, 122);
  std::string reply;
  ASSERT_TRUE(peer.Receive(&reply));
  EXPECT_EQ(reply, Ack(78, 0, "0"));

  // Without checksum and with the right length it is accepted. The read
  // starts first: between exchanges the drain thread drops what arrives.
  dg = Encode(wire::Make(4, 79, 0, "hello", width()));
  dg.replace(text() ? 11 : 6, 12, "000000000000");
  Message got;
  std::thread reader([&] { got = Read(b, 3000); });
  qm::SleepMs(200);
  peer.SendTo(host_b_, port_b_, dg);
  reader.join();
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.data, "hello");
}

// The text form declares the length of what it carries; the binary form
// counts its data with a length field.
class TbBinaryMessageTest : public TbMessageTest {};
INSTANTIATE_TEST_SUITE_P(Forms, TbBinaryMessageTest, tbtest::BinaryForms(), tbtest::FormName);

TEST_P(TbBinaryMessageTest, BytesAfterTheCountedDataOfABinaryDatagramAreIgnored) {
  RawUdp peer(host_a_, raw_port_);
  ASSERT_TRUE(peer.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  struct Case {
    const char* what;
    bool checksum;
    std::string after;
  };
  const Case cases[] = {
      {"without checksum, a few bytes", false, "trailing"},
      {"without checksum, up to 8000 data bytes", false, std::string(7995, 'T')},
      {"with checksum", true, "trailing"},
  };
  int serial = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wire::Packet m = wire::Make(4, ++serial, 0, "hello", width());
    if (!c.checksum) m.checksum = "000000000000";
    Message got;
    std::thread reader([&] { got = Read(b, 3000); });
    qm::SleepMs(100);
    peer.SendTo(host_b_, port_b_, Encode(m) + c.after);
    reader.join();
    EXPECT_EQ(got.result, 1) << "the length field governs";
    EXPECT_EQ(got.data, "hello");
    std::string dg;
    ASSERT_TRUE(peer.Receive(&dg));
    EXPECT_EQ(dg, Confirm(serial));
  }
}

TEST_P(TbMessageTest, ReadsThatFindNoMessage) {
  RawUdp peer(host_a_, raw_port_);
  ASSERT_TRUE(peer.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  std::int64_t start = qmtest::NowMs();
  Message got = Read(b, 0);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.from, "");
  EXPECT_LT(qmtest::NowMs() - start, 1000);
  EXPECT_EQ(Query(b).state, QM_TB_STATE_IDLE);

  // An empty message and datagrams that are no packets are not delivered.
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 5, 0, "", width())));
  peer.SendTo(host_b_, port_b_, std::string(40960, 'x'));
  peer.SendTo(host_b_, port_b_, "tiny");
  start = qmtest::NowMs();
  EXPECT_EQ(Read(b, 300).result, 0);
  EXPECT_GE(qmtest::NowMs() - start, 280);
  EXPECT_EQ(Query(b).state, QM_TB_STATE_IDLE);
}

TEST_P(TbMessageTest, AReaderWithAttemptSettingZeroDeliversWithoutAcknowledging) {
  RawUdp peer(host_a_, raw_port_);
  ASSERT_TRUE(peer.Bound());
  int b = Open(host_b_, port_b_, 0);
  ASSERT_GT(b, 0);
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 6, 0, "quiet", width())));
  Message got = Read(b, 2000);
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.data, "quiet");
  std::string dg;
  EXPECT_FALSE(peer.Receive(&dg, 300));
}

TEST_P(TbMessageTest, LateCopiesAreDrainedBetweenExchanges) {
  RawUdp peer(host_a_, raw_port_);
  ASSERT_TRUE(peer.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 7, 0, "one", width())));
  ASSERT_EQ(Read(b, 2000).result, 1);
  std::string dg;
  ASSERT_TRUE(peer.Receive(&dg));
  // What comes after the read is dropped by the drain thread: a copy of
  // the message (answered again, as its sender's acknowledgement may have
  // been lost), acknowledgements, packets that fail their checksum, and a
  // new message of a sender of the original kind.
  wire::Packet corrupt = wire::Make(4, 8, 0, "two", width());
  corrupt.checksum = wire::Digits("twO", width());
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 7, 0, "one", width())));
  peer.SendTo(host_b_, port_b_, Ack(9, 0, "1"));
  peer.SendTo(host_b_, port_b_, Encode(corrupt));
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 10, 0, "between", width())));
  ASSERT_TRUE(peer.Receive(&dg));
  EXPECT_EQ(dg, Confirm(7));
  qm::SleepMs(200);
  EXPECT_EQ(Read(b, 200).result, 0);
  EXPECT_FALSE(peer.Receive(&dg, 200)) << "nothing else was answered";
}

// Bit 15 of a message's number field announces a sender of this library;
// the low bits say how long, in 10 ms units, it still waits.
constexpr int kAnnounced = 0x8000;

TEST_P(TbMessageTest, AnAnnouncedSendersMessagesThatComeBetweenReadsAreKeptInOrder) {
  RawUdp peer(host_a_, raw_port_);
  ASSERT_TRUE(peer.Bound());
  int b = Open(host_b_, port_b_, 1, 2000);
  ASSERT_GT(b, 0);
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 10, kAnnounced | 200, "first", width())));
  ASSERT_EQ(Read(b, 2000).data, "first");
  std::string dg;
  ASSERT_TRUE(peer.Receive(&dg));
  // The channel is idle now. Before the host reads again come a message of
  // a sender of the original kind, which expects it to be dropped (it
  // paces its messages for that), and messages of an announced sender, one
  // of them twice: kept once each, in order.
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 11, kAnnounced | 200, "second", width())));
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 12, 0, "dropped", width())));
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 11, kAnnounced | 180, "second", width())));
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 13, kAnnounced | 200, "third", width())));
  qm::SleepMs(200);
  for (const char* expected : {"second", "third"}) {
    Message got = Read(b, 0);
    EXPECT_EQ(got.result, 1) << "a message that is already there needs no wait";
    EXPECT_EQ(got.data, expected);
    EXPECT_EQ(got.port, raw_port_);
    ASSERT_TRUE(peer.Receive(&dg));
    EXPECT_EQ(dg, Confirm(std::string(expected) == "second" ? 11 : 13));
  }
  EXPECT_FALSE(peer.Receive(&dg, 200));
  EXPECT_EQ(Read(b, 200).result, 0);
}

TEST_P(TbMessageTest, AKeptMessageIsGivenUpWhenItsSenderStopsListening) {
  RawUdp peer(host_a_, raw_port_);
  ASSERT_TRUE(peer.Bound());
  int b = Open(host_b_, port_b_, 1, 5000);
  ASSERT_GT(b, 0);
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 20, kAnnounced | 100, "first", width())));
  ASSERT_EQ(Read(b, 2000).result, 1);
  std::string dg;
  ASSERT_TRUE(peer.Receive(&dg));
  // Its sender waits 300 ms more, then reports a time-out: after that the
  // message must not be delivered, whatever this reader's own time-out.
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 21, kAnnounced | 30, "stale", width())));
  qm::SleepMs(500);
  EXPECT_EQ(Read(b, 0).result, 0);
  EXPECT_FALSE(peer.Receive(&dg, 100));
  // One that is still waited for is delivered.
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 22, kAnnounced | 300, "fresh", width())));
  qm::SleepMs(300);
  EXPECT_EQ(Read(b, 0).data, "fresh");
}

TEST_P(TbMessageTest, CopiesOfAnnouncedMessagesAreAnsweredNotDeliveredAndOthersAreNotFiltered) {
  RawUdp peer(host_a_, raw_port_);
  RawUdp second(host_a_, qmtest::TestPort(3));
  ASSERT_TRUE(peer.Bound());
  ASSERT_TRUE(second.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  // Announced messages from two senders, each delivered once.
  for (int i = 0; i < 6; ++i) {
    RawUdp& from = i % 2 ? second : peer;
    std::string text = "m" + std::to_string(i);
    from.SendTo(host_b_, port_b_, Encode(wire::Make(4, 100 + i, kAnnounced | 300, text, width())));
    ASSERT_EQ(Read(b, 2000).data, text);
    std::string dg;
    ASSERT_TRUE(from.Receive(&dg));
  }
  // Late copies of all of them, reordered, between reads and during one:
  // none is delivered again, and each is acknowledged again, so that a
  // sender whose acknowledgement was lost still learns of its delivery.
  for (int i : {4, 1, 5, 0, 2, 3}) {
    RawUdp& from = i % 2 ? second : peer;
    from.SendTo(host_b_, port_b_,
                Encode(wire::Make(4, 100 + i, kAnnounced | 300, "m" + std::to_string(i), width())));
    std::string dg;
    ASSERT_TRUE(from.Receive(&dg)) << "copy of m" << i;
    EXPECT_EQ(dg, Confirm(100 + i));
  }
  Message none;
  std::thread reader([&] { none = Read(b, 600); });
  qm::SleepMs(200);
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 100, kAnnounced | 300, "m0", width())));
  reader.join();
  EXPECT_EQ(none.result, 0);
  {
    std::string dg;
    ASSERT_TRUE(peer.Receive(&dg));
    EXPECT_EQ(dg, Confirm(100)) << "a copy during a read is answered too";
  }
  // A sender of the original kind may send the same text with the same
  // serial again (its serial follows the clock, and it reopens within a
  // second): that is a new message. It cannot do so within half a second
  // of its last exchange, which it starts (or its close ends) with such a
  // pause: what comes sooner is a copy, answered and not delivered again.
  const std::string status = Encode(wire::Make(4, 30, 0, "STATUS OK", width()));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Message got;
    std::thread r([&] { got = Read(b, 2000); });
    qm::SleepMs(100);
    peer.SendTo(host_b_, port_b_, status);
    r.join();
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.data, "STATUS OK");
    std::int64_t delivered = qmtest::NowMs();
    std::string dg;
    ASSERT_TRUE(peer.Receive(&dg));
    EXPECT_EQ(dg, Confirm(30));
    // Its acknowledgement was lost: the copy is answered.
    Message again;
    std::thread r2([&] { again = Read(b, 300); });
    qm::SleepMs(50);
    peer.SendTo(host_b_, port_b_, status);
    r2.join();
    EXPECT_EQ(again.result, 0) << "a copy is not delivered again";
    ASSERT_TRUE(peer.Receive(&dg));
    EXPECT_EQ(dg, Confirm(30)) << "but answered";
    // The next message comes after the sender's pause.
    std::int64_t left = delivered + 600 - qmtest::NowMs();
    if (left > 0) qm::SleepMs(static_cast<int>(left));
  }
}

TEST_P(TbMessageTest, BackToBackMessagesArriveOnceEachAndInOrder) {
  int a = Open(host_a_, port_a_, 3, 2000);
  int b = Open(host_b_, port_b_, 3, 2000);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const int n = 200;
  std::vector<std::string> got;
  std::thread reader = ReadInTurn(b, n, &got);
  std::vector<std::string> sent;
  for (int i = 0; i < n; ++i) {
    std::string text = "message " + std::to_string(i);
    int rc = dll::TB_SendShortMsg(a, host_b_.c_str(), port_b_, text.data(),
                                  static_cast<int>(text.size()));
    ASSERT_EQ(rc, 1) << "message " << i;
    sent.push_back(text);
  }
  reader.join();
  EXPECT_EQ(got, sent);
}

TEST_P(TbMessageTest, OurMessagesReachAReaderThatDropsWhatComesBetweenItsReads) {
  qmtest::LiteralPeer paced(host_b_, raw_port_, text(), width(), 3, 1000);
  ASSERT_TRUE(paced.Bound());
  int a = Open(host_a_, port_a_, 3, 1000);
  ASSERT_GT(a, 0);
  const int n = 4;
  std::vector<std::string> got;
  // Its host works a while between reads: what arrives then is dropped.
  std::thread reader([&] {
    for (int i = 0; i < 3 * n && static_cast<int>(got.size()) < n; ++i) {
      std::string data;
      if (paced.Read(3000, &data) == 1) got.push_back(data);
      qm::SleepMs(100);
    }
  });
  std::vector<std::string> sent;
  for (int i = 0; i < n; ++i) {
    std::string text = "paced " + std::to_string(i);
    EXPECT_EQ(dll::TB_SendShortMsg(a, host_b_.c_str(), raw_port_, text.data(),
                                   static_cast<int>(text.size())),
              1)
        << "message " << i;
    sent.push_back(text);
  }
  reader.join();
  EXPECT_EQ(got, sent) << "every message once, in order";
  EXPECT_EQ(paced.dropped(), 0)
      << "each message went out after the reader's pause: no copy was lost";
}

TEST_P(TbMessageTest, APacedSendersMessagesReachOurReader) {
  qmtest::LiteralPeer paced(host_a_, raw_port_, text(), width(), 3, 1000);
  ASSERT_TRUE(paced.Bound());
  int b = Open(host_b_, port_b_, 3, 1000);
  ASSERT_GT(b, 0);
  const int n = 4;
  std::vector<std::string> got;
  std::thread reader = ReadInTurn(b, n, &got);
  std::vector<std::string> sent;
  for (int i = 0; i < n; ++i) {
    std::string text = "from the paced peer " + std::to_string(i);
    EXPECT_EQ(paced.Send(host_b_, port_b_, text), 1) << "message " << i;
    sent.push_back(text);
  }
  reader.join();
  EXPECT_EQ(got, sent);
}

TEST_P(TbMessageTest, ExchangesAfterAMessageStartWithoutAPause) {
  RawUdp peer(host_a_, raw_port_);
  ASSERT_TRUE(peer.Bound());
  int b = Open(host_b_, port_b_);
  ASSERT_GT(b, 0);
  peer.SendTo(host_b_, port_b_, Encode(wire::Make(4, 40, 0, "hello", width())));
  ASSERT_EQ(Read(b, 2000).result, 1);
  std::string dir = qmtest::TempDir();
  std::string from = dir + "/from.bin";
  ASSERT_TRUE(qmtest::WriteFile(from, "abc"));
  // Each call stops the drain thread that the read started; none waits it
  // out. The bound is generous: what it catches is a fixed half second.
  struct Step {
    const char* what;
    std::function<int()> call;
    int rc;
  };
  const Step steps[] = {
      {"TB_StartRev", [&] { return dll::TB_StartRev(b, (dir + "/to.bin").c_str()); }, 1},
      {"TB_Halt", [&] { return dll::TB_Halt(b); }, 1},
      {"TB_ReadShortMsg", [&] { return Read(b, 0).result; }, 0},
      {"TB_StartSend",
       [&] { return dll::TB_StartSend(b, host_a_.c_str(), raw_port_, from.c_str()); }, 1},
      {"TB_Halt", [&] { return dll::TB_Halt(b); }, 1},
      {"TB_ReadShortMsg", [&] { return Read(b, 0).result; }, 0},
      {"TB_CloseSocket", [&] { return dll::TB_CloseSocket(b); }, 1},
  };
  for (const Step& step : steps) {
    std::int64_t start = qmtest::NowMs();
    EXPECT_EQ(step.call(), step.rc) << step.what;
    EXPECT_LT(qmtest::NowMs() - start, 250) << step.what;
  }
  open_.clear();
}

TEST(TbMessageErrors, UnknownSocketsAndPeersThatDoNotResolve) {
  char addr[16];
  short port = 0, length = 0;
  char data[16];
  int percent = 0, state = 0, elapsed = 0;
  EXPECT_EQ(dll::TB_SendShortMsg(12345, "127.0.0.1", 5000, "x", 1), QM_TB_ERR_BAD_HANDLE);
  EXPECT_EQ(dll::TB_ReadShortMsg(12345, addr, &port, data, &length, 0), QM_TB_ERR_BAD_HANDLE);
  EXPECT_EQ(dll::TB_StartSend(12345, "127.0.0.1", 5000, "x"), QM_TB_ERR_BAD_HANDLE);
  EXPECT_EQ(dll::TB_StartRev(12345, "x"), QM_TB_ERR_BAD_HANDLE);
  EXPECT_EQ(dll::TB_QueryStatus(12345, addr, &port, &percent, &state, &elapsed),
            QM_TB_ERR_BAD_HANDLE);
  EXPECT_EQ(dll::TB_Halt(12345), QM_TB_ERR_BAD_HANDLE);

  int a = dll::TB_OpenSocket(qmtest::TestAddress().c_str(), qmtest::TestPort(0), 8000, 1, 100, 32,
                             "ansi");
  ASSERT_GT(a, 0);
  EXPECT_EQ(dll::TB_SendShortMsg(a, qmtest::kUnresolvableHost, 5000, "x", 1),
            QM_TB_ERR_PEER_UNREACHABLE);
  EXPECT_EQ(dll::TB_SendShortMsg(a, nullptr, 5000, "x", 1), QM_TB_ERR_PEER_UNREACHABLE);
  EXPECT_EQ(dll::TB_StartSend(a, qmtest::kUnresolvableHost, 5000, "x"), QM_TB_ERR_PEER_UNREACHABLE);
  ASSERT_EQ(dll::TB_QueryStatus(a, addr, &port, &percent, &state, &elapsed), 1);
  EXPECT_EQ(state, QM_TB_STATE_IDLE) << "a refused send leaves the channel idle";
  EXPECT_EQ(dll::TB_CloseSocket(a), 1);
}

TEST(TbMessageUnicode, AChannelWithoutAWireFormFailsItsExchangesCleanly) {
  int peer_port = qmtest::TestPort(2);
  RawUdp peer(qmtest::TestAddress(1), peer_port);
  ASSERT_TRUE(peer.Bound());
  int u = dll::TB_OpenSocket(qmtest::TestAddress(0).c_str(), qmtest::TestPort(0), 8000, 2, 100, 32,
                             "unicode");
  ASSERT_GT(u, 0);
  EXPECT_EQ(dll::TB_SendShortMsg(u, qmtest::TestAddress(1).c_str(), peer_port, "x", 1),
            QM_TB_STATE_SEND_FAILED);
  std::string dg;
  EXPECT_FALSE(peer.Receive(&dg, 200)) << "nothing goes out";
  Message got;
  std::thread reader([&] { got = Read(u, 400); });
  qm::SleepMs(100);
  peer.SendTo(qmtest::TestAddress(0), qmtest::TestPort(0),
              wire::Encode(wire::Make(4, 1, 0, "x", 32), false));
  reader.join();
  EXPECT_EQ(got.result, 0) << "nothing can be read either";
  EXPECT_FALSE(peer.Receive(&dg, 200));
  EXPECT_EQ(Query(u).state, QM_TB_STATE_IDLE);
  EXPECT_EQ(dll::TB_CloseSocket(u), 1);
}

// Two processes: the peer answers each message it reads with the same text
// reversed, until it reads "bye".
QM_TEST_PEER(tb_echo) {
  int s = dll::TB_OpenSocket(args[0].c_str(), std::stoi(args[1]), 8000, 3, 1000, std::stoi(args[2]),
                             args[3].c_str());
  if (s <= 0) return 10;
  for (int i = 0; i < 100; ++i) {
    char from[16];
    short port = 0, length = 0;
    std::string data(8000, '\0');
    int rc = dll::TB_ReadShortMsg(s, from, &port, &data[0], &length, 5000);
    if (rc != 1) continue;
    data.resize(static_cast<size_t>(length));
    if (data == "bye") break;
    std::string back(data.rbegin(), data.rend());
    qm::SleepMs(20);
    dll::TB_SendShortMsg(s, from, static_cast<unsigned short>(port), back.data(),
                         static_cast<int>(back.size()));
  }
  return dll::TB_CloseSocket(s) == 1 ? 0 : 11;
}

TEST_P(TbMessageTest, MessagesBetweenTwoProcesses) {
  int a = Open(host_a_, port_a_, 3, 1000);
  ASSERT_GT(a, 0);
  qmtest::Child echo = qmtest::SpawnPeer(
      "tb_echo", {host_b_, std::to_string(port_b_), std::to_string(width()), GetParam().encoding});
  ASSERT_TRUE(echo.Started());
  for (const std::string& text : {std::string("abc"), std::string("0123456789")}) {
    SCOPED_TRACE(text);
    int sent = 0;
    // The peer may still be starting: the first message is sent again.
    for (int i = 0; i < 20 && sent != 1; ++i) {
      sent = dll::TB_SendShortMsg(a, host_b_.c_str(), port_b_, text.data(),
                                  static_cast<int>(text.size()));
    }
    ASSERT_EQ(sent, 1);
    Message back = Read(a, 10000);
    EXPECT_EQ(back.result, 1);
    EXPECT_EQ(back.data, std::string(text.rbegin(), text.rend()));
    EXPECT_EQ(back.from, host_b_);
    EXPECT_EQ(back.port, port_b_);
  }
  EXPECT_EQ(dll::TB_SendShortMsg(a, host_b_.c_str(), port_b_, "bye", 3), 1);
  EXPECT_EQ(echo.Wait(60000), 0);
}

}  // namespace
