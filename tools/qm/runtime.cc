#include "runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "cli.h"
#include "report.h"

#include "os.h"

namespace qmcli {
namespace {

// How long a stopped command may take to halt and close what it opened
// before the process ends without it: together with the command's own
// polling (at most a few hundred milliseconds) a stop ends qm within
// about a second.
constexpr int kGraceMs = 800;

std::atomic<int> g_stop{static_cast<int>(StopReason::kNone)};
std::atomic<std::int64_t> g_deadline_at{0};  // steady milliseconds; 0: none

std::mutex g_temporaries_mutex;
std::set<std::string>& Temporaries() {
  static auto* paths = new std::set<std::string>();
  return *paths;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RemoveAllTemporaries() {
  std::lock_guard<std::mutex> lock(g_temporaries_mutex);
  for (const std::string& path : Temporaries()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  Temporaries().clear();
}

// Records the first stop; later ones keep its reason.
bool RequestStop(StopReason reason) {
  int none = static_cast<int>(StopReason::kNone);
  return g_stop.compare_exchange_strong(none, static_cast<int>(reason));
}

[[noreturn]] void ExitNow(int status) {
  RemoveAllTemporaries();
  FlushOutput();
  os::ExitProcessNow(status);
}

// A stop the system delivered; a second one ends the process at once.
void OnStop(StopReason reason) {
  if (!RequestStop(reason)) ExitNow(StopStatus(Stop()));
}

// Waits up to `ms` (-1: without limit) for a stop signal or the command's
// end. Returns the stop it saw, kNone otherwise.
StopReason WaitForEvent(std::int64_t ms) {
  StopReason seen = os::WaitForStop(ms);
  if (seen != StopReason::kNone) OnStop(seen);
  return Stop();
}

}  // namespace

void PrepareSignals() { os::PrepareStops(OnStop, kGraceMs + 200); }

StopReason Stop() { return static_cast<StopReason>(g_stop.load()); }
bool StopRequested() { return Stop() != StopReason::kNone; }

int StopStatus(StopReason reason) {
  switch (reason) {
    case StopReason::kInterrupt:
      return kInterrupted;
    case StopReason::kTerminate:
      return kTerminated;
    case StopReason::kDeadline:
      return kDeadlinePassed;
    case StopReason::kOutputClosed:
      return kOutputClosed;
    case StopReason::kNone:
      break;
  }
  return kOk;
}

void StopForClosedOutput() {
  if (!RequestStop(StopReason::kOutputClosed)) return;
  os::Wake();
}

std::int64_t DeadlineRemainingMs() {
  std::int64_t at = g_deadline_at.load();
  if (at == 0) return -1;
  return std::max<std::int64_t>(0, at - Now());
}

bool SleepUnlessStopped(int ms) {
  std::int64_t end = Now() + ms;
  while (!StopRequested()) {
    std::int64_t left = end - Now();
    if (left <= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 20)));
  }
  return false;
}

void RegisterTemporary(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_temporaries_mutex);
  Temporaries().insert(path);
}

void RemoveTemporary(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::lock_guard<std::mutex> lock(g_temporaries_mutex);
  Temporaries().erase(path);
}

int RunCommand(const std::function<int()>& command, std::int64_t deadline_ms) {
  if (deadline_ms > 0) g_deadline_at = Now() + deadline_ms;
  std::atomic<bool> done{false};
  int status = kOk;
  std::thread worker([&] {
    status = command();
    done = true;
    os::Wake();
  });
  while (!done && !StopRequested()) {
    std::int64_t left = DeadlineRemainingMs();
    if (left == 0) {
      RequestStop(StopReason::kDeadline);
      break;
    }
    WaitForEvent(left);
  }
  if (!done) {
    StopReason reason = Stop();
    ReportStop(reason, static_cast<double>(deadline_ms) / 1000.0);
    std::int64_t give_up = Now() + kGraceMs;
    while (!done) {
      std::int64_t left = give_up - Now();
      if (left <= 0) {
        ReportAbandoned(reason);
        ExitNow(StopStatus(reason));
      }
      WaitForEvent(left);
    }
  }
  worker.join();
  RemoveAllTemporaries();
  return StopRequested() ? StopStatus(Stop()) : status;
}

}  // namespace qmcli
