// The FTP client's session record, the process-wide table of sessions, and
// the control connection: one command line out, one reply back, framed as
// RFC 959 frames it (ftp/reply.h) and judged by its first three characters.
//
// Bounds of a reply read: the reply must begin within kReplyStartBoundMs
// and, once begun, end within kReplyEndBoundMs and kReplyMaxBytes; else the
// read fails as "no reply" (-37). The call goes on as soon as the reply's
// last line is in: there is no pause after connecting and no wait after a
// complete reply. Replies that came in one piece are taken one by one.
#ifndef QM_FTP_SESSION_H_
#define QM_FTP_SESSION_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "frame/session_table.h"
#include "ftp/codes.h"
#include "ftp/reply.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace qm::ftp {

constexpr std::uint16_t kServerPort = 21;
constexpr int kControlTimeoutMs = 10;  // send and receive time-out of the control socket
// How long a reply may take to begin (servers hold back a refused login's
// 530 for seconds).
constexpr int kReplyStartBoundMs = 30000;
// How long a reply may take from its first byte to its last line.
constexpr int kReplyEndBoundMs = 10000;
// How long a reply whose last line has no end yet may stay quiet before
// it is taken as it is (servers that end their lines with a bare CR, or
// not at all).
constexpr int kReplyQuietMs = 10;
// How long a close waits for the answer to QUIT.
constexpr int kQuitReplyBoundMs = 1000;
constexpr int kLineRoom = 1024;  // command word, argument, CR LF and terminator
constexpr int kReplyRoom = static_cast<int>(kReplyTextRoom);

// The text of one reply: its first kReplyRoom - 1 bytes.
struct Reply {
  char text[kReplyRoom] = {};
  void Clear() { text[0] = '\0'; }
  bool Empty() const { return text[0] == '\0'; }
};

// The control connection: commands out, replies in. Bytes that came after
// the reply a read took (a 226 behind its 150) wait for the next read.
// Thread-safe: each operation holds the connection for its duration (the
// host and a transfer worker never use it at the same time; the lock only
// keeps a host that does from breaking the record).
class Control {
 public:
  net::Handle handle = net::kInvalidHandle;

  // Reads the next reply into *reply: kOk; or kNoReply when none began
  // within start_bound_ms, it did not end within its bounds, or the server
  // closed the connection, and then *reply is left as it was. The wait for
  // the reply to begin ends early once *abandon is set.
  int Read(Reply* reply, int start_bound_ms = kReplyStartBoundMs,
           const std::atomic<bool>* abandon = nullptr);

  // Sends word + argument + CR LF in one send, the reply cleared first.
  // Replies that came unasked before the line (the late word on a transfer
  // given up) are dropped, except a 421, which stands as the answer: then
  // nothing is sent and the result is kAnswered with the 421 in *reply.
  // Else kOk when the line went out, kSendFailed, or kBadCommandLine when
  // it does not fit.
  static constexpr int kAnswered = 2;
  int Send(const char* word, const char* argument, Reply* reply);

  // Send, then Read: kSendFailed, kBadCommandLine, or the result of Read
  // (kOk for a 421 that stood as the answer). The
  // wait for the reply to begin ends early once *abandon is set.
  int Command(const char* word, const char* argument, Reply* reply,
              int start_bound_ms = kReplyStartBoundMs, const std::atomic<bool>* abandon = nullptr);

  // Takes what has arrived without waiting: 1 when a whole reply came
  // (into *reply), 0 when none is complete yet, kNoReply when the server
  // closed the connection or the reply grew past its bound.
  int Poll(Reply* reply);
  // Whether received bytes wait to be framed (then Poll needs no wait on
  // the socket).
  bool Pending() const { return begin_ < end_; }
  // For a reply whose last line has not ended: milliseconds until its quiet
  // period is over (0: a Poll now takes it); -1 when no reply dangles.
  std::int64_t QuietLeftMs();

  // The last reply the server gave, whole (every line, as it came, up to
  // kReplyMaxBytes); empty before the first.
  std::string LastReply() const;

  // Closes the connection; later operations fail as on a closed one.
  // Returns the handle that was closed (kInvalidHandle when it already was).
  net::Handle Shut();

 private:
  // Frames what waits in the inbox; true when that made a reply ready.
  bool FrameInbox();
  // Hands the framed reply over and frees the framer for the next: kOk,
  // or kNoReply for a reply too long to hand over.
  int TakeFramed(Reply* reply);
  // One receive into the empty inbox: >0 bytes, 0 closed, -1 would block
  // or failed.
  int Receive();
  // Drops unasked replies; a 421 among them goes to *reply (true).
  bool DropUnasked(Reply* reply);
  int ReadLocked(Reply* reply, int start_bound_ms, const std::atomic<bool>* abandon);
  int SendLocked(const char* word, const char* argument, Reply* reply);

