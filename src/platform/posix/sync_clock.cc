// Events, clocks and sleeping on POSIX.
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"

namespace qm {

// Implements the event with a flag under a mutex and a condition variable, and reads the system's
// clocks. Set leaves the flag up until one Wait takes it down, so a signal sent before the wait is
// kept, and several in a row count as one.
struct AutoResetEvent::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
};

AutoResetEvent::AutoResetEvent() : impl_(std::make_unique<Impl>()) {}
AutoResetEvent::~AutoResetEvent() = default;

void AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->signalled = true;
  }
  impl_->cv.notify_one();
}

bool AutoResetEvent::Wait(int timeout_ms) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  auto ready = [this] { return impl_->signalled; };
  if (timeout_ms < 0) {
    impl_->cv.wait(lock, ready);
  } else if (!impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return false;
  }
  // Cleared under the same lock, so only one waiter gets the signal.
  impl_->signalled = false;
  return true;
}

std::uint64_t SystemTime100ns() {
  // 1601-01-01 to 1970-01-01 in 100-nanosecond units.
  constexpr std::uint64_t kEpochOffset = 116444736000000000ULL;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // One second is 10000000 units, and 1500 ns gives 15.
  return kEpochOffset + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

std::int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Wraps after 2^32 ms, about 49.7 days; unsigned differences stay right across one wrap.
std::uint32_t TickCount() { return static_cast<std::uint32_t>(MonotonicMs()); }

LocalTime NowLocal() {
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  // tm counts years from 1900 and months from 0.
  return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

void SleepMs(int milliseconds) {
  if (milliseconds <= 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace qm
