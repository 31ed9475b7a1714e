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
// Draining. Between exchanges the drain thread reads what arrives: late
// copies and acknowledgements are dropped, as ever, but a message packet
// that passes its checksum test and is not a copy of the message delivered
// last is kept (the latest one) for the next TB_ReadShortMsg, which takes
// it as already queued. So a sender may send its next message as soon as
// the last one was acknowledged, whether or not the reader is already
// back in TB_ReadShortMsg: no pause between exchanges is needed. A kept
// message is given up after the channel's acknowledgement time-out (its
// sender has given up by then), and by any exchange but a read.
#ifndef QM_TB_CHANNEL_H_
#define QM_TB_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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

// A message packet that arrived while the channel was idle, kept for the
// next read.
struct KeptMessage {
  TbPacket packet;
  char from[16] = "";
  std::uint16_t from_port = 0;
  int length_flag = 0;
  std::int64_t arrived_ms = 0;  // monotonic
};

// The message that a read delivered last, by which its late copies are
// known: the same sender, serial and data.
struct DeliveredMessage {
  bool any = false;
  char from[16] = "";
  std::uint16_t from_port = 0;
  std::uint16_t serial = 0;
  std::uint16_t length = 0;
  char data[kMaxData] = {};

  void Record(const char* sender, std::uint16_t sender_port, const TbPacket& p);
  bool IsCopy(const char* sender, std::uint16_t sender_port, const TbPacket& p) const;
};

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
  std::unique_ptr<DrainThread> drain GUARDED_BY(control);  // made by the first DrainStart
  bool closed GUARDED_BY(control) = false;  // no drain starts any more

  // Written by reads while the drain thread is stopped; read by it.
  DeliveredMessage delivered;
  // The serial of the last message this channel sent: the next one draws
  // another, so that a reader never takes it for a late copy.
  std::int32_t last_message_serial = -1;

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

// TB_OpenSocket. Returns the socket, or -35, -22, -13, -61, -31 (checked in
// this order).
int OpenChannel(const char* local_host, int local_port, int packet_limit, int attempt_setting,
                int ack_timeout_ms, int checksum_width, const char* encoding_name);

// TB_CloseSocket: stops the drain thread and the worker, closes the socket
// and removes the channel. Returns 1 or -25.
int CloseChannel(int socket);

// The attempt count of an attempt setting: 0, 1, 2 as they are, any other
// value plus one (as 16 bits).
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

// Lets the drain thread read the socket (starting it the first time),
// unless a worker runs an exchange on the channel (it reads the socket
// then) or the channel is closed.
void DrainStart(const ChannelPtr& ch);
// Stops the drain thread from reading the socket, if it does: its wait is
// interrupted, and the call returns as soon as it has let go of the socket.
// `kept`, when given, receives the message kept since the drain started if
// it is still fresh (null otherwise); any other caller gives it up.
void DrainStop(TbChannel& ch, std::unique_ptr<KeptMessage>* kept = nullptr);
// Whether the drain thread reads the socket now.
bool Draining(TbChannel& ch);

// A serial number for a new exchange, 0 to 32767, from the process-wide
// generator that every open seeds with the time in seconds.
std::uint16_t NextSerial();
void SeedSerials(std::uint32_t seed);

// Whether limit_ms milliseconds have passed since the monotonic stamp: a
// limit of 0 always has, a negative limit never does.
bool TimeElapsed(std::int64_t stamp_ms, int limit_ms);

// Case-insensitive comparison of ASCII letters, other bytes exactly.
bool SameHostText(const std::string& a, const char* b);

}  // namespace qm::tb

#endif  // QM_TB_CHANNEL_H_
