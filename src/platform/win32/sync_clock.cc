// Events, clocks and sleeping on Win32.
#include <windows.h>

#include "platform/clock.h"
#include "platform/sync.h"

namespace qm {

struct AutoResetEvent::Impl {
  HANDLE event = nullptr;
};

AutoResetEvent::AutoResetEvent() : impl_(std::make_unique<Impl>()) {
  // Auto-reset and initially unset: one Wait consumes the signal. A Set without a waiter is held
  // for the next Wait, and several such Sets count as one.
  impl_->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

AutoResetEvent::~AutoResetEvent() {
  if (impl_->event) CloseHandle(impl_->event);
}

void AutoResetEvent::Set() { SetEvent(impl_->event); }

bool AutoResetEvent::Wait(int timeout_ms) {
  // A negative time-out waits forever; 0 only polls.
  DWORD ms = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  return WaitForSingleObject(impl_->event, ms) == WAIT_OBJECT_0;
}

std::uint64_t SystemTime100ns() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::int64_t MonotonicMs() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // Whole seconds and the rest are scaled apart, since the raw count times 1000 could overflow. At
  // 10,000,000 ticks a second, 25,000,000 ticks give 2000 + 500 = 2500 ms.
  return static_cast<std::int64_t>(now.QuadPart / frequency * 1000 +
                                   now.QuadPart % frequency * 1000 / frequency);
}

// Wraps to 0 after about 49.7 days, so compare ticks by their unsigned difference.
std::uint32_t TickCount() { return GetTickCount(); }

LocalTime NowLocal() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

// A negative value cast to DWORD would sleep for weeks.
void SleepMs(int milliseconds) { Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0); }

}  // namespace qm
