// GetCPUID, GetLocalMac, TimeDelay and ErrBeep through the export table,
// on this machine's processor and adapters, and natively in network
// namespaces of the test's own with adapters it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/api.h"
#include "support/testenv.h"

#include <cstdlib>
#include <filesystem>

#if !defined(_WIN32)
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <map>
#endif

namespace {

std::string Hex8(std::uint32_t v) {
  char s[9];
  std::snprintf(s, sizeof s, "%08X", v);
  return s;
}

TEST(GetCpuId, WritesTheSignatureAndLeafThreeAsTwentyFourHexDigits) {
  unsigned a1 = 0, b1 = 0, c1 = 0, d1 = 0, a3 = 0, b3 = 0, c3 = 0, d3 = 0;
  __cpuid_count(1, 0, a1, b1, c1, d1);
  __cpuid_count(3, 0, a3, b3, c3, d3);

  char buf[32];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(dll::GetCPUID(buf), 1);
  EXPECT_EQ(std::string(buf, 24), Hex8(a1) + Hex8(d3) + Hex8(c3));
  EXPECT_EQ(buf[24], '#') << "24 characters and no terminator";
}

// What GetLocalMac wrote: the text before the first marker byte.
struct MacReading {
  int result;
  std::string text;
};

MacReading ReadMac() {
  char buf[4096];
  std::memset(buf, '#', sizeof buf);
  MacReading r;
  r.result = dll::GetLocalMac(buf);
  r.text.assign(buf, static_cast<std::size_t>(std::find(buf, buf + sizeof buf, '#') - buf));
  return r;
}

// This host's interfaces as sysfs lists them (under wine through its Z:
// drive): those with a six-byte address.
struct Interface {
  bool loopback;
  int index;
  std::string address;  // upper case
  bool operator==(const Interface& o) const {
    return loopback == o.loopback && index == o.index && address == o.address;
  }
};

std::vector<Interface> SysfsInterfaces() {
#if defined(_WIN32)
  const std::filesystem::path root = "Z:/sys/class/net";
#else
  const std::filesystem::path root = "/sys/class/net";
#endif
  std::vector<Interface> list;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::string base = entry.path().string() + "/";
    std::string address = qmtest::ReadFile(base + "address");
    if (std::atoi(qmtest::ReadFile(base + "addr_len").c_str()) != 6 || address.size() < 17)
      continue;
    address.resize(17);
    for (char& ch : address) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    list.push_back({std::atoi(qmtest::ReadFile(base + "type").c_str()) == 772,
                    std::atoi(qmtest::ReadFile(base + "ifindex").c_str()), address});
  }
  std::sort(list.begin(), list.end(), [](const Interface& a, const Interface& b) {
    if (a.loopback != b.loopback) return b.loopback;
    return a.index < b.index;
  });
  return list;
}

// GetLocalMac with the interfaces it saw: other programs may add or remove
// interfaces meanwhile, so the reading is taken again until the list stood
// still around it.
MacReading ReadMacWhileInterfacesStandStill(std::vector<Interface>* interfaces) {
  MacReading r{};
  for (int attempt = 0; attempt < 5; ++attempt) {
    *interfaces = SysfsInterfaces();
    r = ReadMac();
    if (SysfsInterfaces() == *interfaces) break;
  }
  return r;
}

std::vector<std::string> Entries(const std::string& text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    entries.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

#if defined(_WIN32)

TEST(GetLocalMac, WinesNetBiosAdaptersGiveDistinctAddressesOfThisHost) {
  // wine numbers one NetBIOS adapter for each network interface it uses,
  // in its own order, and the last one is never asked: the count varies
  // with the host, the form and the addresses do not.
  // Other tests add and remove interfaces (network namespaces), and wine's
  // adapter list may still hold one that went: read again until what wine
  // names stands among the host's interfaces. A wrong reading (a made-up
  // or repeated address) is wrong every time.
  std::vector<Interface> interfaces;
  MacReading r{};
  std::vector<std::string> entries;
  // Several suites beside this one (each making namespaces) keep the list
  // moving for seconds.
  const std::int64_t until = qmtest::NowMs() + 8000;
  while (true) {
    r = ReadMacWhileInterfacesStandStill(&interfaces);
    entries = r.result >= 0 ? Entries(r.text) : std::vector<std::string>();
    bool current = std::all_of(entries.begin(), entries.end(), [&](const std::string& e) {
      return std::any_of(interfaces.begin(), interfaces.end(),
                         [&](const Interface& x) { return x.address == e; });
    });
    if (current || qmtest::NowMs() > until) break;
    qm::SleepMs(100);
  }
  ASSERT_FALSE(interfaces.empty()) << "the host's interfaces are readable";
  ASSERT_GE(r.result, 0);
  EXPECT_EQ(static_cast<int>(entries.size()), r.result);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    SCOPED_TRACE(e);
    ASSERT_EQ(e.size(), 17u);
    for (std::size_t k = 0; k < 17; ++k) {
      if (k % 3 == 2) {
        EXPECT_EQ(e[k], ':');
      } else {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(e[k])) || (e[k] >= 'A' && e[k] <= 'F'));
      }
    }
    EXPECT_EQ(std::count(entries.begin(), entries.end(), e), 1) << "listed once";
    EXPECT_TRUE(std::any_of(interfaces.begin(), interfaces.end(), [&](const Interface& x) {
      return x.address == e;
    })) << "an address of this host";
  }
}

#else

