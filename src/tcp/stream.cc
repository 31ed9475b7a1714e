#include "tcp/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "frame/session_table.h"
#include "platform/sync.h"

namespace qm::tcp {
namespace {

// How long the drain's thread waits before it looks whether any stream is
// left to watch; it ends when none is.
constexpr int kDrainIdleMs = 200;

// The process's one drain: a thread that exists while streams are watched.
class Drain {
 public:
  void Watch(const std::shared_ptr<Stream>& s, std::atomic<std::uint64_t>* key) {
    net::Handle h = s->Handle();
    if (h == net::kInvalidHandle) return;
    MutexLock lock(&mu_);
    // The watch (its descriptors) exists only while streams are watched:
    // the thread that ends with the last stream drops it.
    if (!watch_) watch_ = std::make_unique<net::UrgentWatch>();
    if (!watch_->ok()) {
      if (!running_) watch_.reset();
      return;
    }
    std::uint64_t k = next_key_++;
    if (!watch_->Add(h, k)) return;
    streams_[k] = s;
    key->store(k);
    if (!running_) {
      running_ = true;
      net::UrgentWatch* watch = watch_.get();
      Thread t([this, watch] { Loop(watch); });
      t.Detach();
    }
  }

  // REQUIRES: the stream's socket is still open.
  void Unwatch(std::uint64_t key, net::Handle h) {
    MutexLock lock(&mu_);
    // Only the first of several closers removes it, while the socket is
    // certainly still the stream's.
    if (streams_.erase(key) == 1 && watch_) watch_->Remove(h);
    // The thread ends now, not at its next look.
    if (streams_.empty() && watch_) watch_->Interrupt();
  }

 private:
  // `watch` is watch_, which stays while this thread runs.
  void Loop(net::UrgentWatch* watch) {
    std::vector<std::uint64_t> keys;
    for (;;) {
      bool ok = watch->Wait(kDrainIdleMs, &keys);
      for (std::uint64_t k : keys) {
        std::shared_ptr<Stream> s;
        {
          MutexLock lock(&mu_);
          auto it = streams_.find(k);
          if (it != streams_.end()) s = it->second.lock();
        }
        if (s) s->PassUrgentMarks();
      }
      MutexLock lock(&mu_);
      if (streams_.empty() || !ok) {
        running_ = false;
        // The last stream went: its descriptors go too. After a failed
        // wait the streams stay registered for the next thread.
        if (streams_.empty()) watch_.reset();
        return;
      }
    }
  }

  Mutex mu_;
  std::unique_ptr<net::UrgentWatch> watch_ GUARDED_BY(mu_);
  std::unordered_map<std::uint64_t, std::weak_ptr<Stream>> streams_ GUARDED_BY(mu_);
  std::uint64_t next_key_ GUARDED_BY(mu_) = 1;
  bool running_ GUARDED_BY(mu_) = false;
};

Drain& TheDrain() { return ProcessWide<Drain>(); }

}  // namespace

void Stream::Watch(const std::shared_ptr<Stream>& s) { TheDrain().Watch(s, &s->key_); }

bool Stream::Close() {
  {
    SharedSocket::Use use(&link_);
    if (!use) return false;
    std::uint64_t k = key_.exchange(0);
    if (k != 0) TheDrain().Unwatch(k, use.handle());
  }
  return link_.Close();
}

int Stream::TakeHeldLocked(char* buffer, int capacity) {
  std::size_t held = pending_.size() - pending_head_;
  if (held == 0 || capacity <= 0) return 0;
  std::size_t n = std::min(held, static_cast<std::size_t>(capacity));
  std::memcpy(buffer, pending_.data() + pending_head_, n);
  pending_head_ += n;
  if (pending_head_ == pending_.size()) {
    pending_.clear();
    pending_head_ = 0;
  }
  return static_cast<int>(n);
}

int Stream::TakeAfterTimeout(net::Handle h, char* buffer, int capacity) {
  MutexLock lock(&mu_);
  if (left_) {
    left_ = false;
    TakeRestLocked(h);
  }
  return TakeHeldLocked(buffer, capacity);
}

int Stream::TakeNow(net::Handle h, char* buffer, int capacity) {
  MutexLock lock(&mu_);
  int n = TakeHeldLocked(buffer, capacity);
  if (n > 0) return n;
  n = net::RecvNow(h, buffer, capacity);
  // A full buffer may leave part of a segment behind, which would cost the
  // next probe its mark: the rest waits here instead; so does everything
  // after a probe that the drain left to this reader.
  if ((n == capacity || left_) && key_.load() != 0) TakeRestLocked(h);
  left_ = false;
  return n;
}

int Stream::Read(net::Handle h, char* buffer, int capacity, std::int64_t wait_us,
                 bool skip_idle_wait, int* wait_error) {
  // What has arrived is taken at once, without a wait; the wait and what
  // follows it are for a socket with nothing to give.
  int n = TakeNow(h, buffer, capacity);
  if (n > 0) return n;
  // Nothing there and no time to wait: the wait would only say so again.
  if (skip_idle_wait && n < 0 && net::LastError() == net::kWsaEwouldblock && wait_us <= 0) return 0;
  int ready = WaitForData(h, wait_us, wait_error);
  if (ready < 0) return kReadWaitFailed;
  if (ready == 0) return TakeAfterTimeout(h, buffer, capacity);
  n = TakeNow(h, buffer, capacity);
  if (n > 0) return n;
  if (n < 0 && net::LastError() == net::kWsaEwouldblock) return 0;
  return kReadBroken;
}

int Stream::WaitForData(net::Handle h, std::int64_t timeout_us, int* error) {
  {
    MutexLock lock(&mu_);
    if (pending_.size() > pending_head_) return 1;
    waiting_ = true;
  }
  int ready = net::WaitReadable(h, timeout_us);
  if (ready < 0) *error = net::LastError();
  MutexLock lock(&mu_);
  waiting_ = false;
  return ready;
}

std::size_t Stream::TakeRestLocked(net::Handle h) {
  if (pending_head_ > 0 && pending_head_ >= pending_.size() / 2) {
    pending_.erase(0, pending_head_);
    pending_head_ = 0;
  }
  std::size_t moved = 0;
  char buf[16384];
  for (;;) {
    std::size_t held = pending_.size() - pending_head_;
    if (held >= kMaxPendingBytes) break;  // the host is that far behind
    std::size_t room = std::min(sizeof buf, kMaxPendingBytes - held);
    // A receive stops at an urgent mark; the next one passes it.
    int n = net::RecvNow(h, buf, static_cast<int>(room));
    if (n <= 0) break;  // nothing more, the end, or a failure: a host read meets the last two
    pending_.append(buf, static_cast<std::size_t>(n));
    moved += static_cast<std::size_t>(n);
  }
  return moved;
}

void Stream::PassUrgentMarks() {
  SharedSocket::Use use(&link_);
  if (!use) return;
  MutexLock lock(&mu_);
  if (waiting_) {
    left_ = true;  // the reader wakes with the data and takes it all
    return;
  }
  TakeRestLocked(use.handle());
}

}  // namespace qm::tcp
