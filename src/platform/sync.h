// Threads and events: the seam over Win32 events and POSIX condition
// variables.
#ifndef QM_PLATFORM_SYNC_H_
#define QM_PLATFORM_SYNC_H_

#include <memory>
#include <thread>
#include <utility>

namespace qm {

// An automatic-reset event: Set releases one waiter (or the next Wait) and
// the event resets itself as it does.
// Thread-safe.
class AutoResetEvent {
 public:
  AutoResetEvent();
  ~AutoResetEvent();
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void Set();
  // True when the event was signalled within timeout_ms (0: just look;
  // negative: without limit); the signal is consumed.
  bool Wait(int timeout_ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A joinable thread. Destroying a Thread that still runs detaches nothing:
// the owner must Join first.
class Thread {
 public:
  Thread() = default;
  template <typename F>
  explicit Thread(F&& body) : thread_(std::forward<F>(body)) {}
  Thread(Thread&&) = default;
  Thread& operator=(Thread&&) = default;
  ~Thread() {
    if (thread_.joinable()) thread_.join();
  }

  bool Joinable() const { return thread_.joinable(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Whether the caller runs on this thread (a thread never joins itself).
  bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }
  void Detach() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
};

}  // namespace qm

#endif  // QM_PLATFORM_SYNC_H_
