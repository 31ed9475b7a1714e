/*
 * Keeps the process's FTP sessions and carries commands and replies over their control
 * connections. Received bytes go from the socket into the inbox, through the framer and out as one
 * Reply; bytes behind that reply stay in the inbox for the next read. The public operations that
 * touch the socket take mu_, and the private helpers rely on it being held. The transfer record
 * has its own lock, and its worker must have ended before the record is cleared. Data ports come
 * from one counter shared by all sessions.
 */
#include "ftp/session.h"

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace qm::ftp {
namespace {

Mutex g_port_mu;
int g_next_data_port GUARDED_BY(g_port_mu) = 0;

}  // namespace

FtpSession::~FtpSession() {
  // A worker holds the record while it runs; should it hold the last
  // reference, it must not wait for itself.
  if (worker.IsCurrent()) worker.Detach();
}

SessionTable<FtpSession>& Sessions() { return ProcessWide<SessionTable<FtpSession>>(); }

SessionPtr FindSession(int handle) {
  return Sessions().FindFirst([handle](const FtpSession& s) {
    // Read once, so that both tests see the same value even if a close changes it in between.
    net::Handle h = s.control;
    return h != 0 && h == handle;
  });
}

void AwaitWorker(FtpSession& s, MutexLock* /*lock*/) {
  if (!s.worker.Joinable()) return;
  while (!s.worker_ended) s.worker_ended_cv.Wait(&s.transfer_mu);
  // Joined with transfer_mu held, so the worker must not need that lock again once it has set
  // worker_ended.
  s.worker.Join();
}

void ResetTransfer(FtpSession& s, MutexLock* lock) {
  // Comes first because a running worker reads the names and sizes without the lock.
  AwaitWorker(s, lock);
  s.stop.reset();
  s.halting = false;
  s.first_name.clear();
  s.second_name.clear();
  s.total_size = 0;
  s.bytes_done = 0;
  s.resume_from = 0;
  s.resuming = false;
  s.state = kIdle;
  s.start_time = SystemTime100ns();
}

bool LineFits(const char* word, const char* argument) {
  if (argument == nullptr) return false;
  if (std::strpbrk(argument, "\r\n") != nullptr) return false;
  // The 2 is for CR LF, and the strict comparison leaves a byte for a terminator: word and
  // argument may take 1021 bytes together.
  return std::strlen(word) + std::strlen(argument) + 2 < static_cast<std::size_t>(kLineRoom);
}

bool Control::FrameInbox() {
  // Feed takes nothing while a reply waits, so without the HasReply test this loop would never
  // end.
  while (begin_ < end_ && !framer_.HasReply()) {
    begin_ += framer_.Feed(inbox_ + begin_, end_ - begin_);
  }
  return framer_.HasReply();
}

int Control::Receive() {
  // Discards whatever the inbox holds, so call this only once FrameInbox has used it up.
  begin_ = end_ = 0;
  if (handle == net::kInvalidHandle) {
    closed_ = true;
    return 0;
  }
  int n = net::Recv(handle, inbox_, static_cast<int>(sizeof inbox_));
  if (n > 0) {
    end_ = static_cast<std::size_t>(n);
    last_byte_ms_ = MonotonicMs();
    return n;
  }
  if (n == 0) {
    closed_ = true;
    return 0;
  }
  int e = net::LastError();
  // These leave closed_ unset, so the caller may try again.
  if (e == net::kWsaEwouldblock || e == net::kWsaEtimedout || e == net::kWsaEintr) return -1;
  closed_ = true;  // reset or broken: nothing more will come
  return 0;
}

int Control::TakeFramed(Reply* reply) {
  bool overlong = framer_.Overlong();
  {
    std::lock_guard<std::mutex> lock(last_mu_);
    // Must precede Take, which clears the framer's text. An overlong reply is recorded too, as far
    // as it was kept.
    last_.assign(framer_.Whole(), framer_.WholeLength());
  }
  if (!overlong) std::memcpy(reply->text, framer_.Text(), framer_.TextLength() + 1);
  framer_.Take();
  return overlong ? kNoReply : kOk;
}

bool Control::FinishQuiet() {
  // Finish comes last because it changes the framer: it may run only once the quiet period is
  // over.
  return framer_.Dangling() && MonotonicMs() - last_byte_ms_ >= kReplyQuietMs && framer_.Finish();
}

std::int64_t Control::QuietLeftMs() {
  std::lock_guard<std::mutex> lock(mu_);
  // Bytes still in the inbox may end the line, so the quiet period does not count yet.
  if (begin_ < end_ || !framer_.Dangling()) return -1;
  std::int64_t left = last_byte_ms_ + kReplyQuietMs - MonotonicMs();
  return left > 0 ? left : 0;
}

std::string Control::LastReply() const {
  std::lock_guard<std::mutex> lock(last_mu_);
  return last_;
}

net::Handle Control::Shut() {
  // Waits for a read in progress, so the socket is not closed under it.
  std::lock_guard<std::mutex> lock(mu_);
  net::Handle h = handle;
  handle = net::kInvalidHandle;
  closed_ = true;
  if (h != net::kInvalidHandle) net::Close(h);
  return h;
}

int Control::Poll(Reply* reply) {
  std::lock_guard<std::mutex> lock(mu_);
  for (;;) {
    if (FrameInbox()) return TakeFramed(reply);
    if (closed_) return kNoReply;
    if (net::WaitReadable(handle, 0) != 1) return FinishQuiet() ? TakeFramed(reply) : 0;
    // A closed connection goes round once more and ends at the closed_ test above.
    if (Receive() < 0) return 0;
  }
}

int Control::ReadLocked(Reply* reply, int start_bound_ms, const std::atomic<bool>* abandon) {
  constexpr int kSliceMs = 20;
  std::int64_t now = MonotonicMs();
  std::int64_t start_deadline = now + start_bound_ms;
  std::int64_t end_deadline = 0;  // set once the reply has begun
  for (;;) {
    if (FrameInbox()) return TakeFramed(reply);
    if (closed_) return kNoReply;
    now = MonotonicMs();
    // The end bound replaces the start bound: a reply that begins after 29 s may run until about
    // 39 s.
    if (end_deadline == 0 && framer_.InReply()) end_deadline = now + kReplyEndBoundMs;
    std::int64_t deadline = end_deadline != 0 ? end_deadline : start_deadline;
    std::int64_t left = deadline - now;
    if (left <= 0) return kNoReply;
    if (abandon != nullptr && *abandon) return kNoReply;
    // Short slices let a set *abandon be noticed within about 20 ms.
    std::int64_t slice = abandon != nullptr && left > kSliceMs ? kSliceMs : left;
    if (framer_.Dangling()) {
      // A last line without its end: taken once the server stays quiet.
      std::int64_t quiet = last_byte_ms_ + kReplyQuietMs - now;
      if (quiet <= 0) {
        if (framer_.Finish()) return TakeFramed(reply);
      } else if (quiet < slice) {
        // Wakes when the quiet period ends: with the last byte 4 ms ago, the wait is 6 ms.
        slice = quiet;
      }
    }
    int ready = net::WaitReadable(handle, slice * 1000);
    if (ready < 0) return kNoReply;
    // The result can be ignored: new bytes or closed_ are seen at the top of the loop.
    if (ready == 1) Receive();
  }
}

int Control::Read(Reply* reply, int start_bound_ms, const std::atomic<bool>* abandon) {
  std::lock_guard<std::mutex> lock(mu_);
  return ReadLocked(reply, start_bound_ms, abandon);
}

bool Control::DropUnasked(Reply* reply) {
  bool closing = false;
  for (;;) {
    while (FrameInbox()) {
      // Draining goes on after a 421, so that no older reply is left to pass for the answer to a
      // later command.
      if (!framer_.Overlong() && CheckReply(framer_.Text(), 421) == kOk) {
        std::memcpy(reply->text, framer_.Text(), framer_.TextLength() + 1);
        closing = true;
      }
      framer_.Take();
    }
    if (closed_ || net::WaitReadable(handle, 0) != 1 || Receive() <= 0) break;
  }
  // The start of a reply that no line asked for: the rest of it is not the
  // answer to the line about to go out.
  framer_.Abandon();
  return closing;
}

int Control::SendLocked(const char* word, const char* argument, Reply* reply) {
  reply->Clear();
  if (!LineFits(word, argument)) return kBadCommandLine;
  if (DropUnasked(reply)) return kAnswered;
  char line[kLineRoom];
  std::size_t word_len = std::strlen(word);
  std::size_t arg_len = std::strlen(argument);
  std::memcpy(line, word, word_len);
  std::memcpy(line + word_len, argument, arg_len);
  std::memcpy(line + word_len + arg_len, "\r\n", 2);
  int length = static_cast<int>(word_len + arg_len + 2);
  // A line sent only in part counts as failed, since the server has no complete command to answer.
  return net::Send(handle, line, length) == length ? kOk : kSendFailed;
}

int Control::Send(const char* word, const char* argument, Reply* reply) {
  std::lock_guard<std::mutex> lock(mu_);
  return SendLocked(word, argument, reply);
}

int Control::Command(const char* word, const char* argument, Reply* reply, int start_bound_ms,
                     const std::atomic<bool>* abandon) {
  // Held across both steps so that no other reader takes the answer. The Locked variants exist
  // because std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lock(mu_);
  int rc = SendLocked(word, argument, reply);
  // The caller learns of the 421 from the text: CheckReply with 200 expected gives -421.
  if (rc == kAnswered) return kOk;
  if (rc != kOk) return rc;
  return ReadLocked(reply, start_bound_ms, abandon);
}

// With 226 expected, "226 Done" gives 1, "550 No" gives -550 and "abc" gives 0.
int CheckReply(const char* reply, int expected) {
  char code[4] = {};
  for (int i = 0; i < 3 && reply[i] != '\0'; ++i) code[i] = reply[i];
  int number = std::atoi(code);
  if (number == expected) return kOk;
  // A reply beginning with a sign is no reply code; its negation would pass
  // for a positive result (a handle or success).
  return number > 0 ? -number : 0;
}

void StartDataPorts() {
  MutexLock lock(&g_port_mu);
  // A counter already running is kept, so a new connect does not go back to ports just handed out.
  if (g_next_data_port <= 0) g_next_data_port = kFirstDataPort;
}

int TakeDataPort() {
  MutexLock lock(&g_port_mu);
  // Wraps before handing out: after 9999 the counter stands at 10000, and the next call returns
  // 5000.
  if (g_next_data_port >= kDataPortLimit) g_next_data_port = kFirstDataPort;
  return g_next_data_port++;
}

int PeekNextDataPort() {
  MutexLock lock(&g_port_mu);
  return g_next_data_port;
}

void SetNextDataPort(int value) {
  MutexLock lock(&g_port_mu);
  g_next_data_port = value;
}

}  // namespace qm::ftp
