// The FTP client's session record, the process-wide table of sessions, and
// the control connection: one command line out, one reply back, judged by
// its first three characters.
#ifndef QM_FTP_SESSION_H_
#define QM_FTP_SESSION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "frame/session_table.h"
#include "ftp/codes.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace qm::ftp {

constexpr std::uint16_t kServerPort = 21;
constexpr int kControlTimeoutMs = 10;  // send and receive time-out of the control socket
// How long a reply may take to begin. Once it has begun, a pause of one
// control time-out ends it.
constexpr int kReplyBoundMs = 3000;
constexpr int kGreetingPauseMs = 50;
constexpr int kLineRoom = 1024;        // command word, argument, CR LF and terminator
constexpr int kReplyRoom = 1024;       // one receive takes at most kReplyRoom - 1 bytes

// What a reply read leaves: the text of the last piece that arrived.
struct Reply {
  char text[kReplyRoom] = {};
  void Clear() { text[0] = '\0'; }
  bool Empty() const { return text[0] == '\0'; }
};

// One logged-in connection. The host's thread and the session's transfer
// worker share the transfer record: the fields the worker writes while it
// runs (state, bytes done) are atomic, and the host's operations on the
// record (start, query, halt, reset) hold transfer_mu, which the worker
// never takes.
struct FtpSession {
  FtpSession() = default;
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;
  ~FtpSession();

  // The control connection; its value is the handle the host holds.
  net::Handle control = net::kInvalidHandle;
  // The server's address: data connections from anywhere else are refused.
  net::Ipv4 server;
  // Where data connections are announced and awaited (dotted text; empty
  // when the local address could not be found).
  char local_address[16] = {};

  // The transfer record. Names, block size and total size are written by
  // the start before the worker exists and only read while it runs.
  std::mutex transfer_mu;
  std::atomic<int> state{kIdle};  // an FtpTransferState or a failure code
  std::string first_name;         // remote name of a download, local path of an upload
  std::string second_name;        // local path of a download, remote name of an upload
  int block_size = 0;
  std::atomic<std::uint64_t> total_size{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> start_time{0};  // system time, 100 ns units
  std::shared_ptr<AutoResetEvent> stop;      // null when no worker exists
  // Set with the stop event: lets a worker give up a reply it waits for.
  std::atomic<bool> halting{false};
  Thread worker;
};

using SessionPtr = std::shared_ptr<FtpSession>;

// FtpSessionTable.
SessionTable<FtpSession>& Sessions();
// The first session whose control socket is non-zero and equals `handle`.
SessionPtr FindSession(int handle);

// ResetTransfer: returns the transfer record to its initial form. Waits
// for a worker that is still ending, so call it only when the worker has
// been told to stop or has reached its end.
// REQUIRES: transfer_mu held by the caller.
void ResetTransfer(FtpSession& s);

// Whether `word` followed by `argument` and CR LF fits the command buffer
// and the argument cannot end the line early (no CR or LF; a null argument
// is refused as well).
bool LineFits(const char* word, const char* argument);

// Reads one reply: waits at most first_wait_ms for it to begin, then
// receives until the server has been silent for one control time-out,
// keeping the text of the last piece received (a reply split by a longer
// pause leaves its rest to the next read). Leaves the reply as it was when
// nothing arrives. The wait for the beginning ends early once *abandon is
// set. Returns kOk when the reply holds text, else kNoReply.
int ReadReply(net::Handle control, Reply* reply, int first_wait_ms = kReplyBoundMs,
              const std::atomic<bool>* abandon = nullptr);

// Clears the reply, sends word + argument + CR LF in one send and reads the
// reply. Returns kSendFailed, kBadCommandLine when the line does not fit,
// or the result of ReadReply.
int SendCommand(net::Handle control, const char* word, const char* argument, Reply* reply,
                int first_wait_ms = kReplyBoundMs, const std::atomic<bool>* abandon = nullptr);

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
