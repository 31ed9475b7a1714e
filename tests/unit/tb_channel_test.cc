// Channels from the inside: what opening records, and packets on a real
// socket, sent to and received from raw UDP sockets of the test that play
// the peer (well-formed, short, oversized and malformed datagrams).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/resolve.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "support/testenv.h"
#include "tb/channel.h"
#include "tb/exchange.h"
#include "tb/packet_io.h"

namespace {

using qm::tb::ChannelPtr;
using qm::tb::TbPacket;

// A UDP socket of the test's own, bound to a loopback endpoint.
class RawSocket {
 public:
  RawSocket(const std::string& host, int port) : port_(port) {
    qm::ParseDotted(host.c_str(), &addr_);
    h_ = qm::net::OpenUdp();
    bound_ =
        h_ != qm::net::kInvalidHandle && qm::net::Bind(h_, addr_, static_cast<std::uint16_t>(port));
    // A short time-out on each read lets Receive look at its own deadline between reads.
    qm::net::SetRecvTimeout(h_, 50);
  }
  ~RawSocket() {
    if (h_ != qm::net::kInvalidHandle) qm::net::Close(h_);
  }
  bool Bound() const { return bound_; }

  void SendTo(const std::string& host, int port, const std::string& bytes) {
    qm::net::Ipv4 to;
    qm::ParseDotted(host.c_str(), &to);
    qm::net::SendTo(h_, bytes.data(), static_cast<int>(bytes.size()), to,
                    static_cast<std::uint16_t>(port));
  }

  // The next datagram within about timeout_ms, or empty.
  std::string Receive(int timeout_ms = 2000, int* from_port = nullptr) {
    // Larger than any UDP payload over IPv4, so no datagram is cut short here.
    std::string buf(65536, '\0');
    std::int64_t deadline = qmtest::NowMs() + timeout_ms;
    // Reads at least once, whatever the time-out. The deadline is checked only between reads, so
    // the wait can run over by about one socket time-out of 50 ms.
    do {
      qm::net::Ipv4 from;
      std::uint16_t port = 0;
      int n = qm::net::RecvFrom(h_, &buf[0], static_cast<int>(buf.size()), &from, &port);
      if (n > 0) {
        if (from_port) *from_port = port;
        return buf.substr(0, static_cast<size_t>(n));
      }
    } while (qmtest::NowMs() < deadline);
    return "";
  }

 private:
  int h_ = qm::net::kInvalidHandle;
  int port_;
  qm::net::Ipv4 addr_;
  bool bound_ = false;
};

// Builds the 20 bytes before the data of a binary packet: kind, serial and number as 16-bit values
// with the low byte first, twelve checksum digits, and the length, also low byte first. Serial
// 1234 is 0x04D2 and goes out as D2 04. The length is not compared with any data, so tests can
// declare a wrong one.
std::string BinaryHeader(std::uint16_t kind, std::uint16_t serial, std::uint16_t number,
                         const std::string& digits, std::uint16_t length) {
  std::string h;
  for (std::uint16_t v : {kind, serial, number}) {
    h += static_cast<char>(v & 0xFF);
    h += static_cast<char>(v >> 8);
  }
  h += digits;
  h += static_cast<char>(length & 0xFF);
  h += static_cast<char>(length >> 8);
  return h;
}

// Takes the digits from the library's own StampChecksum, so it cannot show a wrong algorithm; the
// fixed digits in the TbVerify cases do that. The field is read as exactly twelve characters,
// without counting on a terminator.
std::string ChecksumOf(const std::string& data, int width) {
  TbPacket p;
  p.SetData(data.data(), static_cast<int>(data.size()));
  qm::tb::StampChecksum(&p, static_cast<std::uint16_t>(width));
  return std::string(p.checksum, 12);
}

std::string Crc32Digits(const std::string& data) { return ChecksumOf(data, 32); }

// Gives each test a loopback address with one port for the channel and another for the peer.
// Sockets opened through Open are closed in TearDown; a test that closes one itself must also
// clear open_, or it would be closed a second time.
class TbChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    host_ = qmtest::TestAddress(0);
    port_ = qmtest::TestPort(0);
    peer_port_ = qmtest::TestPort(1);
  }
  void TearDown() override {
    for (int s : open_) qm::tb::CloseChannel(s);
  }

  // Returns null if the open fails. The socket is noted in open_ before the lookup, so TearDown
  // closes it even when a later assertion ends the test. The channel takes packets of up to 8000
  // bytes and waits 500 ms for an acknowledgement.
  ChannelPtr Open(const char* encoding, int width = 32, int attempts = 1) {
    int s = qm::tb::OpenChannel(host_.c_str(), port_, 8000, attempts, 500, width, encoding);
    if (s <= 0) return nullptr;
    open_.push_back(s);
    return qm::tb::FindChannel(s);
  }

  struct Received {
    int rc = 0;
    std::string from;
    std::uint16_t from_port = 0;
    TbPacket p;
    int flag = 12345;
  };

  Received Receive(qm::tb::Exchange& x) {
    Received r;
    char from[16] = "";
    // The datagram may still be on its way: read for a while.
    std::int64_t deadline = qmtest::NowMs() + 2000;
    // Only kNothingRead is tried again; any other result, an error included, ends the loop and
    // goes to the test.
    do {
      r.rc = qm::tb::ReceivePacket(x, from, &r.from_port, &r.p, &r.flag);
    } while (r.rc == qm::tb::kNothingRead && qmtest::NowMs() < deadline);
    r.from = from;
    return r;
  }

  std::string host_;
  int port_ = 0;
  int peer_port_ = 0;
  std::vector<int> open_;
};

