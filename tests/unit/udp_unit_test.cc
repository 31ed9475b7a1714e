// What the UDP exports do with the socket library's starts, which a host
// cannot see through the exports.
#include "tb/udp.h"

#include <gtest/gtest.h>

#include "platform/net.h"
#include "support/testenv.h"

namespace {

TEST(UdpStarts, EveryOpenThatFailsReleasesItsStartAndEveryCloseReleasesOne) {
  if (qm::net::StartCount() < 0) GTEST_SKIP() << "the system keeps its own count";
  std::string host = qmtest::TestAddress();
  int before = qm::net::StartCount();

  EXPECT_EQ(qm::udp::Open(host.c_str(), 0, 0), qm::udp::kPortZero);
  EXPECT_EQ(qm::net::StartCount(), before) << "port 0 does not touch the socket library";
  EXPECT_EQ(qm::udp::Open(qmtest::kUnresolvableHost, 5000, 0), -12);
  EXPECT_EQ(qm::net::StartCount(), before);

  int s = qm::udp::Open(host.c_str(), 5000, 0);
  ASSERT_GT(s, 0);
  EXPECT_EQ(qm::net::StartCount(), before + 1);
  EXPECT_EQ(qm::udp::Open(host.c_str(), 5000, 0), qm::udp::kBindFailed);
  EXPECT_EQ(qm::net::StartCount(), before + 1);
  EXPECT_EQ(qm::udp::Close(s), 1);
  EXPECT_EQ(qm::net::StartCount(), before);
}

}  // namespace
