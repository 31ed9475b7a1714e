// CPUID through the compiler's intrinsic; the same on every x86 system.
#include "platform/cpu.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qm::cpu {

Registers Cpuid(std::uint32_t leaf) {
  Registers r;
#if defined(__i386__) || defined(__x86_64__)
  // __cpuid_count, not __get_cpuid: the leaf is executed as asked, without
  // a test against the highest supported leaf.
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
#endif
  return r;
}

}  // namespace qm::cpu