TEST_F(TbChannelTest, OpenRecordsTheSettings) {
  struct Case {
    const char* encoding;
    qm::tb::Encoding mode;
  };
  // The encoding name is compared without regard to case. Other names, "utf8" without the hyphen
  // among them, and also an empty or null name select binary.
  const Case cases[] = {
      {"utf-8", qm::tb::Encoding::kText},      {"UTF-8", qm::tb::Encoding::kText},
      {"unicode", qm::tb::Encoding::kUnicode}, {"Unicode", qm::tb::Encoding::kUnicode},
      {"ansi", qm::tb::Encoding::kBinary},     {"utf8", qm::tb::Encoding::kBinary},
      {"", qm::tb::Encoding::kBinary},         {nullptr, qm::tb::Encoding::kBinary}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding ? c.encoding : "(null)");
    // Two settings are not stored as given: 0x10010 keeps only its low 16 bits, 0x10 or 16, and an
    // attempt setting of 3 becomes a count of 4.
    int s = qm::tb::OpenChannel(host_.c_str(), port_, 1234, 3, 250, 0x10010, c.encoding);
    ASSERT_GT(s, 0);
    ChannelPtr ch = qm::tb::FindChannel(s);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->encoding, c.mode);
    EXPECT_EQ(ch->checksum_width, 16) << "the low 16 bits of the width";
    EXPECT_EQ(ch->packet_limit, 1234);
    EXPECT_EQ(ch->ack_timeout_ms, 250);
    EXPECT_EQ(ch->attempts, 4);
    EXPECT_EQ(ch->local_port, port_);
    EXPECT_EQ(std::string(ch->trace.port_text), std::to_string(port_));
    EXPECT_EQ(ch->state, qm::tb::kIdle);
    EXPECT_EQ(ch->bytes_done, -1);
    // Every pass opens the same port, so it has to be released before the next one.
    EXPECT_EQ(qm::tb::CloseChannel(s), 1);
  }
}

TEST(TbAttempts, TheAttemptSettingGivesTheCount) {
  struct Case {
    int setting;
    int count;
  };
  // The count has 16 bits: from 65534 up, the settings give the most there
  // are, never a count that wrapped to few or none.
  const Case cases[] = {{0, 0},         {1, 1},         {2, 2},         {3, 4},
                        {10, 11},       {-1, 0},        {-5, 65532},    {65534, 65535},
                        {65535, 65535}, {65536, 65535}, {32767, 32768}, {0x7FFFFFFF, 65535}};
  for (const Case& c : cases) EXPECT_EQ(qm::tb::AttemptCount(c.setting), c.count) << c.setting;
}

TEST(TbTime, TimeElapsedTakesZeroAsAlwaysAndNegativeAsNever) {
  std::int64_t now = qm::MonotonicMs();
  EXPECT_TRUE(qm::tb::TimeElapsed(now, 0));
  // A thousand seconds have passed here, and a limit of -1 still does not run out.
  EXPECT_FALSE(qm::tb::TimeElapsed(now - 1000000, -1));
  EXPECT_TRUE(qm::tb::TimeElapsed(now - 100, 50));
  EXPECT_FALSE(qm::tb::TimeElapsed(now, 60000));
}

