// Short messages over a lossy link: a network namespace of the test's own
// relays every datagram between the channels of this process, and its
// link drops, copies and reorders them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/api.h"
#include "support/netns.h"
#include "support/tb_literal_peer.h"
#include "support/testenv.h"
#include "tb_fixture.h"

namespace {

struct Rate {
  int loss_per_mille;
  int dup_per_mille;
};

constexpr int kTimeoutMs = 80;
// Enough attempts that no message meets a loss at every one of them in a
// run of the suite (20 % each way: 0.36 to the 15th power per message).
constexpr int kAttemptSetting = 14;
constexpr int kPerSender = 60;

class LossyMessageTest : public testing::TestWithParam<tbtest::Form> {
 protected:
  int Open(const std::string& host, int index, int* port, int attempts = kAttemptSetting,
           int timeout_ms = kTimeoutMs) {
    int s = -31;
    for (int attempt = 0; attempt < 20 && s == -31; ++attempt) {
      *port = qmtest::AlternatePort(qmtest::TestPort(index), attempt);
      s = dll::TB_OpenSocket(host.c_str(), *port, 8000, attempts, timeout_ms, GetParam().width,
                             GetParam().encoding);
    }
    return s;
  }
};

struct Delivery {
  int port;
  std::string data;
};

// Reads until `expected` messages came or nothing comes for a while.
std::vector<Delivery> ReadAll(int socket, int expected, const std::atomic<bool>& senders_done) {
  std::vector<Delivery> got;
  const std::int64_t give_up = qmtest::NowMs() + 180000;
  while (qmtest::NowMs() < give_up) {
    char from[16];
    short port = 0, length = 0;
    std::string data(8000, '\0');
    const bool done = senders_done.load();
    int rc = dll::TB_ReadShortMsg(socket, from, &port, &data[0], &length, done ? 1500 : 5000);
    if (rc == 1) {
      got.push_back(
          {static_cast<unsigned short>(port), data.substr(0, static_cast<size_t>(length))});
    } else if (done && static_cast<int>(got.size()) >= expected) {
      break;
    } else if (done && rc == 0) {
      break;
    }
  }
  return got;
}

// Two senders of this library to one reader of this library, each through
// its own relay, at 1 %, 5 % and 20 % loss with copies and reordering:
// every message is confirmed, and arrives exactly once, in its sender's
// order.
TEST_P(LossyMessageTest, BetweenOurEndsEveryMessageArrivesOnceAndInOrder) {
  QM_NETNS_HOST_OR_SKIP(link);
  const std::string host = link->LocalAddress();
  for (Rate r : {Rate{10, 50}, Rate{50, 50}, Rate{200, 50}}) {
    SCOPED_TRACE("loss per mille " + std::to_string(r.loss_per_mille));
    int pr = 0, p1 = 0, p2 = 0;
    int reader = Open(host, 0, &pr);
    int s1 = Open(host, 1, &p1);
    int s2 = Open(host, 2, &p2);
    ASSERT_GT(reader, 0);
    ASSERT_GT(s1, 0);
    ASSERT_GT(s2, 0);
    // Each sender's own relay; the reader hears each at its own port.
    int to_reader_1 = 0, from_1 = 0, to_reader_2 = 0, from_2 = 0;
    ASSERT_TRUE(link->Relay(p1, pr, 4, 4, &to_reader_1, &from_1));
    ASSERT_TRUE(link->Relay(p2, pr, 4, 4, &to_reader_2, &from_2));
    ASSERT_TRUE(link->Impair(r.loss_per_mille, r.dup_per_mille));

    std::atomic<bool> done{false};
    std::vector<Delivery> got;
    std::thread reading([&] { got = ReadAll(reader, 2 * kPerSender, done); });
    std::vector<int> results1, results2;
    auto send_all = [&](int s, int to_port, const char* name, std::vector<int>* results) {
      for (int i = 0; i < kPerSender; ++i) {
        std::string m = std::string(name) + " " + std::to_string(i);
        results->push_back(dll::TB_SendShortMsg(s, link->PeerAddress().c_str(), to_port, m.data(),
                                                static_cast<int>(m.size())));
      }
    };
    std::thread one([&] { send_all(s1, to_reader_1, "one", &results1); });
    std::thread two([&] { send_all(s2, to_reader_2, "two", &results2); });
    one.join();
    two.join();
    done = true;
    reading.join();

    EXPECT_EQ(results1, std::vector<int>(kPerSender, 1));
    EXPECT_EQ(results2, std::vector<int>(kPerSender, 1));
    std::map<int, std::vector<std::string>> by_sender;
    for (const Delivery& d : got) by_sender[d.port].push_back(d.data);
    std::vector<std::string> want1, want2;
    for (int i = 0; i < kPerSender; ++i) {
      want1.push_back("one " + std::to_string(i));
      want2.push_back("two " + std::to_string(i));
    }
    EXPECT_EQ(by_sender[from_1], want1) << "exactly once, in order";
    EXPECT_EQ(by_sender[from_2], want2) << "exactly once, in order";
    EXPECT_EQ(got.size(), 2u * kPerSender);
    qmtest::NetnsHost::Impairment n = link->Impaired();
    // At 1 % a few hundred datagrams may all get through.
    if (r.loss_per_mille >= 50) {
      EXPECT_GT(n.dropped, 0) << "the link lost nothing: the test proves nothing";
    }
    RecordProperty("loss_" + std::to_string(r.loss_per_mille) + "_dropped",
                   static_cast<int>(n.dropped));
    ASSERT_TRUE(link->Impair(0, 0));
    EXPECT_EQ(dll::TB_CloseSocket(reader), 1);
    EXPECT_EQ(dll::TB_CloseSocket(s1), 1);
    EXPECT_EQ(dll::TB_CloseSocket(s2), 1);
  }
}

// With a peer built to the original protocol on the other end of a lossy
// link (10 % loss): what such a peer is told was delivered was delivered,
// nothing is delivered that was not sent, and first deliveries keep the
// order sent.
// Two literal peers meet losses and copies of their own here (a lost
// acknowledgement makes a copy that their reader delivers again); the
// counts of both are recorded beside ours.
TEST_P(LossyMessageTest, WithALiteralPeerConfirmedMessagesArriveInOrder) {
  QM_NETNS_HOST_OR_SKIP(link);
  const std::string host = link->LocalAddress();
  const bool text = GetParam().text();
  const int width = GetParam().width;
  constexpr int kMessages = 12;
  struct Run {
    std::vector<int> results;
    std::vector<std::string> delivered;
  };
  auto run = [&](bool our_sender, bool our_reader, int index) {
    Run out;
    int pr = qmtest::TestPort(index), ps = qmtest::TestPort(index + 1);
    std::unique_ptr<qmtest::LiteralPeer> lr, ls;
    int reader = 0, sender = 0;
    if (our_reader) {
      reader = Open(host, index, &pr, 3, 300);
      EXPECT_GT(reader, 0);
    } else {
      lr = std::make_unique<qmtest::LiteralPeer>(host, pr, text, width, 3, 300);
    }
    if (our_sender) {
      sender = Open(host, index + 1, &ps, 3, 300);
      EXPECT_GT(sender, 0);
    } else {
      ls = std::make_unique<qmtest::LiteralPeer>(host, ps, text, width, 3, 300);
    }
    int to_reader = 0, from_sender = 0;
    EXPECT_TRUE(link->Relay(ps, pr, 2, 2, &to_reader, &from_sender));
    std::atomic<bool> done{false};
    std::thread reading([&] {
      const std::int64_t give_up = qmtest::NowMs() + 60000;
      while (qmtest::NowMs() < give_up) {
        const bool last = done.load();
        std::string data;
        int rc;
        if (our_reader) {
          char from[16];
          short port = 0, length = 0;
          data.assign(8000, '\0');
          rc = dll::TB_ReadShortMsg(reader, from, &port, &data[0], &length, last ? 1500 : 4000);
          if (rc == 1) data.resize(static_cast<size_t>(length));
        } else {
          rc = lr->Read(last ? 1500 : 4000, &data);
        }
        if (rc == 1) {
          out.delivered.push_back(data);
        } else if (last) {
          break;
        }
      }
    });
    qm::SleepMs(100);
    for (int i = 0; i < kMessages; ++i) {
      std::string m = "lossy " + std::to_string(i);
      out.results.push_back(our_sender ? dll::TB_SendShortMsg(sender, link->PeerAddress().c_str(),
                                                              to_reader, m.data(),
                                                              static_cast<int>(m.size()))
                                       : ls->Send(link->PeerAddress(), to_reader, m));
    }
    done = true;
    reading.join();
    if (reader > 0) {
      EXPECT_EQ(dll::TB_CloseSocket(reader), 1);
    }
    if (sender > 0) {
      EXPECT_EQ(dll::TB_CloseSocket(sender), 1);
    }
    return out;
  };
  auto check = [&](const Run& r, const char* who) {
    SCOPED_TRACE(who);
    std::map<std::string, int> count;
    std::vector<std::string> firsts;
    for (const std::string& d : r.delivered) {
      if (count[d]++ == 0) firsts.push_back(d);
      EXPECT_EQ(d.rfind("lossy ", 0), 0u) << d;
    }
    for (int i = 0; i < kMessages; ++i) {
      if (r.results[static_cast<size_t>(i)] == 1) {
        EXPECT_GE(count["lossy " + std::to_string(i)], 1) << "confirmed but not delivered: " << i;
      }
    }
    std::vector<int> order;
    for (const std::string& d : firsts) order.push_back(std::stoi(d.substr(6)));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "in the order sent";
    int confirmed = 0, copies = 0;
    for (int v : r.results) confirmed += v == 1;
    for (const auto& c : count) copies += c.second - 1;
    RecordProperty(std::string(who) + "_confirmed", confirmed);
    RecordProperty(std::string(who) + "_delivered_again", copies);
    std::printf("%s: %d of %d confirmed, %d delivered again\n", who, confirmed, kMessages, copies);
  };
  ASSERT_TRUE(link->Impair(100, 50));
  check(run(false, false, 0), "literal_peers");
  check(run(true, false, 3), "our_sender");
  check(run(false, true, 6), "our_reader");
  EXPECT_GT(link->Impaired().dropped, 0) << "the link lost nothing: the test proves nothing";
}

INSTANTIATE_TEST_SUITE_P(Forms, LossyMessageTest,
                         testing::Values(tbtest::Form{"ansi", 32}, tbtest::Form{"utf-8", 16}),
                         tbtest::FormName);

}  // namespace
