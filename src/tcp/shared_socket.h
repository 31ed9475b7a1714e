// A socket that host calls and a background thread use at once, and that
// any of them may close.
//
// Closing takes the handle away at once (Handle() is 0 from then on), and
// wakes calls that still wait on the socket; the system's handle itself is
// released when the last of those calls returns. Until then no new socket
// can be given the same number, so a call that picked the handle up before
// the close can never act on somebody else's socket.
//
// Thread-safe.
#ifndef QM_TCP_SHARED_SOCKET_H_
#define QM_TCP_SHARED_SOCKET_H_

#include <atomic>
#include <mutex>

#include "platform/net.h"
#include "platform/sync.h"

namespace qm::tcp {

class SharedSocket {
 public:
  explicit SharedSocket(net::Handle h) : handle_(h) {}
  SharedSocket(const SharedSocket&) = delete;
  SharedSocket& operator=(const SharedSocket&) = delete;

  // The handle, or net::kInvalidHandle once the socket is closed.
  net::Handle Handle() const { return handle_.load(); }

  // One call's use of the socket; empty when the socket is already closed.
  class Use {
   public:
    explicit Use(SharedSocket* s) : s_(s) {
      MutexLock lock(&s_->mu_);
      h_ = s_->handle_.load();
      if (h_ != net::kInvalidHandle) ++s_->users_;
    }
    ~Use() {
      if (h_ == net::kInvalidHandle) return;
      MutexLock lock(&s_->mu_);
      if (--s_->users_ == 0 && s_->pending_close_ != net::kInvalidHandle) {
        net::Close(s_->pending_close_);
        s_->pending_close_ = net::kInvalidHandle;
      }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    explicit operator bool() const { return h_ != net::kInvalidHandle; }
    net::Handle handle() const { return h_; }

   private:
    SharedSocket* s_;
    net::Handle h_ = net::kInvalidHandle;
  };

  // Closes the socket; false when it was closed already.
  bool Close() {
    MutexLock lock(&mu_);
    net::Handle h = handle_.load();
    if (h == net::kInvalidHandle) return false;
    handle_.store(net::kInvalidHandle);
    if (users_ == 0) {
      net::Close(h);
    } else {
      net::Shutdown(h);
      pending_close_ = h;
    }
    return true;
  }

 private:
  Mutex mu_;
  std::atomic<net::Handle> handle_;
  int users_ GUARDED_BY(mu_) = 0;
  net::Handle pending_close_ GUARDED_BY(mu_) = net::kInvalidHandle;
};

}  // namespace qm::tcp

#endif  // QM_TCP_SHARED_SOCKET_H_