TEST_F(TbChannelTest, AFailedOpenGivesItsStartOfTheSocketLibraryBack) {
  if (qm::net::StartCount() < 0) GTEST_SKIP() << "the system keeps its own count";
  int before = qm::net::StartCount();
  // Each of these opens fails for a different reason: a host that does not resolve, port 0, and
  // port 32768. The count is compared after all of them, so a start kept by any one would show.
  EXPECT_EQ(qm::tb::OpenChannel(qmtest::kUnresolvableHost, port_, 100, 1, 100, 32, ""), -61);
  EXPECT_EQ(qm::tb::OpenChannel(host_.c_str(), 0, 100, 1, 100, 32, ""), -31);
  EXPECT_EQ(qm::tb::OpenChannel(host_.c_str(), 32768, 100, 1, 100, 32, ""), -35);
  EXPECT_EQ(qm::net::StartCount(), before);
  int s = qm::tb::OpenChannel(host_.c_str(), port_, 100, 1, 100, 32, "");
  ASSERT_GT(s, 0);
  EXPECT_EQ(qm::tb::CloseChannel(s), 1);
  // The open keeps one start of its own besides its socket's, which the
  // close releases.
  EXPECT_EQ(qm::net::StartCount(), before + 1);
  // Gives back the start that the close left behind, so the count is again what it was before the
  // test.
  qm::net::Cleanup();
}

TEST_F(TbChannelTest, BinaryDatagramsFromARawSocket) {
  ChannelPtr ch = Open("ansi");
  ASSERT_TRUE(ch);
  RawSocket peer(host_, peer_port_);
  ASSERT_TRUE(peer.Bound());
  qm::tb::Exchange x(ch);

  const std::string block = qmtest::PatternBytes(8000, 9);
  struct Case {
    const char* what;
    std::string datagram;
    int rc;
    int length;
  };
  // A header alone is refused, so the shortest packet has 21 bytes. A declared length of 8001 is
  // one more than a record takes. Bytes beyond the declared length are ignored: 20 + 8000 + 32940
  // makes the 40960 bytes that one read delivers, and the longer datagram loses only part of its
  // filler.
  const Case cases[] = {
      {"an acknowledgement", BinaryHeader(5, 1234, 7, "002212294583", 1) + "1", qm::tb::kReceived,
       1},
      {"a full block", BinaryHeader(128, 9, 2, Crc32Digits(block), 8000) + block, qm::tb::kReceived,
       8000},
      {"20 bytes", BinaryHeader(5, 1, 1, "000000000000", 0), qm::tb::kDatagramTooShort, 0},
      {"one byte", "x", qm::tb::kDatagramTooShort, 0},
      {"a length field of 8001", BinaryHeader(128, 9, 2, "000000000000", 8001) + block + "x",
       qm::tb::kTooLarge, 0},
      {"the largest datagram a read delivers",
       BinaryHeader(128, 9, 2, Crc32Digits(block), 8000) + block + std::string(40960 - 8020, 'T'),
       qm::tb::kReceived, 8000},
      {"a datagram longer than a read delivers",
       BinaryHeader(128, 9, 2, Crc32Digits(block), 8000) + block + std::string(50000 - 8020, 'T'),
       qm::tb::kReceived, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each datagram is read before the next is sent, so a result always belongs to its own row.
    peer.SendTo(host_, port_, c.datagram);
    Received r = Receive(x);
    ASSERT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.from, host_);
    EXPECT_EQ(r.from_port, peer_port_);
    // Sender address and port are checked for refused datagrams too; the packet's contents count
    // only after a successful read.
    if (c.rc != qm::tb::kReceived) continue;
    EXPECT_EQ(r.p.length, c.length);
    EXPECT_EQ(std::string(r.p.data, static_cast<size_t>(c.length)),
              c.datagram.substr(20, static_cast<size_t>(c.length)));
    EXPECT_EQ(qm::tb::VerifyChecksum(*ch, r.p, r.flag), 1);
  }
}

