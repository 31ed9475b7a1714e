// The local-address queries against a fake system: the failure codes, the
// untouched output, the bound of the address list.
#include "hostinfo/local_ip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// These globals steer the fakes and outlive a test, so SetUp puts back those that decide the
// answers.
std::vector<qm::net::Ipv4> g_addresses;
bool g_name_readable = true;
qm::net::Lookup g_lookup = qm::net::Lookup::kOk;
std::string g_asked;

bool FakeHostName(char* name, int size) {
  if (!g_name_readable) return false;
  std::snprintf(name, static_cast<size_t>(size), "%s", "testhost");
  return true;
}

// The list is filled on success only; the host is recorded in either case.
qm::net::Lookup FakeLookupAll(const char* host, std::vector<qm::net::Ipv4>* all) {
  g_asked = host;
  if (g_lookup == qm::net::Lookup::kOk) *all = g_addresses;
  return g_lookup;
}

class LocalIpTest : public testing::Test {
 protected:
  void SetUp() override {
    g_name_readable = true;
    g_lookup = qm::net::Lookup::kOk;
    g_addresses = {qm::net::Ipv4{{10, 1, 2, 3}}, qm::net::Ipv4{{192, 168, 40, 200}}};
    q_.host_name = FakeHostName;
    q_.lookup_all = FakeLookupAll;
  }
  qm::hostinfo::HostQueries q_;
};

// GetLocalIp returns 0 for success, while GetLocalIpAddresses returns the number of addresses.
TEST_F(LocalIpTest, TheHostNameIsResolvedAndEveryAddressListedInOrder) {
  char first[16];
  ASSERT_EQ(qm::hostinfo::GetLocalIp(first, q_), 0);
  EXPECT_STREQ(first, "10.1.2.3");
  EXPECT_EQ(g_asked, "testhost");
  char list[64];
  EXPECT_EQ(qm::hostinfo::GetLocalIpAddresses(list, q_), 2);
  EXPECT_STREQ(list, "10.1.2.3;192.168.40.200");
}

// An unreadable name gives -1 although the lookup would succeed. A failed lookup and one without
// addresses share -2.
TEST_F(LocalIpTest, FailuresGiveTheirCodesAndLeaveTheOutputAlone) {
  struct Case {
    bool name_readable;
    qm::net::Lookup lookup;
    int expected;
  } cases[] = {
      {false, qm::net::Lookup::kOk, -1},
      {true, qm::net::Lookup::kFailed, -2},
      {true, qm::net::Lookup::kNoAddress, -2},
  };
  for (const Case& c : cases) {
    g_name_readable = c.name_readable;
    g_lookup = c.lookup;
    char first[16] = "untouched";
    char list[16] = "untouched";
    EXPECT_EQ(qm::hostinfo::GetLocalIp(first, q_), c.expected);
    EXPECT_EQ(qm::hostinfo::GetLocalIpAddresses(list, q_), c.expected);
    EXPECT_STREQ(first, "untouched");
    EXPECT_STREQ(list, "untouched");
  }
}

// 625 addresses take 625 * 15 characters and 624 semicolons, 9999 in all; a 626th would make it
// 10015. The buffer could hold all 1000, which need 15999, so a missing bound shows as a failed
// check and not as an overrun.
TEST_F(LocalIpTest, TheAddressListStopsAtItsRoomWithWholeAddresses) {
  g_addresses.assign(1000, qm::net::Ipv4{{255, 255, 255, 255}});  // 15 characters each
  std::string out(20000, 'x');
  int count = qm::hostinfo::GetLocalIpAddresses(&out[0], q_);
  size_t length = std::strlen(out.c_str());
  EXPECT_LT(length, static_cast<size_t>(qm::hostinfo::kAddressListRoom));
  EXPECT_EQ(count, 625);  // 625 * 16 - 1 = 9999 characters
  EXPECT_EQ(length, 9999u);
  // The text ends in a digit, not in a semicolon waiting for the next address.
  EXPECT_EQ(out[length - 1], '5');
}

}  // namespace
