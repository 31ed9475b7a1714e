// Ping through the export: loopback, names, and hosts of the test's own in
// network namespaces that answer, stay silent, or are pinged while other
// replies arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/icmp.h"
#include "support/api.h"
#include "support/netns.h"
#include "support/testenv.h"

namespace {

int OwnIdentifier() { return static_cast<int>(qm::icmp::ProcessId() & 0xFFFF); }

// The echo requests the host has noted once `count` arrived (its sniffer
// may lag behind the reply) and a little quiet time showed no more.
std::vector<qmtest::NetnsHost::EchoRequest> SeenSettled(qmtest::NetnsHost& host,
                                                        std::size_t count) {
  std::int64_t deadline = qmtest::NowMs() + 3000;
  while (host.EchoRequestsSeen().size() < count && qmtest::NowMs() < deadline) qm::SleepMs(10);
  qm::SleepMs(200);
  return host.EchoRequestsSeen();
}

std::vector<int> Sequences(const std::vector<qmtest::NetnsHost::EchoRequest>& seen) {
  std::vector<int> out;
  for (const auto& r : seen) out.push_back(r.sequence);
  return out;
}

TEST(Ping, LoopbackAnswersByAddressAndByName) {
  EXPECT_TRUE(dll::Ping("127.0.0.1"));
  EXPECT_TRUE(dll::Ping(qmtest::TestAddress().c_str()));
  EXPECT_TRUE(dll::Ping("localhost")) << "a name gives what its address gives";
}

TEST(Ping, AHostThatCannotBeFoundIsNotAlive) {
  EXPECT_FALSE(dll::Ping(qmtest::kUnresolvableHost));
  EXPECT_FALSE(dll::Ping(nullptr));
}

TEST(Ping, AnAnsweringHostTakesOneExchangeAtSequenceZero) {
  QM_NETNS_HOST_OR_SKIP(host);
  ASSERT_TRUE(host->ForgetEchoRequests());
  EXPECT_TRUE(dll::Ping(host->PeerAddress().c_str()));
  auto seen = SeenSettled(*host, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sequence, 0);
  EXPECT_EQ(seen[0].identifier, OwnIdentifier());
}

TEST(Ping, ASilentHostGetsFourRequestsAndIsNotAlive) {
  QM_NETNS_HOST_OR_SKIP(host);
  ASSERT_TRUE(host->AnswerEcho(false));
  ASSERT_TRUE(host->ForgetEchoRequests());
  std::int64_t start = qmtest::NowMs();
  EXPECT_FALSE(dll::Ping(host->PeerAddress().c_str()));
  std::int64_t elapsed = qmtest::NowMs() - start;
  EXPECT_GE(elapsed, 4 * 150 - 20) << "four tries, each waiting for its reply";
  EXPECT_LT(elapsed, 5000);
  auto seen = SeenSettled(*host, 4);
  EXPECT_EQ(Sequences(seen), (std::vector<int>{0, 1, 2, 3}));
  for (const auto& r : seen) EXPECT_EQ(r.identifier, OwnIdentifier());

  ASSERT_TRUE(host->AnswerEcho(true));
  EXPECT_TRUE(dll::Ping(host->PeerAddress().c_str())) << "and alive once it answers again";
}

// Replies to this process's pings of loopback carry its identifier too:
// they must not make the silent host look alive.
TEST(Ping, RepliesOfOtherHostsDoNotMakeASilentHostAlive) {
  QM_NETNS_HOST_OR_SKIP(host);
  ASSERT_TRUE(host->AnswerEcho(false));
  std::atomic<bool> done{false};
  std::atomic<int> loopback_pings{0};
  std::atomic<int> loopback_failures{0};
  std::thread other([&] {
    while (!done.load()) {
      if (!dll::Ping("127.0.0.1")) loopback_failures.fetch_add(1);
      loopback_pings.fetch_add(1);
    }
  });
  bool silent_alive = false;
  for (int i = 0; i < 3 && !silent_alive; ++i)
    silent_alive = dll::Ping(host->PeerAddress().c_str());
  done.store(true);
  other.join();
  EXPECT_FALSE(silent_alive);
  EXPECT_GT(loopback_pings.load(), 3) << "the replies really arrived meanwhile";
  EXPECT_EQ(loopback_failures.load(), 0)
      << "and each ping of loopback found its own reply among the others";
}

}  // namespace
