// Clocks and sleeping.
#ifndef QM_PLATFORM_CLOCK_H_
#define QM_PLATFORM_CLOCK_H_

#include <cstdint>

namespace qm {

// System time in 100-nanosecond units since 1601-01-01 UTC (the Windows
// file-time scale). Follows changes of the wall clock.
std::uint64_t SystemTime100ns();

// Milliseconds on a clock that never jumps; for time-outs and intervals.
std::int64_t MonotonicMs();

// The system's millisecond tick count (low 32 bits), as sent in echo
// requests.
std::uint32_t TickCount();

// Local calendar time, for trace files.
struct LocalTime {
  int year, month, day;      // month 1-12, day 1-31
  int hour, minute, second;  // 24-hour clock
};
LocalTime NowLocal();

// Suspends the calling thread (0 yields).
void SleepMs(int milliseconds);

}  // namespace qm

#endif  // QM_PLATFORM_CLOCK_H_
