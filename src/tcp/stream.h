// A connection's stream as the message server and client share it: host
// calls and the library's threads use its socket at once (SharedSocket),
// and the urgent drain keeps the peer's probe bytes out of the data.
//
// Every message comes after an urgent probe byte, and the receiving system
// keeps one urgent mark per stream: a probe whose mark the reader has not
// passed when the next arrives becomes data, and so does one that arrives
// while the stream holds unread bytes of a segment that carried an earlier
// probe (as Linux behaves). So a background thread watches the streams and,
// as each probe arrives, takes everything the stream holds off the socket,
// which passes the mark, and keeps it for the host's next reads; and a host
// read that fills its buffer takes the rest along in the same way. What
// remains is what the wire allows: probes that arrive closer together than
// that thread wakes up, or while kMaxPendingBytes wait unread, still reach
// the data.
//
// Thread-safe.
#ifndef QM_TCP_STREAM_H_
#define QM_TCP_STREAM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net.h"
#include "tcp/shared_socket.h"
#include "platform/sync.h"

namespace qm::tcp {

// Bytes of one stream that the drain may hold for the host.
constexpr std::size_t kMaxPendingBytes = 256 * 1024;

class Stream {
 public:
  explicit Stream(net::Handle h) : link_(h) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Starts the drain's watch of this stream (nothing where the system
  // offers none).
  static void Watch(const std::shared_ptr<Stream>& s);

  SharedSocket& link() { return link_; }
  net::Handle Handle() const { return link_.Handle(); }

  // Ends the watch and closes the socket; false when it was closed already.
  bool Close();

  // Up to `capacity` bytes that have already arrived, without waiting:
  // first those the drain holds, then the socket's. The count, 0 at the end
  // of the stream, or -1 (net::LastError: kWsaEwouldblock when nothing has
  // arrived).
  // REQUIRES: h is the handle of a Use of link().
  int TakeNow(net::Handle h, char* buffer, int capacity);
  // After a wait that timed out: what the drain holds, or 0.
  // REQUIRES: h is the handle of a Use of link().
  int TakeAfterTimeout(net::Handle h, char* buffer, int capacity);
  // Waits up to timeout_us for the socket to be readable, as
  // net::WaitReadable; the drain leaves the stream to this reader
  // meanwhile (taking data from under a wait would leave it waiting).
  // REQUIRES: h is the handle of a Use of link().
  int WaitForData(net::Handle h, std::int64_t timeout_us, int* error);

  // A host's read, as the message server and client make it: what has
  // arrived, at once; else a wait of up to wait_us (none when nothing is
  // there and skip_idle_wait is set with wait_us <= 0) and what came in it.
  // Bytes (> 0), 0 for none, kReadWaitFailed (*wait_error says why) or
  // kReadBroken (the stream ended or failed).
  // REQUIRES: h is the handle of a Use of link().
  static constexpr int kReadWaitFailed = -1;
  static constexpr int kReadBroken = -2;
  int Read(net::Handle h, char* buffer, int capacity, std::int64_t wait_us, bool skip_idle_wait,
           int* wait_error);

  // The drain's step: takes everything the stream holds, while there is
  // room; with a reader waiting, the reader's next take does it.
  void PassUrgentMarks();

 private:
  int TakeHeldLocked(char* buffer, int capacity) REQUIRES(mu_);
  // Moves what the socket holds into pending_, up to kMaxPendingBytes; the
  // number of bytes moved.
  std::size_t TakeRestLocked(net::Handle h) REQUIRES(mu_);

  SharedSocket link_;
  std::atomic<std::uint64_t> key_{0};  // the drain's, 0 when not watched

  Mutex mu_;                             // orders what is taken off the socket
  std::string pending_ GUARDED_BY(mu_);  // from pending_head_ on
  std::size_t pending_head_ GUARDED_BY(mu_) = 0;
  bool waiting_ GUARDED_BY(mu_) = false;  // a reader waits on the socket
  bool left_ GUARDED_BY(mu_) = false;     // the drain left a probe to that reader
};

}  // namespace qm::tcp

#endif  // QM_TCP_STREAM_H_
