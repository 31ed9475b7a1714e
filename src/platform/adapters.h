// Network adapters and their hardware addresses.
//
// On Windows the adapters are NetBIOS LAN adapter numbers: the enumeration
// is NCBENUM, the reset NCBRESET and the status NCBASTAT with call name "*".
//
// On Linux an adapter number is an interface index. The enumeration lists
// every interface whose link-layer address has six bytes, up or down: first
// the others in ascending index order, then the loopback interface(s). The
// reset only checks that the interface still exists; the status reads its
// current address.
//
// The functions are reached through a table so that tests can put a fake
// adapter set in its place.
#ifndef QM_PLATFORM_ADAPTERS_H_
#define QM_PLATFORM_ADAPTERS_H_

#include <cstdint>
#include <vector>

namespace qm::adapters {

using HardwareAddress = std::uint8_t[6];

struct Api {
  // The adapter numbers in the system's order; false when they cannot be
  // enumerated.
  bool (*enumerate)(std::vector<int>* numbers);
  // Resets the adapter; false when the system refuses.
  bool (*reset)(int number);
  // The adapter's hardware address; false when its status cannot be read.
  bool (*status)(int number, HardwareAddress* address);
};

// The system's adapters. Thread-safe.
const Api& System();

}  // namespace qm::adapters

#endif  // QM_PLATFORM_ADAPTERS_H_
