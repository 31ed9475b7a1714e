// Adapters on Linux: interfaces with a six-byte link-layer address, read
// through getifaddrs (netlink), whose AF_PACKET entries list every
// interface whether it is up or not.
#include "platform/adapters.h"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace qm::adapters {
namespace {

struct Interface {
  int index;
  bool loopback;
  std::uint8_t address[6];
};

bool ListInterfaces(std::vector<Interface>* out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  out->clear();
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    sockaddr_ll ll;
    std::memcpy(&ll, p->ifa_addr, sizeof ll);
    if (ll.sll_halen != 6) continue;
    Interface i{};
    i.index = ll.sll_ifindex;
    i.loopback = ll.sll_hatype == ARPHRD_LOOPBACK;
    std::memcpy(i.address, ll.sll_addr, 6);
    out->push_back(i);
  }
  freeifaddrs(list);
  // The loopback interface last, as the end of the list.
  std::stable_sort(out->begin(), out->end(), [](const Interface& a, const Interface& b) {
    if (a.loopback != b.loopback) return b.loopback;
    return a.index < b.index;
  });
  return true;
}

bool Enumerate(std::vector<int>* numbers) {
  std::vector<Interface> interfaces;
  if (!ListInterfaces(&interfaces)) return false;
  numbers->clear();
  for (const Interface& i : interfaces) numbers->push_back(i.index);
  return true;
}

bool Reset(int number) {
  char name[IF_NAMESIZE];
  return number > 0 && if_indextoname(static_cast<unsigned>(number), name) != nullptr;
}

bool Status(int number, HardwareAddress* address) {
  std::vector<Interface> interfaces;
  if (!ListInterfaces(&interfaces)) return false;
  for (const Interface& i : interfaces) {
    if (i.index == number) {
      std::memcpy(*address, i.address, 6);
      return true;
    }
  }
  return false;
}

constexpr Api kSystem = {Enumerate, Reset, Status};

}  // namespace

const Api& System() { return kSystem; }

}  // namespace qm::adapters
