// The local host's addresses through the exports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/api.h"
#include "support/netns.h"
#include "support/testenv.h"

#if !defined(_WIN32)
#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#endif

namespace {

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t semi = text.find(';', start);
    parts.push_back(text.substr(start, semi - start));
    if (semi == std::string::npos) return parts;
    start = semi + 1;
  }
}

bool IsDotted(const std::string& s) {
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3 && s.size() >= 7 && s.size() <= 15;
}

TEST(LocalAddresses, TheFirstAddressLeadsTheList) {
  char first[32];
  std::memset(first, 'x', sizeof first);
  ASSERT_EQ(dll::GetLocalIP(first), 0);
  ASSERT_NE(std::memchr(first, '\0', 16), nullptr) << "the text fits 16 bytes";
  EXPECT_TRUE(IsDotted(first)) << first;
  EXPECT_EQ(first[std::strlen(first) + 1], 'x') << "nothing follows the terminator";

  std::string list(10000, '\0');
  int count = dll::GetLocalIPAddress(&list[0]);
  ASSERT_GE(count, 1);
  list.resize(std::strlen(list.c_str()));
  std::vector<std::string> parts = Split(list);
  EXPECT_EQ(static_cast<int>(parts.size()), count) << list;
  EXPECT_EQ(parts.front(), first);
  for (const std::string& p : parts) EXPECT_TRUE(IsDotted(p)) << list;
}

TEST(LocalAddresses, GetLocalIPIsExportedUnderItsOneName) {
#if defined(_WIN64)
  // x64 has one calling convention: the plain name, and MSVC's x64 C++ name
  // of the same declaration, which C++ hosts of that compiler ask for.
  void* plain = qmtest::ProcByName("GetLocalIP");
  EXPECT_NE(plain, nullptr);
  EXPECT_EQ(qmtest::ProcByName("?GetLocalIP@@YAHPEAD@Z"), plain);
  EXPECT_EQ(qmtest::ProcByName("?GetLocalIP@@YGHPAD@Z"), nullptr);
#elif defined(_WIN32)
  EXPECT_NE(qmtest::ProcByName("?GetLocalIP@@YGHPAD@Z"), nullptr);
  EXPECT_EQ(qmtest::ProcByName("GetLocalIP"), nullptr) << "the plain name is not exported";
  EXPECT_EQ(qmtest::ProcByName("GetLocalIP@4"), nullptr);
  EXPECT_EQ(qmtest::ProcByName("_GetLocalIP@4"), nullptr);
#else
  EXPECT_NE(qmtest::ProcByName("GetLocalIP"), nullptr);
#endif
}

// Runs where nothing started the socket library: Windows cannot read the
// host name there (-1); wine reads it but cannot resolve it (-2). Either
// way the output stays as it was.
QM_TEST_PEER(local_ip_without_socket_library) {
  char out[16] = "untouched";
  char list[64] = "untouched";
  int first = dll::GetLocalIP(out);
  int all = dll::GetLocalIPAddress(list);
  bool untouched = std::strcmp(out, "untouched") == 0 && std::strcmp(list, "untouched") == 0;
#if defined(_WIN32)
  return (first == -1 || first == -2) && all == first && untouched ? 0 : 1;
#else
  // Linux needs no start.
  (void)untouched;
  return first == 0 && all >= 1 ? 0 : 1;
#endif
}

TEST(LocalAddresses, WithoutTheSocketLibraryStartedWindowsFails) {
  qmtest::Child peer = qmtest::SpawnPeer("local_ip_without_socket_library", {});
  ASSERT_TRUE(peer.Started());
  EXPECT_EQ(peer.Wait(20000), 0);
}

#if !defined(_WIN32)
// Runs in a namespace whose hosts file lists the host name args[0] with
// the addresses args[1..] in that order; takes that name for its own.
QM_TEST_PEER(local_ip_in_resolver_order) {
  if (unshare(CLONE_NEWUTS) != 0 || sethostname(args.at(0).c_str(), args.at(0).size()) != 0)
    return 10;
  std::string want;
  for (std::size_t i = 1; i < args.size(); ++i) want += (i > 1 ? ";" : "") + args[i];
  char first[16] = "";
  std::string list(10000, '\0');
  int count = dll::GetLocalIPAddress(&list[0]);
  list.resize(std::strlen(list.c_str()));
  int rc = dll::GetLocalIP(first);
  // What getaddrinfo would have given, for the record.
  std::string sorted;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* ai = nullptr;
  if (getaddrinfo(args.at(0).c_str(), nullptr, &hints, &ai) == 0) {
    for (addrinfo* p = ai; p; p = p->ai_next) {
      char text[16];
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      const auto* b = reinterpret_cast<const unsigned char*>(&sa->sin_addr);
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      sorted += (sorted.empty() ? "" : ";") + std::string(text);
    }
    freeaddrinfo(ai);
  }
  std::fprintf(stderr, "GetLocalIPAddress %d \"%s\", GetLocalIP %d \"%s\"; getaddrinfo \"%s\"\n",
               count, list.c_str(), rc, first, sorted.c_str());
  if (count != static_cast<int>(args.size()) - 1 || list != want) return 1;
  if (rc != 0 || args.at(1) != first) return 2;
  return 0;
}
#endif

// A host whose name has several addresses lists them in the order the
// resolver gives them (here the hosts file's), not sorted as getaddrinfo
// sorts them (which would put the loopback address first and the one
// without a route last), so that both targets announce the same first
// address.
TEST(LocalAddresses, SeveralAddressesComeInTheResolversOrder) {
#if defined(_WIN32)
  GTEST_SKIP() << "the namespace's own hosts file and host name need a native peer";
#else
  QM_NETNS_HOST_OR_SKIP(host);
  const std::string name = "qm-multi-" + host->Name();
  const std::vector<std::string> addresses = {"10.77.3.3", host->PeerAddress(), "127.0.0.5"};
  // ip netns exec puts the files of /etc/netns/NAME over those of /etc.
  const std::string dir = "/etc/netns/" + host->Name();
  mkdir("/etc/netns", 0755);
  ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) << dir;
  {
    std::ofstream hosts(dir + "/hosts");
    hosts << "127.0.0.1 localhost\n";
    for (const std::string& a : addresses) hosts << a << " " << name << "\n";
  }
  std::vector<std::string> args = {name};
  args.insert(args.end(), addresses.begin(), addresses.end());
  int rc = host->RunPeerInside("local_ip_in_resolver_order", args, 20000);
  std::remove((dir + "/hosts").c_str());
  rmdir(dir.c_str());
  EXPECT_EQ(rc, 0) << "10 no host name of its own, 1 the list, 2 the first address";
#endif
}

}  // namespace
