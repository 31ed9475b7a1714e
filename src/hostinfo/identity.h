// Who the machine is: the processor serial number and the network adapter
// addresses; and two small utilities, a delay and a beep.
#ifndef QM_HOSTINFO_IDENTITY_H_
#define QM_HOSTINFO_IDENTITY_H_

#include <cstdint>

#include "platform/adapters.h"

namespace qm::hostinfo {

// Characters that GetCPUID writes (no terminator follows).
constexpr int kCpuIdLength = 24;

// The signature (CPUID leaf 1 EAX), then leaf 3 EDX and ECX, each as eight
// upper-case hexadecimal digits, most significant first, into out[0..23].
void FormatCpuId(std::uint32_t signature, std::uint32_t edx, std::uint32_t ecx, char* out);

// GetCPUID: the processor's values into out[0..23]. Returns 1.
int CpuId(char* out);

enum MacCode : int {
  kMacEnumerateFailed = -1,
  kMacAdapterFailed = -2,
};

// Characters of one adapter address ("%02X:%02X:%02X:%02X:%02X:%02X").
constexpr int kMacTextLength = 17;

// GetLocalMac over `adapters`: every adapter number but the last is reset
// and asked for its address; the distinct addresses are written to `out`,
// joined by ';', without a terminator. Returns their count, or a code with
// `out` untouched (all or nothing).
// REQUIRES: out has room for 18 bytes per adapter.
int LocalMac(char* out, const adapters::Api& adapters = adapters::System());

// TimeDelay: sleeps; a negative count returns at once.
void Delay(int milliseconds);

// ErrBeep: 1 when the tone was sounded (after it ended), 0 when not.
int Beep(int frequency_hz, int duration_ms);

}  // namespace qm::hostinfo

#endif  // QM_HOSTINFO_IDENTITY_H_