TEST(GetLocalMac, ListsThisHostsInterfacesInTheDocumentedOrder) {
  std::vector<Interface> interfaces;
  MacReading r = ReadMacWhileInterfacesStandStill(&interfaces);
  // All but the last, first of each address.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i + 1 < interfaces.size(); ++i) {
    if (std::find(expected.begin(), expected.end(), interfaces[i].address) == expected.end())
      expected.push_back(interfaces[i].address);
  }
  EXPECT_EQ(r.result, static_cast<int>(expected.size()));
  EXPECT_EQ(Entries(r.text), expected);
  EXPECT_EQ(r.text.size(), expected.empty() ? 0 : 18 * expected.size() - 1)
      << "joined by single semicolons";
}

// Runs GetLocalMac in a network namespace of its own after the shell
// commands in args[1..], and writes the result, the text and the indexes
// of the interfaces qm0 and qm1 to the file args[0].
QM_TEST_PEER(mac_in_namespace) {
  if (unshare(CLONE_NEWNET) != 0) return 20;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string cmd = "PATH=/usr/sbin:/sbin:/usr/bin:/bin; " + args[i] + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return 21;
  }
  MacReading r = ReadMac();
  std::ofstream out(args.at(0));
  out << r.result << "\n"
      << r.text << "\n"
      << if_nametoindex("qm0") << " " << if_nametoindex("qm1") << "\n";
  return out ? 0 : 22;
}

struct NamespaceRun {
  int exit_code = -1;
  int result = 0;
  std::string text;
  unsigned index0 = 0, index1 = 0;
};

NamespaceRun RunInNamespace(const std::vector<std::string>& commands) {
  std::string file = qmtest::TempDir() + "/mac.txt";
  std::vector<std::string> args = {file};
  args.insert(args.end(), commands.begin(), commands.end());
  NamespaceRun run;
  qmtest::Child child = qmtest::SpawnPeer("mac_in_namespace", args);
  run.exit_code = child.Wait(30000);
  std::ifstream in(file);
  std::string result;
  std::getline(in, result);
  std::getline(in, run.text);
  in >> run.index0 >> run.index1;
  run.result = std::atoi(result.c_str());
  return run;
}

class GetLocalMacInNamespace : public testing::Test {
 protected:
  NamespaceRun Run(const std::vector<std::string>& commands) {
    NamespaceRun run = RunInNamespace(commands);
    if (run.exit_code == 20) skip_ = "no right to make network namespaces";
    if (run.exit_code == 21) skip_ = "cannot make veth interfaces here";
    return run;
  }
  std::string skip_;
};

const char* const kMakePair = "ip link add qm0 type veth peer name qm1";

TEST_F(GetLocalMacInNamespace, LoopbackAloneIsTheLastAdapterAndIsLeftOut) {
  NamespaceRun run = Run({});
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.text, "");
}

TEST_F(GetLocalMacInNamespace, AdaptersThatAreDownCountInIndexOrderBeforeLoopback) {
  NamespaceRun run = Run({kMakePair, "ip link set qm0 address 02:00:5e:00:00:0a",
                          "ip link set qm1 address 02:00:5e:00:00:0b"});
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_EQ(run.exit_code, 0);
  std::string a = "02:00:5E:00:00:0A", b = "02:00:5E:00:00:0B";
  EXPECT_EQ(run.result, 2);
  EXPECT_EQ(run.text, run.index0 < run.index1 ? a + ";" + b : b + ";" + a);
}

TEST_F(GetLocalMacInNamespace, TwoAdaptersWithOneAddressGiveOneEntry) {
  NamespaceRun run = Run({kMakePair, "ip link set qm0 address 02:00:5e:00:00:0c",
                          "ip link set qm1 address 02:00:5e:00:00:0c"});
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.text, "02:00:5E:00:00:0C");
}

#endif

TEST(TimeDelay, SleepsForTheGivenTime) {
  std::int64_t start = qmtest::NowMs();
  dll::TimeDelay(250);
  EXPECT_GE(qmtest::NowMs() - start, 240);
}

TEST(TimeDelay, ZeroAndNegativeCountsReturnAtOnce) {
  for (int ms : {0, -1, -100000}) {
    SCOPED_TRACE(ms);
    std::int64_t start = qmtest::NowMs();
    dll::TimeDelay(ms);
    EXPECT_LT(qmtest::NowMs() - start, 1000);
  }
}

TEST(ErrBeep, ASoundedToneHasEndedWhenTheCallReturns) {
  std::int64_t start = qmtest::NowMs();
  int sounded = dll::ErrBeep(880, 200);
  std::int64_t elapsed = qmtest::NowMs() - start;
#if defined(_WIN32)
  // wine reports every tone as sounded and returns at once (Windows' own
  // call returns when the tone has ended): only the result shows here.
  (void)elapsed;
  EXPECT_NE(sounded, 0);
#else
  if (sounded == 0) GTEST_SKIP() << "no console tone generator that this process may use";
  EXPECT_GE(elapsed, 190);
#endif
}

TEST(ErrBeep, AToneOfNegativeLengthIsNotSounded) {
  std::int64_t start = qmtest::NowMs();
  EXPECT_EQ(dll::ErrBeep(880, -1), 0);
  EXPECT_LT(qmtest::NowMs() - start, 1000);
}

#if !defined(_WIN32)
TEST(ErrBeep, FrequenciesOutsideTheSpeakersRangeAreNotSounded) {
  for (int hz : {-440, 0, 36, 32768}) EXPECT_EQ(dll::ErrBeep(hz, 10), 0) << hz;
}
#endif

}  // namespace
