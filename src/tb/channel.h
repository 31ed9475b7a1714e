// Datagram channels: a bound UDP endpoint with its settings and the state
// of the one exchange (a short message or a file transfer) it carries at a
// time; the process-wide table of open channels; opening, closing, the
// return to idle, and the drain thread that reads late datagrams off an
// idle channel.
//
// Threads. The host's thread runs the exports; a file transfer runs in a
// worker thread and the drain thread reads the socket between exchanges.
// The thread that runs an exchange is the only one that writes its fields;
// status queries read them at any time, so the fields that both touch are
// atomic (the peer address under a lock of its own). The handles of the
// worker and the drain thread are kept under the channel's control lock; a
// worker holds a shared_ptr to its channel, so a channel stays in place,
// and is not freed, while its worker runs; the drain thread belongs to the
// channel and ends before it. Closing stops both threads before the socket
// is closed.
//
// Draining. Between exchanges the drain thread reads what arrives and
// drops it, as every channel always did, with one exception: a message of
// a sender that announced itself as one of this library (see
// capability.h) that passes its checksum test is kept for the next
// TB_ReadShortMsg, which takes it as already queued, and a copy of a
// message already delivered from such a sender is acknowledged again. A
// kept message is handed over only while its sender still waits for the
// acknowledgement. Messages of other senders are dropped between reads,
// as their senders expect: they pace their messages for it.
//
// Handing the socket over. The drain thread and the exchanges take turns
// through one atomic state, so stopping and starting the drain costs no
// system call when the thread is not waiting; the drain thread parks on a
// condition only while an exchange holds the socket.
#ifndef QM_TB_CHANNEL_H_
#define QM_TB_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/session_table.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "tb/codes.h"
#include "tb/packet.h"
#include "tb/trace.h"

namespace qm::tb {

constexpr int kPathRoom = 1024;
constexpr int kAddressRoom = 24;
constexpr int kMaxLocalPort = 32767;
// How long after a close with a drain running the first exchange of a
// channel reopened on that endpoint waits (see reopen_pace_until).
constexpr int kReopenPaceMs = 500;
// The window of a file sender, unless the host sets another; the most a
// host may set, and what a receiver offers.
constexpr int kDefaultWindow = 64;
constexpr int kMaxWindow = 1024;

// Read and send time-out of a channel's socket.
constexpr int kSocketTimeoutMs = 10;

enum class Encoding : std::uint16_t {
  kBinary = 1,
  kUnicode = 2,  // accepted by the open, but has no wire form
  kText = 3,
};

// The other end of the current exchange.
struct Peer {
  char address[kAddressRoom] = {};
  std::uint16_t port = 0;
};

// The halt request of a worker, reset as the worker takes it.
class HaltSignal {
 public:
  void Set() { flag_.store(true); }
  // Whether a halt was asked for since the last Take; costs no wait.
  bool Take() { return flag_.exchange(false); }

 private:
  std::atomic<bool> flag_{false};
};

struct TbChannel;

// A message of an announced sender, kept for the next read.
struct KeptMessage {
  TbPacket packet;
  char from[16] = "";
  std::uint16_t from_port = 0;
  int length_flag = 0;
  std::int64_t arrived_ms = 0;   // monotonic
  std::int64_t deadline_ms = 0;  // monotonic: handed over only before it
};

// The recent deliveries of announced senders, by which their copies are
// known (the same sender, serial and data), even late, reordered or
// interleaved with other senders' messages. Each entry lasts while its
// sender may still send copies of it, and a while longer for copies that
// the network holds back.
class DeliveryLog {
 public:
  static constexpr int kEntries = 1024;
  static constexpr int kLateCopyMs = 3000;
  explicit DeliveryLog(int late_copy_ms = kLateCopyMs) : late_copy_ms_(late_copy_ms) {}

  void Record(const char* sender, std::uint16_t sender_port, const TbPacket& p, int listen_ms,
              std::int64_t now_ms);
  bool IsCopy(const char* sender, std::uint16_t sender_port, const TbPacket& p,
              std::int64_t now_ms) const;
  void Clear();

