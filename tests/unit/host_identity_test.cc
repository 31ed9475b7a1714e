// The text of GetCPUID, and GetLocalMac's rules over a fake set of
// adapters (the real ones cannot be arranged: wine's NetBIOS answers one
// adapter number, a host's interfaces are what they are).
#include "hostinfo/identity.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using qm::hostinfo::FormatCpuId;
using qm::hostinfo::LocalMac;

// Each value takes exactly eight digits, padded with zeros, in the order signature, edx, ecx. That
// makes 24 characters, and the caller has to know the length because no terminator is written.
TEST(CpuIdText, ThreeValuesAsUpperCaseHexMostSignificantDigitFirst) {
  struct Case {
    std::uint32_t signature, edx, ecx;
    const char* text;
  };
  const Case cases[] = {
      {0x000006B1, 0x0383FBFF, 0x00000000, "000006B10383FBFF00000000"},
      {0xDEADBEEF, 0x0123ABCD, 0xF00DFACE, "DEADBEEF0123ABCDF00DFACE"},
      {0, 0, 0, "000000000000000000000000"},
      {0xFFFFFFFF, 0x10000000, 0x0000000F, "FFFFFFFF100000000000000F"},
  };
  for (const Case& c : cases) {
    char out[32];
    std::memset(out, '#', sizeof out);
    FormatCpuId(c.signature, c.edx, c.ecx, out);
    EXPECT_EQ(std::string(out, 24), c.text);
    EXPECT_EQ(out[24], '#') << "no terminator";
  }
}

// A set of adapters that the test arranges, and a record of what was
// asked of it.
struct FakeAdapters {
  bool enumerates = true;
  std::vector<int> numbers;
  // Needs an entry for each adapter whose status is asked and does not fail, since FakeStatus
  // looks it up with at(), which throws on a missing number.
  std::map<int, std::array<std::uint8_t, 6>> addresses;
  std::set<int> reset_fails;
  std::set<int> status_fails;
  std::vector<std::string> asked;
};

// The fake functions get no context argument, so they reach the test's adapters through this
// pointer. It is set only while RunLocalMac runs.
FakeAdapters* g_fake = nullptr;

// Like the other two fakes, it records the call before it may fail, so a failed call shows up in
// the list too.
bool FakeEnumerate(std::vector<int>* numbers) {
  g_fake->asked.push_back("enum");
  if (!g_fake->enumerates) return false;
  *numbers = g_fake->numbers;
  return true;
}

bool FakeReset(int number) {
  g_fake->asked.push_back("reset " + std::to_string(number));
  return g_fake->reset_fails.count(number) == 0;
}

bool FakeStatus(int number, qm::adapters::HardwareAddress* address) {
  g_fake->asked.push_back("status " + std::to_string(number));
  if (g_fake->status_fails.count(number)) return false;
  std::memcpy(*address, g_fake->addresses.at(number).data(), 6);
  return true;
}

constexpr qm::adapters::Api kFakeApi = {FakeEnumerate, FakeReset, FakeStatus};

struct MacResult {
  int result;
  std::string text;  // up to the first marker byte
  std::vector<std::string> asked;
};

// The adapters are taken by value, so the record of calls lands in this copy and must be handed
// back in the result.
MacResult RunLocalMac(FakeAdapters fake) {
  g_fake = &fake;
  char out[256];
  std::memset(out, '#', sizeof out);
  MacResult r;
  r.result = LocalMac(out, kFakeApi);
  // LocalMac writes no terminator, so the text ends at the first '#' left over. This holds because
  // no address text contains '#' and the buffer is larger than any text used here.
  r.text = std::string(out, static_cast<std::size_t>(std::strchr(out, '#') - out));
  r.asked = fake.asked;
  g_fake = nullptr;
  return r;
}

const std::array<std::uint8_t, 6> kA = {0x00, 0x0A, 0xFF, 0x10, 0x9C, 0x01};
const std::array<std::uint8_t, 6> kB = {0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF};
// There is no text constant for this one: the tests give it to adapters whose address must not
// appear in the output.
const std::array<std::uint8_t, 6> kC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
constexpr const char* kTextA = "00:0A:FF:10:9C:01";
constexpr const char* kTextB = "52:54:00:AB:CD:EF";

TEST(LocalMac, EveryAdapterButTheLastInTheirOrderJoinedBySemicolons) {
  FakeAdapters f;
  f.numbers = {5, 2, 9};
  f.addresses = {{5, kA}, {2, kB}, {9, kC}};
  MacResult r = RunLocalMac(f);
  EXPECT_EQ(r.result, 2);
  EXPECT_EQ(r.text, std::string(kTextA) + ";" + kTextB) << "no terminator follows";
  EXPECT_EQ(r.asked,
            (std::vector<std::string>{"enum", "reset 5", "status 5", "reset 2", "status 2"}))
      << "the last adapter is neither reset nor asked";
}

// The last adapter is the last in position, not the highest number, so 0 is dropped here. Of A, B,
// A, B the two repeats go, which leaves 2.
TEST(LocalMac, AnAddressSeenBeforeIsLeftOutAndNotCounted) {
  FakeAdapters f;
  f.numbers = {1, 2, 3, 4, 0};
  f.addresses = {{1, kA}, {2, kB}, {3, kA}, {4, kB}, {0, kC}};
  MacResult r = RunLocalMac(f);
  EXPECT_EQ(r.result, 2);
  EXPECT_EQ(r.text, std::string(kTextA) + ";" + kTextB);
}

// A single adapter is also the last one, so it is left out. That is a result of 0, not an error
// code.
TEST(LocalMac, FewerThanTwoAdapterNumbersWriteNothing) {
  for (std::vector<int> numbers : {std::vector<int>{}, std::vector<int>{3}}) {
    SCOPED_TRACE(numbers.size());
    FakeAdapters f;
    f.numbers = numbers;
    f.addresses = {{3, kA}};
    MacResult r = RunLocalMac(f);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.asked, std::vector<std::string>{"enum"});
  }
}

TEST(LocalMac, FailuresWriteNothingAndStopAtOnce) {
  struct Case {
    const char* what;
    bool enumerates;
    std::set<int> reset_fails, status_fails;
    int result;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"the enumeration fails", false, {}, {}, -1, {"enum"}},
      {"the second reset fails", true, {2}, {}, -2, {"enum", "reset 1", "status 1", "reset 2"}},
      {"the first status fails", true, {}, {1}, -2, {"enum", "reset 1", "status 1"}},
      {"the second status fails",
       true,
       {},
       {2},
       -2,
       {"enum", "reset 1", "status 1", "reset 2", "status 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAdapters f;
    f.enumerates = c.enumerates;
    f.numbers = {1, 2, 3, 4};
    f.addresses = {{1, kA}, {2, kB}, {3, kC}, {4, kC}};
    f.reset_fails = c.reset_fails;
    f.status_fails = c.status_fails;
    MacResult r = RunLocalMac(f);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.text, "") << "all or nothing: the buffer is untouched";
    EXPECT_EQ(r.asked, c.asked);
  }
}

}  // namespace
