#include "hostinfo/identity.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/export.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/cpu.h"

namespace qm::hostinfo {
namespace {

void Hex8(std::uint32_t value, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
}

}  // namespace

void FormatCpuId(std::uint32_t signature, std::uint32_t edx, std::uint32_t ecx, char* out) {
  Hex8(signature, out);
  Hex8(edx, out + 8);
  Hex8(ecx, out + 16);
}

int CpuId(char* out) {
  // Leaf 3 is read whatever the processor says about it: without a serial
  // number its answer is written as it is.
  cpu::Registers leaf1 = cpu::Cpuid(1);
  cpu::Registers leaf3 = cpu::Cpuid(3);
  FormatCpuId(leaf1.eax, leaf3.edx, leaf3.ecx, out);
  return 1;
}

int LocalMac(char* out, const adapters::Api& adapters) {
  std::vector<int> numbers;
  if (!adapters.enumerate(&numbers)) return kMacEnumerateFailed;
  // The list is built aside and written only once every adapter answered.
  std::vector<std::string> seen;
  std::string list;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (!adapters.reset(numbers[i])) return kMacAdapterFailed;
    adapters::HardwareAddress address = {};
    if (!adapters.status(numbers[i], &address)) return kMacAdapterFailed;
    char text[kMacTextLength + 1];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    bool duplicate = false;
    for (const std::string& s : seen) duplicate = duplicate || s == text;
    if (duplicate) continue;
    if (!list.empty()) list += ';';
    list += text;
    seen.emplace_back(text);
  }
  std::memcpy(out, list.data(), list.size());
  return static_cast<int>(seen.size());
}

void Delay(int milliseconds) {
  // Negative counts would be an endless sleep on Windows.
  if (milliseconds < 0) milliseconds = 0;
  SleepMs(milliseconds);
}

int Beep(int frequency_hz, int duration_ms) {
  // A tone of negative length would never end on Windows: not sounded.
  if (duration_ms < 0) return 0;
  return SoundTone(frequency_hz, duration_ms) ? 1 : 0;
}

}  // namespace qm::hostinfo

extern "C" {

QM_API int QM_CALL GetCPUID(char* output) {
  return qm::Guarded<int>(1, [&] { return qm::hostinfo::CpuId(output); });
}

QM_API int QM_CALL GetLocalMac(char* output) {
  return qm::Guarded<int>(qm::hostinfo::kMacEnumerateFailed,
                          [&] { return qm::hostinfo::LocalMac(output); });
}

QM_API void QM_CALL TimeDelay(int milliseconds) {
  qm::Guarded<int>(0, [&] {
    qm::hostinfo::Delay(milliseconds);
    return 0;
  });
}

QM_API int QM_CALL ErrBeep(int frequency_hz, int duration_ms) {
  return qm::Guarded<int>(0, [&] { return qm::hostinfo::Beep(frequency_hz, duration_ms); });
}

}  // extern "C"