 private:
  struct Entry {
    std::int64_t until_ms = 0;
    std::uint32_t address = 0;
    std::uint32_t data_crc = 0;
    std::uint16_t port = 0;
    std::uint16_t serial = 0;
    std::uint16_t length = 0;
    bool used = false;
  };
  Entry entries_[kEntries];
  int next_ = 0;
  int late_copy_ms_;
};

// Peers whose readers announced that they keep this library's messages
// between reads: no pause is needed before a message to them. One table
// for the process (a peer's reader is the same whichever channel talks
// to it). Thread-safe.
class KnownReaders {
 public:
  static constexpr int kEntries = 16;
  // How long an announcement holds without being renewed.
  static constexpr int kTrustMs = 30000;
  void Confirm(std::uint32_t address, std::uint16_t port, std::int64_t now_ms);
  void Forget(std::uint32_t address, std::uint16_t port);
  bool Keeps(std::uint32_t address, std::uint16_t port, std::int64_t now_ms) const;

 private:
  struct Entry {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::int64_t confirmed_ms = 0;
    bool used = false;
  };
  mutable Mutex lock_;
  Entry entries_[kEntries] GUARDED_BY(lock_);
};

KnownReaders& Readers();

class DrainThread;

// A file worker: its thread and its halt request.
struct Worker {
  std::shared_ptr<HaltSignal> halt = std::make_shared<HaltSignal>();
  Thread thread;
};

struct TbChannel {
  // Settings, fixed by the open.
  int socket = net::kInvalidHandle;
  std::uint16_t local_port = 0;
  std::string local_host;  // as the host gave it; the duplicate test compares it whole
  Encoding encoding = Encoding::kBinary;
  std::uint16_t checksum_width = 0;
  int packet_limit = 0;
  int ack_timeout_ms = 0;
  std::uint16_t attempts = 0;
  TraceTarget trace;
  // Blocks a file sender keeps in flight when its receiver offers a
  // window (1: stop-and-wait); set by TB_SetWindow, read as a send starts.
  std::atomic<int> window{kDefaultWindow};

  // Transfer fields. Written by the thread that runs the exchange; read by
  // status queries.
  std::atomic<std::int16_t> state{kIdle};
  std::atomic<std::int16_t> last_result{0};
  std::atomic<std::uint16_t> serial{0};
  std::atomic<std::uint16_t> counter{0};
  std::atomic<std::int32_t> total_size{0};
  std::atomic<std::int32_t> bytes_done{-1};
  // Monotonic milliseconds: the last acknowledged file packet (base of the
  // receiver's idle limit) and the start of the exchange.
  std::atomic<std::int64_t> activity_ms{0};
  std::atomic<std::int64_t> start_ms{0};

  // Used only by the thread that runs the exchange (the host's thread before
  // it starts a worker).
  char file_path[kPathRoom] = {};
  char data[kMaxData] = {};
  int data_length = 0;

  // Threads.
  Mutex control;
  std::unique_ptr<Worker> worker GUARDED_BY(control);
  // A reception that ended whole and still answers copies of its last
  // block (its sender may not have heard the acknowledgement) until its
  // sender would have given up, or until the next exchange starts.
  std::unique_ptr<Worker> answering GUARDED_BY(control);
  std::atomic<bool> answering_copies{false};               // set by the worker while it does
  std::unique_ptr<DrainThread> drain GUARDED_BY(control);  // made by the first DrainStart
  bool closed GUARDED_BY(control) = false;                 // no drain starts any more

  // Used by whoever holds the socket: an exchange, or the drain thread
  // between exchanges.
  DeliveryLog delivered;
  // The same for senders of the original kind, but only for as long as
  // such a sender cannot send the same serial and text as a new message:
  // it pauses half a second before each exchange after the first, and in
  // each close after one. Within that time a copy is theirs, to be
  // acknowledged again rather than delivered again.
  static constexpr int kOriginalCopyWindowMs = 400;
  DeliveryLog delivered_original{kOriginalCopyWindowMs};
  TbPacket probe;                                 // the header of a packet looked up in a log
  std::deque<std::unique_ptr<KeptMessage>> kept;  // oldest first
  std::vector<std::unique_ptr<KeptMessage>> spare_kept;  // records to reuse
  static constexpr std::size_t kKeptRoom = 32;
  // Whether the last DrainStop ended a drain that was running: a channel
  // of the original kind then paused half a second, and so did its peer.
  std::atomic<bool> drain_was_running{false};
  // A channel of the original kind that closed with a drain running paused
  // half a second in the close: a host that reopens its endpoint at once
  // sent its next packet no sooner. Until this monotonic time (0: none),
  // the first exchange of this channel keeps that pace.
  std::atomic<std::int64_t> reopen_pace_until{0};

