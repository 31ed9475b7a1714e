// The processor's CPUID instruction.
#ifndef QM_PLATFORM_CPU_H_
#define QM_PLATFORM_CPU_H_

#include <cstdint>

namespace qm::cpu {

struct Registers {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Executes CPUID for `leaf` (sub-leaf 0) and returns what the processor
// left in the registers, even for a leaf above the highest it supports (the
// processor then answers as it does for such leaves). All zero on a
// processor without the instruction.
// Thread-safe.
Registers Cpuid(std::uint32_t leaf);

}  // namespace qm::cpu

#endif  // QM_PLATFORM_CPU_H_
