// The processor's CPUID instruction.
#ifndef QM_PLATFORM_CPU_H_
#define QM_PLATFORM_CPU_H_

#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qm::cpu {

struct Registers {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Executes CPUID for `leaf` (sub-leaf 0) and returns what the processor
// left in the registers, even for a leaf above the highest it supports (the
// processor then answers as it does for such leaves). All zero on a
// processor without the instruction.
// Thread-safe. The compiler's intrinsic serves every x86 system alike.
inline Registers Cpuid(std::uint32_t leaf) {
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

#endif  // QM_PLATFORM_CPU_H_