TEST_F(TbChannelTest, TextDatagramsFromARawSocket) {
  ChannelPtr ch = Open("utf-8");
  ASSERT_TRUE(ch);
  RawSocket peer(host_, peer_port_);
  ASSERT_TRUE(peer.Bound());
  qm::tb::Exchange x(ch);

  // 中文 as UTF-8; its checksum is the CRC-32 of the GB2312 bytes.
  const std::string gb = "\xD6\xD0\xCE\xC4";
  // The text header has 28 characters: one byte for the kind, five digits each for serial and
  // number, twelve for the checksum and five for the length. The kind is a literal of its own
  // because a hex escape would take the digits after it as part of its value.
  std::string good = std::string("\x04") +
                     "00042"
                     "00000" +
                     Crc32Digits(gb) + "00006" + "\xE4\xB8\xAD\xE6\x96\x87";
  peer.SendTo(host_, port_, good);
  Received r = Receive(x);
  ASSERT_EQ(r.rc, qm::tb::kReceived);
  EXPECT_EQ(r.p.kind, 4);
  EXPECT_EQ(r.p.serial, 42);
  EXPECT_EQ(std::string(r.p.data, r.p.length), gb);
  // The flag carries the six UTF-8 bytes that were declared and arrived, while the record holds
  // the four GB2312 bytes they convert to.
  EXPECT_EQ(r.flag, 6);
  EXPECT_EQ(qm::tb::VerifyChecksum(*ch, r.p, r.flag), 1);

  struct Case {
    const char* what;
    std::string datagram;
    int rc;
  };
  // The last row fills a read exactly, 28 + 40932 = 40960 bytes. Its text stays 40932 bytes long
  // after conversion, far above the 8000 of a record.
  const Case cases[] = {
      {"20 bytes", std::string(20, '0'), qm::tb::kDatagramTooShort},
      {"28 bytes: a header without data",
       std::string("\x05") + "00001000010000000000000000"
                             "0",
       qm::tb::kUnreadable},
      {"40960 bytes that convert to more than a record",
       std::string("\x04") +
           "00001"
           "00000"
           "000000000000"
           "40932" +
           std::string(40932, 'a'),
       qm::tb::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.SendTo(host_, port_, c.datagram);
    EXPECT_EQ(Receive(x).rc, c.rc);
  }

  // No checksum, and a declared length that disagrees with what arrived.
  peer.SendTo(host_, port_,
              std::string("\x04") +
                  "00001"
                  "00000"
                  "000000000000"
                  "00009"
                  "abc");
  r = Receive(x);
  ASSERT_EQ(r.rc, qm::tb::kReceived);
  EXPECT_EQ(r.flag, qm::tb::kLengthMismatch);
  // With all checksum digits zero there is no checksum to decide, so the length mismatch makes the
  // result -1.
  EXPECT_EQ(qm::tb::VerifyChecksum(*ch, r.p, r.flag), -1);
}

TEST_F(TbChannelTest, AReadWithNothingWaitingEndsAfterTheSocketTimeOut) {
  ChannelPtr ch = Open("ansi");
  ASSERT_TRUE(ch);
  qm::tb::Exchange x(ch);
  char from[16];
  std::uint16_t port = 0;
  TbPacket p;
  int flag = 0;
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(qm::tb::ReceivePacket(x, from, &port, &p, &flag), qm::tb::kNothingRead);
  EXPECT_LT(qmtest::NowMs() - start, 2000);
  EXPECT_EQ(x.last_read, qm::tb::Exchange::Read::kWaitedOut);
}

TEST_F(TbChannelTest, SendPacketWritesTheChannelsWireForm) {
  RawSocket peer(host_, peer_port_);
  ASSERT_TRUE(peer.Bound());
  TbPacket ack;
  ack.kind = 5;
  ack.serial = 1234;
  ack.number = 7;
  ack.SetData("1", 1);
  qm::tb::StampChecksum(&ack, 32);

  struct Case {
    const char* encoding;
    int rc;
    std::string bytes;
  };
  // The result is the size of the datagram: one data byte after a 20-byte binary header gives 21,
  // after a 28-byte text header 29. A unicode channel refuses to send, so the peer must receive
  // nothing.
  const Case cases[] = {
      {"ansi", 21, BinaryHeader(5, 1234, 7, "002212294583", 1) + "1"},
      {"utf-8", 29,
       std::string("\x05") + "01234"
                             "00007"
                             "002212294583"
                             "00001"
                             "1"},
      {"unicode", -4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    ChannelPtr ch = Open(c.encoding);
    ASSERT_TRUE(ch);
    qm::tb::Exchange x(ch);
    EXPECT_EQ(qm::tb::SendPacket(x, host_.c_str(), peer_port_, ack), c.rc);
    EXPECT_EQ(peer.Receive(c.rc > 0 ? 2000 : 200), c.bytes);
    // The next pass opens the same port again. Emptying open_ keeps TearDown from closing this
    // socket a second time.
    qm::tb::CloseChannel(ch->socket);
    open_.clear();
  }
}

TEST_F(TbChannelTest, ATextDatagramAboveTenThousandBytesGoesOutAndIsReportedAsLarge) {
  RawSocket peer(host_, peer_port_);
  ASSERT_TRUE(peer.Bound());
  ChannelPtr ch = Open("utf-8");
  ASSERT_TRUE(ch);
  qm::tb::Exchange x(ch);
  // Two GB2312 bytes per character make 4000 characters in 8000 bytes. Each takes three bytes in
  // UTF-8, so the datagram carries 12000 bytes of data after its header.
  std::string chinese;
  while (chinese.size() < 8000) chinese += "\xD6\xD0";
  TbPacket p;
  p.kind = 4;
  p.SetData(chinese.data(), 8000);
  qm::tb::StampChecksum(&p, 32);
  int rc = qm::tb::SendPacket(x, host_.c_str(), peer_port_, p);
  EXPECT_EQ(rc, -9);
  // The result is negative although the datagram left, so a caller has to ask Sent and not look at
  // the sign.
  EXPECT_TRUE(qm::tb::Sent(rc));
  EXPECT_EQ(peer.Receive().size(), 28u + 12000u);
}

TEST(TbVerify, ChecksumResults) {
  qm::tb::TbChannel ch;
  struct Case {
    const char* what;
    int width;
    std::uint16_t kind;
    std::string data;
    std::string digits;
    int flag;
    int rc;
  };
  // Twelve zeros mean that no checksum was sent: the packet passes unless the length flag reports
  // a mismatch, which gives -1. With other digits the checksum alone decides between 1 and 0,
  // computed in the channel's width. A packet of kind 3 passes without a checksum but fails even
  // with matching digits.
  const Case cases[] = {
      {"no checksum", 32, 4, "abc", "000000000000", 3, 1},
      {"no checksum, any kind", 32, 3, "abc", "000000000000", 0, 1},
      {"no checksum, length disagreed", 32, 4, "abc", "000000000000", qm::tb::kLengthMismatch, -1},
      {"CRC-32 matches", 32, 4, "abc", "000891568578", 0, 1},
      {"CRC-16 matches", 16, 128, "abc", "000000022345", 0, 1},
      {"CRC-16 digits on a CRC-32 channel", 32, 4, "abc", "000000022345", 0, 0},
      {"one digit off", 32, 5, "abc", "000891568579", 0, 0},
      {"kind 3 with a correct-looking checksum", 32, 3, "abc", "000891568578", 0, 0},
      {"a checksum makes the length flag irrelevant", 32, 4, "abc", "000891568578",
       qm::tb::kLengthMismatch, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ch.checksum_width = static_cast<std::uint16_t>(c.width);
    TbPacket p;
    p.kind = c.kind;
    p.SetData(c.data.data(), static_cast<int>(c.data.size()));
    std::memcpy(p.checksum, c.digits.data(), 12);
    EXPECT_EQ(qm::tb::VerifyChecksum(ch, p, c.flag), c.rc);
  }
}

TEST_F(TbChannelTest, AFailedCheckIsAnsweredToItsSender) {
  RawSocket peer(host_, peer_port_);
  ASSERT_TRUE(peer.Bound());
  for (int width : {16, 32}) {
    SCOPED_TRACE(width);
    ChannelPtr ch = Open("ansi", width);
    ASSERT_TRUE(ch);
    qm::tb::Exchange x(ch);
    peer.SendTo(host_, port_, BinaryHeader(128, 777, 3, "000000000001", 3) + "abc");
    Received r = Receive(x);
    ASSERT_EQ(r.rc, qm::tb::kReceived);
    EXPECT_EQ(qm::tb::CheckWithReply(x, r.p, r.flag, r.from.c_str(), r.from_port), 0);
    // The reply is of kind 5, repeats the serial and number of the refused packet and carries "0",
    // with a checksum in the channel's own width.
    EXPECT_EQ(peer.Receive(), BinaryHeader(5, 777, 3, ChecksumOf("0", width), 1) + "0");

    // A good packet gets no reply from the check.
    peer.SendTo(host_, port_, BinaryHeader(128, 777, 4, "000000000000", 3) + "abc");
    r = Receive(x);
    ASSERT_EQ(r.rc, qm::tb::kReceived);
    EXPECT_EQ(qm::tb::CheckWithReply(x, r.p, r.flag, r.from.c_str(), r.from_port), 1);
    EXPECT_EQ(peer.Receive(200), "");
    qm::tb::CloseChannel(ch->socket);
    open_.clear();
  }
}

TEST_F(TbChannelTest, TheDrainThreadReadsLateDatagramsUntilItIsStopped) {
  ChannelPtr ch = Open("ansi");
  ASSERT_TRUE(ch);
  RawSocket peer(host_, peer_port_);
  ASSERT_TRUE(peer.Bound());
  qm::tb::DrainStart(ch);
  for (int i = 0; i < 5; ++i)
    peer.SendTo(host_, port_, BinaryHeader(5, 1, 1, "000000000000", 1) + "1");
  // Drained: the socket is empty once the thread has had time to read.
  qm::SleepMs(300);
  EXPECT_TRUE(qm::tb::Draining(*ch));
  std::int64_t start = qmtest::NowMs();
  qm::tb::DrainStop(*ch);
  // Generous: what this catches is a stop that waits a fixed time out.
  EXPECT_LT(qmtest::NowMs() - start, 250) << "the stop interrupts the thread's wait";
  EXPECT_FALSE(qm::tb::Draining(*ch));
  // The datagrams sent while draining must be gone, or this exchange would read one of them as its
  // own.
  qm::tb::Exchange x(ch);
  char from[16];
  std::uint16_t port = 0;
  TbPacket p;
  int flag = 0;
  EXPECT_EQ(qm::tb::ReceivePacket(x, from, &port, &p, &flag), qm::tb::kNothingRead);

  // Stopped: datagrams stay for the next exchange.
  peer.SendTo(host_, port_, BinaryHeader(5, 1, 2, "000000000000", 1) + "1");
  EXPECT_EQ(Receive(x).p.number, 2);
  // Started and stopped again, over and over, at once.
  for (int i = 0; i < 100; ++i) {
    qm::tb::DrainStart(ch);
    qm::tb::DrainStop(*ch);
  }
  peer.SendTo(host_, port_, BinaryHeader(5, 1, 3, "000000000000", 1) + "1");
  EXPECT_EQ(Receive(x).p.number, 3);
}

TEST_F(TbChannelTest, TheDrainKeepsOnlyAnnouncedSendersMessagesAndAnswersTheirCopies) {
  ChannelPtr ch = Open("ansi");  // acknowledgement time-out 500 ms
  ASSERT_TRUE(ch);
  RawSocket peer(host_, peer_port_);
  ASSERT_TRUE(peer.Bound());
  // Bit 15 of the number field announces a sender of this library; the
  // low bits say how long, in 10 ms units, it still waits.
  auto message = [](std::uint16_t serial, const std::string& data, std::uint16_t number) {
    return BinaryHeader(4, serial, number, Crc32Digits(data),
                        static_cast<std::uint16_t>(data.size())) +
           data;
  };
  const std::uint16_t announced = 0x8000 | 100;  // listens 1 s more
  // Entered as already delivered, so the two rows with serial 7 meet it: the same data from the
  // same sender is a copy and is answered, other data under that serial is a new message and is
  // kept.
  TbPacket old;
  old.serial = 7;
  old.SetData("old", 3);
  ch->delivered.Record(host_.c_str(), static_cast<std::uint16_t>(peer_port_), old, 1000,
                       qm::MonotonicMs());
  struct Case {
    const char* what;
    std::vector<std::string> datagrams;
    std::vector<std::string> kept;
    bool answered;  // a copy of the delivered message is acknowledged again
  };
  // Only the first datagram with a given serial and data is kept. The row with the failed checksum
  // carries digits made for "fivE" with the data "five". The empty message has a spare byte behind
  // it, because a bare 20-byte header would be refused as too short before its length mattered.
  const Case cases[] = {
      {"two announced messages, in order",
       {message(1, "one", announced), message(2, "two", announced)},
       {"one", "two"},
       false},
      {"a copy of one is kept once",
       {message(3, "three", announced), message(3, "three", announced)},
       {"three"},
       false},
      {"a message of the original kind is dropped", {message(4, "four", 0)}, {}, false},
      {"a failed checksum",
       {BinaryHeader(4, 5, announced, Crc32Digits("fivE"), 4) + "five"},
       {},
       false},
      {"an empty message", {BinaryHeader(4, 6, announced, Crc32Digits(""), 0) + "x"}, {}, false},
      {"a file packet", {BinaryHeader(128, 6, 0, Crc32Digits("5"), 1) + "5"}, {}, false},
      {"a copy of a delivered message", {message(7, "old", announced)}, {}, true},
      {"that serial with other data", {message(7, "new", announced)}, {"new"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qm::tb::DrainStart(ch);
    for (const std::string& dg : c.datagrams) peer.SendTo(host_, port_, dg);
    // This wait also gives the drain thread time to read the datagrams. When no reply is due it
    // lasts its full 150 ms before the thread is stopped.
    std::string reply = peer.Receive(c.answered ? 2000 : 150);
    qm::tb::DrainStop(*ch);
    std::vector<std::string> kept;
    // Read only after DrainStop, when the drain thread no longer adds to the list.
    for (const auto& k : ch->kept) {
      kept.emplace_back(k->packet.data, k->packet.length);
      EXPECT_EQ(std::string(k->from), host_);
      EXPECT_EQ(k->from_port, peer_port_);
    }
    EXPECT_EQ(kept, c.kept);
    if (c.answered) {
      ASSERT_GE(reply.size(), 21u);
      // The first six bytes are kind, serial and number, so the acknowledgement names serial 7 and
      // has 0 in its number field, not the announced value.
      EXPECT_EQ(reply.substr(0, 6), BinaryHeader(5, 7, 0, "", 0).substr(0, 6));
      EXPECT_EQ(reply.substr(20, 4), "1~qm") << "read as 1 by any sender";
    } else {
      EXPECT_EQ(reply, "");
    }
    // What is kept stays with the channel across drains, so each row has to start from an empty
    // list.
    ch->kept.clear();
  }
}

TEST_F(TbChannelTest, NoDrainThreadStartsWhileAWorkerRunsAnExchange) {
  ChannelPtr ch = Open("ansi");
  ASSERT_TRUE(ch);
  {
    // The worker is put in place under the control lock, and the block ends so that the lock is
    // free again before DrainStart runs.
    qm::MutexLock lock(&ch->control);
    ch->worker = std::make_unique<qm::tb::Worker>();
  }
  ch->state = qm::tb::kTransferring;
  qm::tb::DrainStart(ch);
  EXPECT_FALSE(qm::tb::Draining(*ch));
  // The worker object is still there; only the state has changed, and that alone must let the
  // drain start.
  ch->state = qm::tb::kSucceeded;  // a worker that ended: the socket is free again
  qm::tb::DrainStart(ch);
  // The thread takes the socket when it runs.
  for (int i = 0; i < 200 && !qm::tb::Draining(*ch); ++i) qm::SleepMs(5);
  EXPECT_TRUE(qm::tb::Draining(*ch));
  qm::tb::DrainStop(*ch);
}

TEST_F(TbChannelTest, ResetChannelReturnsToIdleAndKeepsTheSettings) {
  ChannelPtr ch = Open("utf-8", 16, 2);
  ASSERT_TRUE(ch);
  ch->state = qm::tb::kTimedOut;
  ch->last_result = -41;
  ch->serial = 99;
  ch->counter = 5;
  ch->total_size = 20000;
  ch->bytes_done = 8000;
  ch->SetPeer("127.0.0.1", 5000);
  std::strcpy(ch->file_path, "x.bin");
  ch->data_length = 10;
  {
    qm::MutexLock lock(&ch->control);
    ch->worker = std::make_unique<qm::tb::Worker>();
    // The thread's function returns at once, but its handle remains until the reset releases it
    // together with the worker.
    ch->worker->thread = qm::Thread([] {});  // a worker that ended by itself
  }
  qm::tb::ResetChannel(*ch);
  EXPECT_EQ(ch->state, qm::tb::kIdle);
  EXPECT_EQ(ch->last_result, 0);
  EXPECT_EQ(ch->serial, 0);
  EXPECT_EQ(ch->counter, 0);
  EXPECT_EQ(ch->total_size, 0);
  EXPECT_EQ(ch->bytes_done, -1);
  EXPECT_STREQ(ch->GetPeer().address, "");
  EXPECT_EQ(ch->GetPeer().port, 0);
  EXPECT_STREQ(ch->file_path, "");
  EXPECT_EQ(ch->data_length, 0);
  EXPECT_FALSE(ch->worker) << "the handles of the ended worker are released";
  EXPECT_EQ(ch->encoding, qm::tb::Encoding::kText);
  EXPECT_EQ(ch->checksum_width, 16);
  EXPECT_EQ(ch->attempts, 2);
  EXPECT_GT(ch->socket, 0);
}

TEST(TbSerials, SerialsStayWithinFifteenBitsAndRepeatForOneSeed) {
  qm::tb::SeedSerials(12345);
  std::vector<int> first;
  for (int i = 0; i < 100; ++i) {
    int s = qm::tb::NextSerial();
    EXPECT_GE(s, 0);
    EXPECT_LE(s, 32767);
    first.push_back(s);
  }
  // The same seed must bring back the same sequence, even after a hundred draws have been recorded
  // as recent.
  qm::tb::SeedSerials(12345);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(qm::tb::NextSerial(), first[static_cast<size_t>(i)]);
}

TEST(TbSerials, ConsecutiveSerialsNeverRepeatWithinTheRecentOnes) {
  qm::tb::SeedSerials(99);
  std::vector<int> seen;
  std::vector<bool> recent(32768, false);
  for (int i = 0; i < 3 * qm::tb::kRecentSerials; ++i) {
    int s = qm::tb::NextSerial();
    ASSERT_GE(s, 0);
    ASSERT_LE(s, 32767);
    // Once enough draws are stored, the one made kRecentSerials draws ago leaves the window before
    // the new serial is checked. A serial may therefore return after that distance but no sooner,
    // and three window lengths of draws make the window move well past its start.
    if (seen.size() >= static_cast<size_t>(qm::tb::kRecentSerials)) {
      recent[static_cast<size_t>(seen[seen.size() - qm::tb::kRecentSerials])] = false;
    }
    ASSERT_FALSE(recent[static_cast<size_t>(s)]) << "draw " << i;
    recent[static_cast<size_t>(s)] = true;
    seen.push_back(s);
  }
}

// A host that opens a channel, sends one message and closes it, twice in
// one second, must not draw the serial of the first again: a reader would
// take the second message for a copy.
TEST_F(TbChannelTest, ChannelsOpenedInOneSecondDrawDifferentSerials) {
  std::vector<int> serials;
  RawSocket peer(host_, peer_port_);
  ASSERT_TRUE(peer.Bound());
  for (int i = 0; i < 20; ++i) {
    int s = qm::tb::OpenChannel(host_.c_str(), port_, 8000, 1, 10, 32, "ansi");
    ASSERT_GT(s, 0);
    // The peer never acknowledges, so the result is not looked at. One attempt and a 10 ms
    // time-out keep the pass short, and the datagram itself is what the test needs.
    qm::tb::SendShortMessage(s, host_.c_str(), peer_port_, "STATUS OK", 9);
    ASSERT_EQ(qm::tb::CloseChannel(s), 1);
    std::string dg = peer.Receive(1000);
    ASSERT_GE(dg.size(), 6u);
    // Bytes 2 and 3 hold the serial, low byte first: D2 04 reads as 1234. The casts keep a byte
    // above 0x7F from becoming negative where char is signed.
    serials.push_back(static_cast<unsigned char>(dg[2]) | static_cast<unsigned char>(dg[3]) << 8);
  }
  for (size_t i = 1; i < serials.size(); ++i) {
    // Compares each serial with all earlier ones, not just its neighbour, which makes 190 pairs
    // for 20 channels.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(serials[i], serials[j]) << i << " and " << j;
  }
}

}  // namespace
