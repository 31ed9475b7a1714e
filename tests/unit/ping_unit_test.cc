// Echo requests and the matching of replies, and what Ping does without a
// raw socket: with Linux's datagram socket instead, and with none at all.
#include "tcp/ping.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <fstream>
#include <vector>

#include "platform/clock.h"
#include "platform/icmp.h"
#include "support/netns.h"
#include "support/testenv.h"

namespace {

using qm::net::Ipv4;

Ipv4 Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Ipv4 x;
  x.a[0] = a;
  x.a[1] = b;
  x.a[2] = c;
  x.a[3] = d;
  return x;
}

// Restores both kinds of ICMP socket when the test ends.
struct IcmpAvailability {
  IcmpAvailability(bool raw, bool datagram) { qm::icmp::SetAvailableForTesting(raw, datagram); }
  ~IcmpAvailability() { qm::icmp::SetAvailableForTesting(true, true); }
};

TEST(PingRequest, CarriesTypeIdentifierSequenceAndTicksLeastSignificantByteFirst) {
  std::uint8_t req[qm::ping::kRequestBytes];
  qm::ping::BuildRequest(0x1234, 2, 0xAABBCCDDu, req);
  const std::uint8_t expected[] = {8, 0, req[2], req[3], 0x34, 0x12, 2, 0, 0xDD, 0xCC, 0xBB, 0xAA};
  EXPECT_EQ(std::vector<std::uint8_t>(req, req + 12),
            std::vector<std::uint8_t>(expected, expected + 12));
}

TEST(PingRequest, ChecksumMakesTheWholeMessageSumToAllOnes) {
  for (std::uint32_t ticks : {0u, 1u, 0xFFFFFFFFu, 0x01020304u}) {
    for (std::uint16_t seq : {0, 1, 3}) {
      std::uint8_t req[12];
      qm::ping::BuildRequest(0xBEEF, seq, ticks, req);
      std::uint32_t sum = 0;  // the receiver's check (RFC 1071), done here by hand
      for (int i = 0; i < 12; i += 2) sum += static_cast<std::uint32_t>(req[i] << 8 | req[i + 1]);
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      EXPECT_EQ(sum, 0xFFFFu) << "ticks " << ticks << " seq " << seq;
    }
  }
  // A known vector: type 8 and nothing else gives 0x08 0x00 summed, so
  // the checksum is ~0x0800.
  const std::uint8_t bare[12] = {8};
  EXPECT_EQ(qm::ping::Checksum(bare, 12), 0xF7FF);
}

// A reply as a raw socket delivers it: IPv4 header (with `options` words
// of options), then the ICMP message.
std::vector<std::uint8_t> RawReply(std::uint8_t type, std::uint8_t id0, std::uint8_t id1,
                                   std::uint16_t seq, int options = 0) {
  const std::size_t header = static_cast<std::size_t>(20 + 4 * options);
  std::vector<std::uint8_t> p(header + 12, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | (5 + options));
  const std::uint8_t icmp[12] = {type,
                                 0,
                                 0,
                                 0,
                                 id0,
                                 id1,
                                 static_cast<std::uint8_t>(seq & 0xFF),
                                 static_cast<std::uint8_t>(seq >> 8),
                                 1,
                                 2,
                                 3,
                                 4};
  std::memcpy(p.data() + header, icmp, sizeof icmp);
  return p;
}

// A reply to any try of the call so far counts (an echo slower than one
// try's wait still answers); one to a try not yet sent cannot be ours.
// The reply with the tick count it echoes set.
std::vector<std::uint8_t> Echoing(std::vector<std::uint8_t> reply, std::uint32_t ticks) {
  std::size_t data = (reply[0] & 0x0F) * 4 + 8;
  for (int i = 0; i < 4; ++i) reply[data + i] = static_cast<std::uint8_t>(ticks >> (8 * i));
  return reply;
}

TEST(PingReply, MatchesOnlyAnEchoReplyOfTheTargetWithOurIdentifierToATrySoFar) {
  const Ipv4 target = Addr(10, 0, 0, 2);
  qm::ping::Expected e{};
  e.target = target;
  e.identifier[0] = 0x34;
  e.identifier[1] = 0x12;
  e.last_sequence = 1;
  e.first_ticks = 0x10000;  // the tick count of the call's first request
  e.ip_header = true;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    Ipv4 from;
    bool matches;
  };
  auto good = Echoing(RawReply(0, 0x34, 0x12, 1), 0x10000);
  std::vector<std::uint8_t> short_one(good.begin(), good.begin() + 27);
  const Case cases[] = {
      {"the reply", good, target, true},
      {"the reply behind IP options", RawReply(0, 0x34, 0x12, 1, 2), target, true},
      {"from another host", good, Addr(127, 0, 0, 1), false},
      {"an echo request", RawReply(8, 0x34, 0x12, 1), target, false},
      {"another ICMP message", RawReply(3, 0x34, 0x12, 1), target, false},
      {"another identifier", RawReply(0, 0x35, 0x12, 1), target, false},
      {"identifier bytes swapped", RawReply(0, 0x12, 0x34, 1), target, false},
      {"a late reply to an earlier try", RawReply(0, 0x34, 0x12, 0), target, true},
      {"a try not sent yet", RawReply(0, 0x34, 0x12, 2), target, false},
      {"a late reply to an earlier call", Echoing(RawReply(0, 0x34, 0x12, 0), 0x10000 - 5), target,
       false},
      {"a reply echoing a tick count of the call", Echoing(RawReply(0, 0x34, 0x12, 0), 0x10000 + 3),
       target, true},
      {"sequence in the wrong byte order", RawReply(0, 0x34, 0x12, 0x100), target, false},
      {"shorter than header and 8 bytes", short_one, target, false},
      {"empty", {}, target, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qm::ping::MatchesReply(c.data.data(), static_cast<int>(c.data.size()), c.from, e),
              c.matches)
        << c.what;
  }
}

