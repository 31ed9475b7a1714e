// The process's ANSI code page through the system's conversions, unless it
// is 936, whose tables the library carries (the same as the system's: a test
// of this build compares them entry by entry).
#include "platform/codepage.h"

#include <windows.h>

#include <cstring>

namespace qm::codepage {

bool BuildSystemTables(std::uint16_t* forward, std::uint16_t* reverse) {
  if (GetACP() == 936) return false;
  std::memset(forward, 0, sizeof(std::uint16_t) * kForwardEntries);
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 1; trail <= 0xFF; ++trail) {
      char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      WCHAR units[4];
      int n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, pair, 2, units, 4);
      if (n == 1) forward[(lead - 0x80) * 256 + trail] = units[0];
    }
  }
  reverse[0] = 0;
  for (int u = 1; u < kReverseEntries; ++u) {
    WCHAR unit = static_cast<WCHAR>(u);
    unsigned char out[4] = {0, 0, 0, 0};
    // Lone surrogates convert to the default character like any unit the
    // code page does not hold.
    int n =
        WideCharToMultiByte(CP_ACP, 0, &unit, 1, reinterpret_cast<char*>(out), 4, nullptr, nullptr);
    if (n == 2) {
      reverse[u] = static_cast<std::uint16_t>(out[0] << 8 | out[1]);
    } else if (n == 1) {
      reverse[u] = out[0];
    } else {
      reverse[u] = '?';
    }
  }
  return true;
}

}  // namespace qm::codepage
