// The system speaker.
#ifndef QM_PLATFORM_BEEP_H_
#define QM_PLATFORM_BEEP_H_

namespace qm {

// Sounds a tone of `frequency_hz` for `duration_ms` and returns when it has
// ended. False when no tone was sounded.
//
// Windows: Beep. Linux has no call of the same kind; the closest is the
// console's tone generator (KIOCSOUND on /dev/console, else /dev/tty0),
// which needs a virtual console and the right to use it. Frequencies
// outside 37 to 32767 Hz, the range of the Windows call, sound nothing
// there either.
// REQUIRES: duration_ms >= 0.
bool SoundTone(int frequency_hz, int duration_ms);

}  // namespace qm

#endif  // QM_PLATFORM_BEEP_H_