TEST(PingReply, AHeaderLengthBeyondTheDatagramIsNotReadPast) {
  qm::ping::Expected e{};
  e.ip_header = true;
  // The length field claims 60 bytes of header; only 28 arrived.
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x4F;
  EXPECT_FALSE(qm::ping::MatchesReply(p.data(), static_cast<int>(p.size()), e.target, e));
}

TEST(PingReply, DatagramSocketRepliesHaveNoIpHeader) {
  qm::ping::Expected e{};
  e.target = Addr(127, 0, 0, 1);
  e.identifier[0] = 0;
  e.identifier[1] = 7;
  e.last_sequence = 3;
  e.ip_header = false;
  const std::uint8_t reply[] = {0, 0, 0, 0, 0, 7, 3, 0, 9, 9, 9, 9};
  EXPECT_TRUE(qm::ping::MatchesReply(reply, sizeof reply, e.target, e));
  const std::uint8_t seven[] = {0, 0, 0, 0, 0, 7, 3};
  EXPECT_FALSE(qm::ping::MatchesReply(seven, sizeof seven, e.target, e));
}

TEST(PingWithoutSockets, NoIcmpSocketMeansNotAlive) {
  IcmpAvailability none(false, false);
  EXPECT_EQ(qm::icmp::OpenEcho().handle, qm::net::kInvalidHandle);
  EXPECT_FALSE(qm::ping::Ping("127.0.0.1"));
}

// Runs inside a namespace whose settings let everybody open ICMP datagram
// sockets; raw sockets are taken away.
QM_TEST_PEER(ping_by_datagram_socket) {
  IcmpAvailability datagram_only(false, true);
  qm::icmp::EchoSocket s = qm::icmp::OpenEcho();
  if (s.handle == qm::net::kInvalidHandle) return 10;
  bool datagram = s.kind == qm::icmp::Kind::kDatagram;
  qm::net::Close(s.handle);
  if (!datagram) return 11;
  if (!qm::ping::Ping("127.0.0.1")) return 12;
  if (!qm::ping::Ping(args.at(0).c_str())) return 13;  // the other end of the veth
  std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "1";
  if (qm::ping::Ping("127.0.0.1")) return 14;
  return 0;
}

TEST(PingWithoutSockets, WithoutRawRightsTheDatagramSocketServes) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no ICMP datagram socket";
#endif
  QM_NETNS_HOST_OR_SKIP(host);
  ASSERT_TRUE(host->Sysctl("net.ipv4.ping_group_range", "0 2147483647"));
  EXPECT_EQ(host->RunPeerInside("ping_by_datagram_socket", {host->LocalAddress()}, 30000), 0)
      << "10 no socket, 11 not the datagram kind, 12/13 no answer, 14 answer from a silent host";
}

}  // namespace

namespace {

Ipv4 Parsed(const std::string& dotted) {
  unsigned v[4] = {0, 0, 0, 0};
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]);
  return Addr(static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]),
              static_cast<std::uint8_t>(v[2]), static_cast<std::uint8_t>(v[3]));
}

// One round for several hosts: each answer counts for its own host only,
// a host listed twice is asked once, and a silent host gets Ping's four
// tries while the answering ones are done after their first.
TEST(PingAll, EachHostGetsItsOwnVerdictAndItsOwnTries) {
  QM_NETNS_HOST_OR_SKIP(host);
  const Ipv4 loopback = Parsed(qmtest::TestAddress());
  if (!qm::ping::Ping(qmtest::TestAddress().c_str()))
    GTEST_SKIP() << "this process cannot send ICMP echo";
  ASSERT_TRUE(host->AnswerEcho(false));
  ASSERT_TRUE(host->ForgetEchoRequests());
  const Ipv4 silent = Parsed(host->PeerAddress());
  std::vector<bool> alive = qm::ping::PingAll({silent, loopback, silent, Parsed("127.0.0.1")});
  EXPECT_EQ(alive, (std::vector<bool>{false, true, false, true}));
  std::vector<int> sequences;
  std::int64_t deadline = qmtest::NowMs() + 3000;
  while (host->EchoRequestsSeen().size() < 4 && qmtest::NowMs() < deadline) qm::SleepMs(10);
  qm::SleepMs(200);
  for (const auto& r : host->EchoRequestsSeen()) sequences.push_back(r.sequence);
  EXPECT_EQ(sequences, (std::vector<int>{0, 1, 2, 3})) << "asked once per try, not once per entry";

  ASSERT_TRUE(host->AnswerEcho(true));
  EXPECT_EQ(qm::ping::PingAll({loopback, silent}), (std::vector<bool>{true, true}));
  EXPECT_TRUE(qm::ping::PingAll({}).empty());
}

