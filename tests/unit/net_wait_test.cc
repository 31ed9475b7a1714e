// What the seam's readable wait reports for a stream that holds only urgent
// data: Windows' select does not count it, and a receive after the wait must
// not block or fail for want of ordinary data.
#include <gtest/gtest.h>

#include "frame/resolve.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "support/testenv.h"

namespace {

namespace net = qm::net;

struct Pair {
  net::Handle listener = net::kInvalidHandle;
  net::Handle client = net::kInvalidHandle;
  net::Handle server = net::kInvalidHandle;
  ~Pair() {
    for (net::Handle h : {client, server, listener}) {
      if (h != net::kInvalidHandle) net::Close(h);
    }
  }
};

void Connect(Pair* p) {
  net::Ipv4 addr;
  ASSERT_TRUE(qm::ParseDotted(qmtest::TestAddress().c_str(), &addr));
  auto port = static_cast<std::uint16_t>(qmtest::TestPort());
  p->listener = net::OpenTcp();
  ASSERT_NE(p->listener, net::kInvalidHandle);
  ASSERT_TRUE(net::Bind(p->listener, addr, port));
  ASSERT_TRUE(net::Listen(p->listener, 1));
  p->client = net::OpenTcp();
  ASSERT_TRUE(net::Connect(p->client, addr, port));
  p->server = net::Accept(p->listener, nullptr, nullptr);
  ASSERT_NE(p->server, net::kInvalidHandle);
}

TEST(NetWaitReadable, UrgentDataAloneDoesNotMakeAStreamReadable) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(&p));
  ASSERT_EQ(net::Send(p.client, "~", 1, /*urgent=*/true), 1);
  qm::SleepMs(100);  // let it arrive
  EXPECT_EQ(net::WaitReadable(p.server, 200000), 0);

  ASSERT_EQ(net::Send(p.client, "abc", 3), 3);
  ASSERT_EQ(net::WaitReadable(p.server, 2000000), 1);
  char buf[8] = {};
  EXPECT_EQ(net::Recv(p.server, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc") << "the urgent byte is not in the stream";
}

TEST(NetWaitReadable, TheEndOfTheStreamIsReadable) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(&p));
  net::Close(p.client);
  p.client = net::kInvalidHandle;
  ASSERT_EQ(net::WaitReadable(p.server, 2000000), 1);
  char buf[4];
  EXPECT_EQ(net::Recv(p.server, buf, sizeof buf), 0);
}

}  // namespace
