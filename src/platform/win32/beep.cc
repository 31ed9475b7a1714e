/*
 * Sounds a tone; the caller waits until it has ended.
 */
#include <windows.h>

#include "platform/beep.h"

namespace qm {

bool SoundTone(int frequency_hz, int duration_ms) {
  return Beep(static_cast<DWORD>(frequency_hz), static_cast<DWORD>(duration_ms)) != 0;
}

}  // namespace qm