  TbChannel();
  ~TbChannel();
  TbChannel(const TbChannel&) = delete;
  TbChannel& operator=(const TbChannel&) = delete;

  Peer GetPeer() const;
  void SetPeer(const char* address, std::uint16_t port);

  void Trace(Which which, const char* text) {
    if (trace.on) TraceLog(trace, which, text);
  }

 private:
  mutable Mutex peer_lock_;
  Peer peer_ GUARDED_BY(peer_lock_);
};

using ChannelPtr = std::shared_ptr<TbChannel>;

// The open channels, in the order they were opened.
SessionTable<TbChannel>& Channels();

// The channel of a socket, or null.
ChannelPtr FindChannel(int socket);

// TB_OpenSocket. Returns the socket, or -35 (port above 32767 or negative),
// -22, -13, -61, -31 (checked in this order).
int OpenChannel(const char* local_host, int local_port, int packet_limit, int attempt_setting,
                int ack_timeout_ms, int checksum_width, const char* encoding_name);

// TB_CloseSocket: stops the drain thread and the worker, closes the socket
// and removes the channel. Returns 1 or -25.
int CloseChannel(int socket);

// The attempt count of an attempt setting: 0, 1, 2 as they are, 65535 or
// more 65535, any other value plus one (as 16 bits).
std::uint16_t AttemptCount(int attempt_setting);

// Returns the channel to idle: clears the transfer fields, sets state 70,
// packet counter 0, bytes done -1 and both times to now, and releases the
// handles of a worker that has ended (waiting for one that is ending).
// Settings, socket, trace and drain fields stay.
// REQUIRES: no worker still runs its exchange (it has set a final state or
// was halted); not called on the worker's own thread.
// `state` is the state the channel is left in (an exchange that claimed
// the channel resets it into its own state at once).
void ResetChannel(TbChannel& ch, std::int16_t state = kIdle);
// The same with ch.control held.
void ResetChannelLocked(TbChannel& ch, std::int16_t state = kIdle) REQUIRES(ch.control);

// Claims an idle channel for an exchange: sets `state` unless the channel
// is busy. Returns 0 when claimed, else the busy state (71 or 79).
int ClaimChannel(TbChannel& ch, std::int16_t state);

// Halts the worker, if there is one, and waits for it to end; then resets
// the channel. TB_Halt and TB_CloseSocket use it.
void HaltWorker(TbChannel& ch);

// Ends a reception that still answers copies of its last block, if there
// is one.
void StopAnsweringLocked(TbChannel& ch) REQUIRES(ch.control);

// Lets the drain thread read the socket (starting it the first time),
// unless a worker runs an exchange on the channel (it reads the socket
// then) or the channel is closed.
void DrainStart(const ChannelPtr& ch);
// Stops the drain thread from reading the socket, if it does, and returns
// once it has let go of it (at once but for a datagram it is handling).
// Returns whether a drain was running (also kept in drain_was_running).
bool DrainStop(TbChannel& ch);
// Whether the drain thread may read the socket now.
bool Draining(TbChannel& ch);

// A serial number for a new exchange, 0 to 32767, from a process-wide
// generator seeded once from the system's unpredictable source. None of
// the last kRecentSerials serials it gave comes again, so two messages of
// one sender close in time never share a serial.
constexpr int kRecentSerials = 1024;
std::uint16_t NextSerial();
// Seeds the generator anew (tests: a fixed sequence).
void SeedSerials(std::uint64_t seed);

// Whether limit_ms milliseconds have passed since the monotonic stamp: a
// limit of 0 always has, a negative limit never does.
bool TimeElapsed(std::int64_t stamp_ms, int limit_ms);

// An IPv4 address as one number, for tables of peers.
std::uint32_t PackAddress(const net::Ipv4& a);

// Case-insensitive comparison of ASCII letters, other bytes exactly.
bool SameHostText(const std::string& a, const char* b);

}  // namespace qm::tb

#endif  // QM_TB_CHANNEL_H_