// Windows without administrator rights: the raw socket is refused, and the
// system's echo service answers instead, with Ping's result and waits.
TEST(PingWithoutSockets, WithoutRawRightsTheSystemsEchoServiceServes) {
#if !defined(_WIN32)
  GTEST_SKIP() << "Linux's way without raw rights is the datagram socket";
#endif
  QM_NETNS_HOST_OR_SKIP(host);
  IcmpAvailability service_only(false, true);
  ASSERT_EQ(qm::icmp::OpenEcho().handle, qm::net::kInvalidHandle) << "no raw socket";
  const std::string addr = host->PeerAddress();
  EXPECT_TRUE(qm::ping::Ping(addr.c_str())) << "a live host answers";
  EXPECT_EQ(qm::ping::Ask(addr.c_str()), qm::ping::Answer::kAlive);

  ASSERT_TRUE(host->AnswerEchoLate(400));
  EXPECT_TRUE(qm::ping::Ping(addr.c_str())) << "a reply to the first try counts in the third";

  ASSERT_TRUE(host->AnswerEcho(false));
  ASSERT_TRUE(host->ForgetEchoRequests());
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(qm::ping::Ask(addr.c_str()), qm::ping::Answer::kSilent) << "a silent host does not";
  std::int64_t took = qmtest::NowMs() - start;
  EXPECT_GE(took, 4 * 150 - 20) << "four tries' waits";
  EXPECT_LT(took, 2500);
  std::int64_t deadline = qmtest::NowMs() + 3000;
  while (host->EchoRequestsSeen().size() < 4 && qmtest::NowMs() < deadline) qm::SleepMs(10);
  EXPECT_EQ(host->EchoRequestsSeen().size(), 4u) << "four requests";
  EXPECT_EQ(qm::ping::PingAll({Parsed(addr), Addr(127, 0, 0, 1)}),
            (std::vector<bool>{false, true}));
}

TEST(PingWithoutSockets, WithoutAnyWayToSendEchoTheAnswerSaysSo) {
  IcmpAvailability none(false, false);
  EXPECT_EQ(qm::ping::Ask("127.0.0.1"), qm::ping::Answer::kCannotAsk);
  bool cannot_ask = false;
  EXPECT_EQ(qm::ping::PingAll({Addr(127, 0, 0, 1)}, &cannot_ask), (std::vector<bool>{false}));
  EXPECT_TRUE(cannot_ask);
  EXPECT_EQ(qm::ping::Ask(qmtest::kUnresolvableHost), qm::ping::Answer::kSilent)
      << "a host that does not resolve is silent, not a missing right";
}

TEST(PingAll, NoIcmpSocketMeansNobodyAnswers) {
  IcmpAvailability none(false, false);
  EXPECT_EQ(qm::ping::PingAll({Addr(127, 0, 0, 1), Addr(127, 0, 0, 1)}),
            (std::vector<bool>{false, false}));
}

}  // namespace

namespace {

// A raw echo socket gets only the echo replies that carry this process's
// identifier, so that other programs' floods of replies cannot fill it.
TEST(EchoSocket, ARawSocketGetsOnlyThisProcesssReplies) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows' raw sockets take no filter";
#else
  qm::icmp::EchoSocket s = qm::icmp::OpenEcho();
  if (s.handle == qm::net::kInvalidHandle || s.kind != qm::icmp::Kind::kRaw)
    GTEST_SKIP() << "no raw ICMP socket for this process";
  const auto own = static_cast<std::uint16_t>(qm::icmp::ProcessId() & 0xFFFF);
  const auto foreign = static_cast<std::uint16_t>(own ^ 0x5A5A);
  std::uint8_t request[qm::ping::kRequestBytes];
  const Ipv4 loopback = Addr(127, 0, 0, 1);
  qm::ping::BuildRequest(foreign, 7, 0, request);
  ASSERT_EQ(qm::net::SendTo(s.handle, request, sizeof request, loopback, 0), 12);
  qm::ping::BuildRequest(own, 8, 0, request);
  ASSERT_EQ(qm::net::SendTo(s.handle, request, sizeof request, loopback, 0), 12);
  std::vector<int> sequences;
  std::uint8_t reply[qm::ping::kBufferBytes];
  while (qm::net::WaitReadable(s.handle, 300000) == 1) {
    Ipv4 from;
    int n = qm::net::RecvFrom(s.handle, reply, sizeof reply, &from, nullptr);
    if (n < 28) break;
    int h = (reply[0] & 0x0F) * 4;
    sequences.push_back(reply[h + 6] | reply[h + 7] << 8);
  }
  qm::net::Close(s.handle);
  EXPECT_EQ(sequences, (std::vector<int>{8})) << "the own reply, and not the foreign one";
#endif
}

}  // namespace
