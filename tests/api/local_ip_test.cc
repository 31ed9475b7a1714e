// The local host's addresses through the exports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/api.h"
#include "support/testenv.h"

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
#if defined(_WIN32)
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

}  // namespace
