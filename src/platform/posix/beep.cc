// Tones from the console's tone generator.
#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <initializer_list>

#include "platform/beep.h"
#include "platform/clock.h"

namespace qm {
namespace {

// The programmable interval timer's input clock, which KIOCSOUND divides.
constexpr int kTimerClockHz = 1193180;
constexpr int kLowestHz = 37;
constexpr int kHighestHz = 32767;

}  // namespace

bool SoundTone(int frequency_hz, int duration_ms) {
  if (frequency_hz < kLowestHz || frequency_hz > kHighestHz) return false;
  for (const char* console : {"/dev/console", "/dev/tty0"}) {
    int fd = open(console, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (ioctl(fd, KIOCSOUND, kTimerClockHz / frequency_hz) != 0) {
      close(fd);
      continue;
    }
    SleepMs(duration_ms);
    ioctl(fd, KIOCSOUND, 0);
    close(fd);
    return true;
  }
  return false;
}

}  // namespace qm
