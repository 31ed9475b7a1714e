// Host arguments to dotted text.
#include "frame/resolve.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/testenv.h"

namespace {

// Checks conversion between IPv4 addresses and dotted text, and the host lookup that delivers such
// text into a caller's buffer. The fixture starts the socket library before each lookup test and
// cleans it up afterwards, while the DottedText tests run without it.
class ResolveTest : public testing::Test {
 protected:
  void SetUp() override { qm::net::Startup(2, 0); }
  void TearDown() override { qm::net::Cleanup(); }
};

TEST_F(ResolveTest, DottedTextComesBackUnchanged) {
  for (const char* text : {"127.0.0.1", "127.45.6.7", "0.0.0.0", "255.255.255.255"}) {
    char out[16] = "untouched";
    EXPECT_EQ(qm::ResolveHostAddress(text, out), 1) << text;
    EXPECT_STREQ(out, text);
  }
}

TEST_F(ResolveTest, ANameResolvesToItsFirstAddress) {
  char out[16] = "";
  ASSERT_EQ(qm::ResolveHostAddress("localhost", out), 1);
  EXPECT_STREQ(out, "127.0.0.1");
}

TEST_F(ResolveTest, FailuresLeaveTheBufferUnchanged) {
  char out[16] = "untouched";
  EXPECT_EQ(qm::ResolveHostAddress(static_cast<const char*>(nullptr), out), -11);
  EXPECT_STREQ(out, "untouched");
  // The buffer is still the one the null host was tried on, so each failing call must leave it
  // alone.
  EXPECT_EQ(qm::ResolveHostAddress(qmtest::kUnresolvableHost, out), -12);
  EXPECT_STREQ(out, "untouched");
}

TEST(DottedText, FormatsEveryOctet) {
  char out[16];
  qm::FormatDotted(qm::net::Ipv4{{255, 0, 10, 199}}, out);
  EXPECT_STREQ(out, "255.0.10.199");
}

TEST(DottedText, ParsesOnlyStrictDottedDecimal) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3.4", true},    {"255.255.255.255", true}, {"256.1.1.1", false}, {"1.2.3", false},
      {"1.2.3.4.5", false}, {"1..3.4", false},         {" 1.2.3.4", false},  {"1.2.3.4x", false},
      {"", false},          {"0001.2.3.4", false},
  };
  // "0001.2.3.4" is refused although its first number is only 1.
  for (const Case& c : cases) {
    qm::net::Ipv4 a;
    EXPECT_EQ(qm::ParseDotted(c.text, &a), c.ok) << c.text;
  }
}

}  // namespace