  // Takes the framer's reply when it has dangled for its quiet period.
  bool FinishQuiet();

  std::mutex mu_;
  mutable std::mutex last_mu_;  // apart from mu_, which a read holds while it waits
  std::string last_;            // GUARDED_BY(last_mu_)
  std::int64_t last_byte_ms_ = 0;
  ReplyFramer framer_;
  char inbox_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool closed_ = false;
};

// One logged-in connection. The host's thread and the session's transfer
// worker share the transfer record: the fields the worker writes while it
// runs (state, bytes done) are atomic, and the host's operations on the
// record (start, query, halt, reset) hold transfer_mu, except while a start
// waits for the server's SIZE, which marks the record `starting` instead.
// The worker takes it only to say that it has ended.
struct FtpSession {
  FtpSession() = default;
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;
  ~FtpSession();

  // The control connection's handle, the value the host holds; invalid
  // once a close has claimed the session.
  std::atomic<net::Handle> control{net::kInvalidHandle};
  // Set by the one close that goes on; any other close gives kBadHandle.
  std::atomic<bool> closing{false};
  Control link;
  // Data connections: passive (the client connects, EPSV then PASV) or
  // active (PORT). Set at connect.
  bool passive = false;
  // File names go to the server in UTF-8 (it offered UTF8 and took
  // OPTS UTF8 ON). Set at connect.
  bool utf8 = false;
  // The server's address: data connections from anywhere else are refused.
  net::Ipv4 server;
  // Where data connections are announced and awaited (dotted text; empty
  // when the local address could not be found).
  char local_address[16] = {};

  // The transfer record. Names, block size and total size are written by
  // the start before the worker exists and only read while it runs.
  Mutex transfer_mu;
  CondVar worker_ended_cv;  // worker_ended became true
  bool worker_ended GUARDED_BY(transfer_mu) = true;
  std::uint64_t generation GUARDED_BY(transfer_mu) = 0;  // counts the workers started
  // A start is asking the server (SIZE) with the lock let go; another
  // start is refused as busy meanwhile.
  bool starting GUARDED_BY(transfer_mu) = false;
  std::atomic<int> state{kIdle};  // an FtpTransferState or a failure code
  std::string first_name;         // remote name of a download, local path of an upload
  std::string second_name;        // local path of a download, remote name of an upload
  int block_size = 0;
  // Where a resumed transfer goes on from (0 for a whole one), and whether
  // the host asked for a resume.
  std::uint64_t resume_from = 0;
  bool resuming = false;
  std::atomic<std::uint64_t> total_size{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> start_time{0};                      // system time, 100 ns units
  std::shared_ptr<AutoResetEvent> stop GUARDED_BY(transfer_mu);  // null when no worker exists
  // Set with the stop event; the worker looks at it wherever it waits.
  std::atomic<bool> halting{false};
  Thread worker;
};

using SessionPtr = std::shared_ptr<FtpSession>;

// FtpSessionTable.
SessionTable<FtpSession>& Sessions();
// The first session whose control socket is non-zero and equals `handle`.
SessionPtr FindSession(int handle);

// Waits until the session's worker, if any, has ended, and joins it.
// REQUIRES: *lock holds s.transfer_mu (released while waiting).
void AwaitWorker(FtpSession& s, MutexLock* lock) REQUIRES(s.transfer_mu);

// ResetTransfer: returns the transfer record to its initial form, after
// waiting for a worker that is still ending (so call it only when the
// worker has been told to stop or has reached its end).
// REQUIRES: *lock holds s.transfer_mu.
void ResetTransfer(FtpSession& s, MutexLock* lock) REQUIRES(s.transfer_mu);

// Whether `word` followed by `argument` and CR LF fits the command buffer
// and the argument cannot end the line early (no CR or LF; a null argument
// is refused as well).
bool LineFits(const char* word, const char* argument);

// 1 when the reply's code (its first three characters as a decimal number)
// is `expected`, else minus the code; 0 when the reply does not begin with
// a positive number.
int CheckReply(const char* reply, int expected);

// NextDataPort: the local port of each data listener, shared by all
// sessions, 5000 to 9999 in turn.
constexpr int kFirstDataPort = 5000;
constexpr int kDataPortLimit = 10000;
// At connect: starts the counter at 5000 when it is zero or negative.
void StartDataPorts();
// The port for the next listener; it is used up whatever happens next.
int TakeDataPort();
// The counter itself, for tests.
int PeekNextDataPort();
void SetNextDataPort(int value);

}  // namespace qm::ftp

#endif  // QM_FTP_SESSION_H_
