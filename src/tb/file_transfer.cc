// File transfer: a description, then numbered blocks, each confirmed before
// the next goes, in a worker thread per transfer.
//
// A worker publishes its final state as its last step, after it closed
// (and, for a failed reception, deleted) its file: a host that sees 78 finds
// the whole file written and closed, and a status query that resets the
// channel on a final state waits at most for the worker's return.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/export.h"
#include "frame/resolve.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/net.h"
#include "tb/capability.h"
#include "tb/exchange.h"

namespace qm::tb {
namespace {

// In the text form a block ends before a character whose two bytes it
// would part: the conversion to UTF-8 carries whole characters only. The
// first byte of a block always begins a character (the block before ended
// with a whole one), so a walk from it finds where each one starts.
int TextBlockLength(const char* data, int length, bool more_follows) {
  if (!more_follows || length < 2) return length;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  int i = 0;
  while (i < length) {
    // Eight bytes of ASCII at a time, else one character.
    if (i + 8 <= length) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    i += p[i] >= 0x80 ? 2 : 1;
  }
  return i > length ? length - 1 : length;
}

// A little more than the way there and back takes, and a thread's turn.
constexpr std::int64_t kPatienceMarginMs = 100;

// How long a receiver waits for the sender's next packet, and answers
// copies of the last block: as long as a sender with this channel's
// settings keeps sending a packet again (its attempts times its time-out),
// plus half a time-out and a margin for the way. Negative: without limit,
// as a negative time-out is.
std::int64_t PatienceMs(const TbChannel& c) {
  if (c.ack_timeout_ms < 0) return -1;
  const std::int64_t timeout = c.ack_timeout_ms;
  return std::max<std::int64_t>(1, c.attempts) * timeout + timeout / 2 + kPatienceMarginMs;
}

bool Elapsed(std::int64_t stamp_ms, std::int64_t limit_ms) {
  return limit_ms >= 0 && MonotonicMs() - stamp_ms >= limit_ms;
}

// The number of blocks the text form cuts a file into, counted up to
// `stop_after` and one more; -1 when the file cannot be read through, -2
// when a halt came first.
long long CountTextBlocks(const char* path, long long size, int limit, long long stop_after,
                          HaltSignal& halt) {
  file::Handle f = file::Open(path, file::Access::kRead);
  if (f == file::kNoFile) return -1;
  std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(limit)]);
  long long done = 0, blocks = 0;
  while (done < size && blocks <= stop_after) {
    if ((blocks & 1023) == 0 && halt.Take()) {
      blocks = -2;
      break;
    }
    const int want = static_cast<int>(std::min<long long>(limit, size - done));
    if (file::Read(f, buf.get(), want) != want) {
      blocks = -1;
      break;
    }
    const int length = TextBlockLength(buf.get(), want, done + want < size);
    if (length < want && !file::Seek(f, done + length, false)) {
      blocks = -1;
      break;
    }
    done += length;
    ++blocks;
  }
  file::Close(f);
  return blocks;
}

// One block of the sender, read from the file and built as a datagram
// before its turn comes.
struct Block {
  std::unique_ptr<char[]> datagram{new char[kMaxTextDatagram]};
  int size = 0;
  int length = 0;            // file bytes it carries
  std::int16_t failure = 0;  // the final state when it could not be read
};

class BlockSource {
 public:
  BlockSource(Exchange& x, file::Handle f) : x_(x), f_(f) {}

  // Reads the block that starts at `offset` into b and builds its datagram
  // with `number`. The file is read from start to end in order; in the text
  // form a block may end a byte early, and that byte begins the next one.
  void Prepare(Block* b, std::int64_t offset, std::uint16_t number) {
    TbChannel& c = x_.ch;
    const std::int64_t total = c.total_size;
    const int want = static_cast<int>(std::min<std::int64_t>(c.packet_limit, total - offset));
    const bool text = c.encoding == Encoding::kText;
    char* data = text ? staging_.get() : b->datagram.get() + kHeaderBytes;
    int have = 0;
    if (carry_offset_ == offset && carried_ > 0) {
      data[0] = carry_;
      have = 1;
    }
    // A file that shrank since the start gives fewer bytes: the transfer
    // fails rather than send bytes the file no longer holds.
    if (file::Read(f_, data + have, want - have) != want - have) {
      b->failure = kFileReadFailed;
      return;
    }
    int length = text ? TextBlockLength(data, want, offset + want < total) : want;
    carried_ = want - length;
    if (carried_ > 0) {
      carry_ = data[length];
      carry_offset_ = offset + length;
    }
    char digits[kChecksumDigits];
    ChecksumDigits(data, static_cast<std::size_t>(length), c.checksum_width, digits);
    const PacketHeader h{kKindFile, c.serial.load(), number, digits};
    if (text) {
      data[length] = '\0';
      b->size = EncodeTextFrom(h, data, b->datagram.get());
    } else {
      EncodeBinaryHeader(h, static_cast<std::uint16_t>(length), b->datagram.get());
      b->size = kHeaderBytes + length;
    }
    b->length = length;
    b->failure = 0;
  }

 private:
  Exchange& x_;
  file::Handle f_;
  std::unique_ptr<char[]> staging_{new char[kMaxData + 1]};
  char carry_ = 0;
  int carried_ = 0;
  std::int64_t carry_offset_ = -1;
};

// The wire number of the block at sequence `seq` (1 first) in a transfer
// whose numbers wrap: 1 to 65535, then 1 again, never 0 (the description).
std::uint16_t WireNumber(std::int64_t seq) {
  return static_cast<std::uint16_t>((seq - 1) % kMaxBlocks + 1);
}

// How far number b is ahead of number a among the wrapping numbers
// (0 to 65534).
std::int64_t NumbersAhead(std::uint16_t a, std::uint16_t b) {
  return ((static_cast<std::int64_t>(b) - a) % kMaxBlocks + kMaxBlocks) % kMaxBlocks;
}

// Sending in a window, to a receiver that offered one: up to `window`
// blocks go unacknowledged, the receiver acknowledges cumulatively (the
// number of the last block it stored in order) and drops blocks that do
// not come next. Loss is recovered by going back: when the oldest block
// unacknowledged has had no acknowledgement within the time-out, it and
// every block after it go again, up to the attempt count. An
// acknowledgement outside the window (a copy, a late one) is ignored and
// never makes anything go again. Block numbers wrap from 65535 to 1.
std::int16_t SendInWindow(Exchange& x, BlockSource& source, int window) {
  TbChannel& c = x.ch;
  const std::int64_t total = c.total_size;
  const std::int64_t blocks_at_most = (total + c.packet_limit - 1) / c.packet_limit + 1;
  const int room = static_cast<int>(std::min<std::int64_t>(window, blocks_at_most));
  std::vector<Block> ring(static_cast<std::size_t>(room));
  std::int64_t base = 1;       // the oldest block not acknowledged
  std::int64_t next = 1;       // the next to send
  std::int64_t built = 0;      // the last block read and built
  std::int64_t built_end = 0;  // the file offset after it
  std::int64_t done = 0;       // bytes acknowledged
  std::int64_t failed_at = 0;  // a block that could not be read
  std::int16_t failure = 0;
  unsigned expiries = 0;  // time-outs of the oldest block without progress
  bool any_sent = false;  // a send of the oldest block went out
  std::int64_t timer = MonotonicMs();
  const char* form_line = c.encoding == Encoding::kText ? lines::kSendUtf8 : lines::kSendAnsi;
  Incoming in;
  c.Trace(Which::kSend, lines::kWindowOn);
  for (;;) {
    if (x.halt->Take()) {
      SendReplyTo(x, x.peer_addr, x.peer_port, c.serial, WireNumber(base), kReplyTerminate, true);
      return kHalted;
    }
    if (done == total) return kSucceeded;
    if (failed_at != 0 && base == failed_at) return failure;
    // Fill the window.
    while (next < base + room && (failed_at == 0 || next < failed_at)) {
      Block& b = ring[static_cast<std::size_t>(next % room)];
      if (next > built) {
        if (built_end >= total) break;
        source.Prepare(&b, built_end, WireNumber(next));
        if (b.failure != 0) {
          failed_at = next;
          failure = b.failure;
          break;
        }
        built = next;
        built_end += b.length;
        if (WireNumber(next) == 1 && next > 1) c.Trace(Which::kSend, lines::kWindowWrap);
      }
      c.Trace(Which::kSend, form_line);
      const bool sent = Sent(SendDatagram(x, x.peer_addr, x.peer_port, b.datagram.get(), b.size));
      if (!sent) {
        c.last_result = kSendFailed;
        c.Trace(Which::kSend, lines::kSendFailed);
      }
      if (next == base) {
        timer = MonotonicMs();
        any_sent = any_sent || sent;
      }
      ++next;
    }
    if (failed_at != 0 && base == failed_at) continue;
    if (TimeElapsed(timer, c.ack_timeout_ms)) {
      c.last_result = kTimedOut;
      c.Trace(Which::kSend, lines::kAckTimeout);
      if (++expiries >= c.attempts) return any_sent ? kTimedOut : kSendFailed;
      c.Trace(Which::kSend, lines::kWindowGoBack);
      next = base;
      continue;
    }
    if (ReceiveView(x, &in) <= 0) {
      c.Trace(Which::kSend, lines::kAckNothingRead);
      PauseAfterEmptyRead(x);
      continue;
    }
    c.Trace(Which::kSend, lines::kAckReceived);
    const PacketHeader& h = in.v.header;
    if (h.kind != kKindAck) {
      c.Trace(Which::kSend, lines::kAckNotAck);
      continue;
    }
    if (in.from != x.peer_addr || in.from_port != x.peer_port) {
      c.Trace(Which::kSend, lines::kAckWrongSender);
      continue;
    }
    const std::int64_t ahead = NumbersAhead(WireNumber(base), h.number);
    if (h.serial != c.serial || base + ahead >= next) {
      c.Trace(Which::kSend, lines::kWindowStaleAck);
      continue;
    }
    const std::int32_t value = LeadingDecimal(in.v.data);
    c.last_result = static_cast<std::int16_t>(value);
    if (value == 0) {
      c.Trace(Which::kSend, lines::kAckZero);
      c.Trace(Which::kSend, lines::kAckPeerChecksumFailed);
      c.last_result = kPeerChecksumFailed;
      return kPeerChecksumFailed;
    }
    if (value == kHalted || value == kReceiveBufferTooSmall)
      return static_cast<std::int16_t>(value);
    // Everything up to the number is acknowledged.
    const std::int64_t upto = base + ahead;
    for (; base <= upto; ++base) done += ring[static_cast<std::size_t>(base % room)].length;
    c.counter = h.number;
    c.bytes_done = static_cast<std::int32_t>(done);
    expiries = 0;
    any_sent = base < next;  // the new oldest went out already, or is yet to go
    timer = MonotonicMs();
  }
}

void RunSender(Exchange& x, const std::string& path, bool count_blocks, bool wraps) {
  TbChannel& c = x.ch;
  c.counter = 0;
  c.start_ms = MonotonicMs();
  if (count_blocks) {
    // Here rather than in the host's thread: it may read the whole file.
    const long long blocks =
        CountTextBlocks(path.c_str(), c.total_size, c.packet_limit, kMaxBlocks, *x.halt);
    if (blocks == -2) {
      c.state = kHalted;
      return;
    }
    wraps = blocks > kMaxBlocks;
  }
  if (SendWithAck(x, Outgoing::kDescription) <= 0) {
    c.Trace(Which::kSend, lines::kDescriptionFailed);
    c.state = c.last_result.load();
    return;
  }
  file::Handle f = file::Open(path.c_str(), file::Access::kRead);
  if (f == file::kNoFile) {
    c.state = kFileOpenFailed;
    return;
  }
  BlockSource source(x, f);
  // A receiver that offered a window takes one, and numbers that wrap;
  // any other takes blocks one at a time, and at most 65535 of them.
  std::int64_t window =
      std::min<std::int64_t>(std::min<std::int64_t>(c.window.load(), x.peer_window), kMaxWindow);
  if (x.peer_buffer > 0 && window > 1) {
    // No more in flight than the receiver's socket holds: the system
    // counts a datagram as its size rounded up to a power of two and more.
    std::int64_t cost = 1024;
    while (cost < c.packet_limit + kHeaderBytes + 512) cost *= 2;
    window = std::clamp<std::int64_t>(x.peer_buffer / (cost + 512), 1, window);
  }
  if (wraps && !(x.peer_wraps && window >= 1)) {
    file::Close(f);
    c.state = kFileTooLarge;
    return;
  }
  if (window > 1 || wraps) {
    const std::int16_t outcome = SendInWindow(x, source, static_cast<int>(window));
    file::Close(f);
    c.state = outcome;
    return;
  }
  Block current, next;
  bool next_ready = false;
  const std::int32_t total = c.total_size;
  if (total > 0) source.Prepare(&current, 0, 1);
  std::int16_t state = kTransferring;
  for (;;) {
    if (x.halt->Take()) {
      state = kHalted;
      SendReplyTo(x, x.peer_addr, x.peer_port, c.serial, static_cast<std::uint16_t>(c.counter + 1),
                  kReplyTerminate, true);
      break;
    }
    const std::int32_t done = c.bytes_done;
    if (done == total) {
      state = kSucceeded;
      break;
    }
    if (current.failure != 0) {
      state = current.failure;
      break;
    }
    c.counter = static_cast<std::uint16_t>(c.counter + 1);
    c.data_length = current.length;
    const std::int64_t after = static_cast<std::int64_t>(done) + current.length;
    const std::uint16_t following = static_cast<std::uint16_t>(c.counter + 1);
    next_ready = false;
    // The next block is read and built while this one is on its way.
    auto prepare_next = [&] {
      if (after < total) {
        source.Prepare(&next, after, following);
        next_ready = true;
      }
    };
    if (SendWithAck(x, current.datagram.get(), current.size, prepare_next) <= 0) {
      state = c.last_result;
      break;
    }
    c.bytes_done = static_cast<std::int32_t>(after);
    if (after < total && !next_ready) source.Prepare(&next, after, following);
    std::swap(current, next);
  }
  file::Close(f);
  c.state = state;
}

// A description opens the reception, or starts it afresh: its checksum is
// tested as a block's is, and its size must be one a reception can reach.
FileCheck AcceptDescription(Exchange& x, Reception& r, const Incoming& in) {
  int check = CheckWithReply(x, in);
  if (check != 1) {
    r.state = check == -1 ? kLengthWrong : kChecksumFailed;
    return FileCheck::kRefused;
  }
  if (DescribedSize(in.v.data, in.v.length) < 1) {
    SendReplyTo(x, in.from, in.from_port, in.v.header.serial, in.v.header.number, kReplyTerminate,
                true);
    r.state = kLengthWrong;
    return FileCheck::kRefused;
  }
  return FileCheck::kUse;
}

// Appends a block's data to the file being received; false (and the state
// kFileWriteFailed) when there is no file or not every byte was written.
bool WriteBlock(Reception& r, const DecodedView& v) {
  if (r.file != file::kNoFile && file::Write(r.file, v.data, v.length) == v.length) return true;
  r.state = kFileWriteFailed;
  return false;
}

// The data of the receiver's positive acknowledgement of a packet: the
// description's carries the offer of a window and of numbers that wrap,
// read by any sender as 1 (capability.h).
const char* AckText(const Reception& r, std::uint16_t number) {
  return number == 0 && r.offer[0] != '\0' ? r.offer : kReplyConfirmed;
}

// A reception takes a larger receive buffer than the channel's own, so
// that a window of blocks finds room, and offers what it got.
constexpr int kReceptionBufferBytes = 4 << 20;

void PrepareOffer(TbChannel& c, Reception& r) {
  net::SetRecvBuffer(c.socket, kReceptionBufferBytes);
  const int buffer = net::RecvBufferBytes(c.socket);
  cap::Offer o;
  o.Add(cap::kFileWindow, static_cast<std::uint32_t>(kMaxWindow));
  o.Add(cap::kFileWrap);
  if (buffer > 0) o.Add(cap::kFileBuffer, static_cast<std::uint32_t>(std::min(buffer, 999999999)));
  if (cap::FormatAck(o, r.offer, sizeof r.offer) <= 0) r.offer[0] = '\0';
}

// The number that follows a block's: 65535 is followed by 1 (a sender
// that saw our offer; others never send more than 65535 blocks).
std::uint16_t NextNumber(std::uint16_t number) {
  return number == kMaxBlocks ? 1 : static_cast<std::uint16_t>(number + 1);
}

// Sends the positive acknowledgement of a packet, up to attempt-count
// times until a send succeeds, and counts that as the peer's activity;
// false when every send failed.
bool Acknowledge(Exchange& x, const Reception& r, std::uint16_t number) {
  TbChannel& c = x.ch;
  c.Trace(Which::kReceive, lines::kReplyStart);
  bool replied = c.attempts == 0;
  for (unsigned i = 0; i < c.attempts && !replied; ++i) {
    replied = Sent(SendReplyTo(x, x.peer_addr, x.peer_port, c.serial, number, AckText(r, number)));
  }
  if (replied && number == 0) c.Trace(Which::kReceive, lines::kWindowOffer);
  if (replied && c.attempts > 0) c.Trace(Which::kReceive, lines::kReplyDone);
  if (replied) c.activity_ms = MonotonicMs();
  return replied;
}

// While the sender's next packet does not come, the acknowledgement of the
// last one is sent again every half time-out, up to the attempt count: if
// it was lost, the sender hears it within the attempt it is waiting in,
// rather than spend a send of its own on it. To any sender this is the
// acknowledgement it waits for, or a stale one it ignores.
class AckRepeater {
 public:
  explicit AckRepeater(const TbChannel& c) : interval_(c.ack_timeout_ms / 2), most_(c.attempts) {}

  // `since`: when the acknowledgement went first.
  void Poll(Exchange& x, std::int64_t since, std::uint16_t serial, std::uint16_t number,
            const char* text) {
    if (since != since_) {
      since_ = since;
      sent_ = 0;
    }
    if (interval_ <= 0 || sent_ >= most_) return;
    if (MonotonicMs() - since < static_cast<std::int64_t>(sent_ + 1) * interval_) return;
    ++sent_;
    SendReplyTo(x, x.peer_addr, x.peer_port, serial, number, text);
  }

 private:
  int interval_;
  unsigned most_;
  unsigned sent_ = 0;
  std::int64_t since_ = -1;
};

// After the last block: the file is whole and reported so, but the
// acknowledgement of the last block may have been lost, and the sender
// sends it again for as long as its attempts last. Its copies are answered
// for that long, unless the channel is taken for something else first
// (which halts this quietly).
void AnswerLastBlockCopies(Exchange& x) {
  TbChannel& c = x.ch;
  const std::uint16_t serial = c.serial;
  const std::uint16_t last = c.counter;
  const std::int64_t patience = PatienceMs(c);
  const std::int64_t since = MonotonicMs();
  if (last == 0) return;
  Incoming in;
  AckRepeater repeat(c);
  while (!Elapsed(since, patience) && !x.halt->Take()) {
    repeat.Poll(x, since, serial, last, kReplyConfirmed);
    if (ReceiveView(x, &in) != kReceived) {
      PauseAfterEmptyRead(x);
      continue;
    }
    const PacketHeader& h = in.v.header;
    if (h.kind == kKindFile && in.from == x.peer_addr && in.from_port == x.peer_port &&
        h.serial == serial && h.number == last) {
      SendReplyTo(x, x.peer_addr, x.peer_port, serial, last, kReplyConfirmed);
    }
  }
}

// The terminate reply of the sender of the file under way: an
// acknowledgement-kind packet with its serial and the data "75".
bool SenderEnded(const Exchange& x, const Incoming& in) {
  const PacketHeader& h = in.v.header;
  return x.peer_known && h.kind == kKindAck && in.from == x.peer_addr &&
         in.from_port == x.peer_port && h.serial == x.ch.serial &&
         LeadingDecimal(in.v.data) == kHalted;
}

// Blocks stored at most before their acknowledgement goes, however many
// more are queued: the sender's window keeps moving while we catch up.
constexpr unsigned kAckEvery = 16;

// Whether another datagram waits in the channel's queue already.
bool MoreQueued(const TbChannel& c) { return net::DatagramQueued(c.socket); }

void RunReceiver(Exchange& x, Reception& r) {
  TbChannel& c = x.ch;
  PrepareOffer(c, r);
  Incoming in;
  AckRepeater repeat(c);
  // Blocks stored and not yet acknowledged, and whether the last datagram
  // read was one of them (its successor is then known to be queued).
  unsigned deferred = 0;
  bool just_deferred = false;
  for (;;) {
    if (x.halt->Take()) {
      r.state = kHalted;
      if (x.peer_known) {
        SendReplyTo(x, x.peer_addr, x.peer_port, c.serial, NextNumber(c.counter), kReplyTerminate,
                    true);
      }
      break;
    }
    if (!IsBusy(r.state)) break;
    c.Trace(Which::kReceive, lines::kStateNormal);
    if (c.bytes_done == c.total_size && c.total_size != 0) {
      c.Trace(Which::kReceive, lines::kReceptionDone);
      r.state = kSucceeded;
      break;
    }
    if (r.state == kTransferring) {
      c.Trace(Which::kReceive, lines::kCheckingTimeout);
      if (Elapsed(c.activity_ms, PatienceMs(c))) {
        c.Trace(Which::kReceive, lines::kTimedOut);
        r.state = kTimedOut;
        break;
      }
      repeat.Poll(x, c.activity_ms, c.serial, c.counter, AckText(r, c.counter));
    }
    // What was queued was not the next block: the acknowledgement held
    // back goes before we wait.
    if (deferred > 0 && !just_deferred && !MoreQueued(c)) {
      deferred = 0;
      if (!Acknowledge(x, r, c.counter)) {
        r.state = kSendFailed;
        continue;
      }
    }
    just_deferred = false;
    if (ReceiveView(x, &in) != kReceived) {
      c.Trace(Which::kReceive, lines::kNoData);
      PauseAfterEmptyRead(x);
      continue;
    }
    c.Trace(Which::kReceive, lines::kDataReceived);
    if (SenderEnded(x, in)) {
      // The sender was halted and said so: the file will not come, and
      // waiting out the time-out would report a silence that was none.
      r.state = kHalted;
      break;
    }
    const FileCheck check = CheckFilePacket(x, r, kKindFile, in);
    if (check == FileCheck::kRefused) break;
    if (check == FileCheck::kAnswerAgain) {
      // Our acknowledgement of it was lost (or the link copied it): the
      // sender waits for it again. A block is answered with the last one
      // stored, which acknowledges it and every one before.
      const std::uint16_t n = in.v.header.number == 0 ? 0 : c.counter.load();
      if (n != 0) deferred = 0;
      if (!Acknowledge(x, r, n)) r.state = kSendFailed;
      continue;
    }
    if (check != FileCheck::kUse) continue;
    // A block that is not the last is counted and acknowledged before it
    // is written: the write then runs while the sender sends the next one.
    // A write that fails still ends the reception (the sender's next block
    // finds no reply), and the last block is written before its reply, so
    // that a sender that reports 78 leaves a complete file. The trace does
    // not change the path: its line of a failed write follows the reply.
    const DecodedView& v = in.v;
    const bool early =
        v.header.number != 0 && static_cast<std::int64_t>(c.bytes_done) + v.length < c.total_size;
    bool replied;
    if (early) {
      c.bytes_done = c.bytes_done + v.length;
      c.counter = v.header.number;
      // While the sender's next datagram is queued already (a window in
      // flight), the acknowledgement waits for the last block queued: one
      // then covers them all and wakes the sender once. A sender that waits
      // for this one has sent nothing since, and gets it at once.
      if (deferred + 1 < kAckEvery && MoreQueued(c)) {
        ++deferred;
        just_deferred = true;
        replied = true;
      } else {
        deferred = 0;
        replied = Acknowledge(x, r, c.counter);
      }
      if (!WriteBlock(r, v)) {
        c.Trace(Which::kReceive, lines::kStoreFailed);
        continue;
      }
    } else {
      if (StoreFilePacket(x, r, in) != 1) {
        c.Trace(Which::kReceive, lines::kStoreFailed);
        continue;
      }
      if (c.counter == 0 && r.file == file::kNoFile) {
        r.file = file::Open(r.path, file::Access::kCreateEmpty);
        if (r.file == file::kNoFile) {
          r.state = kFileOpenFailed;
          break;
        }
        r.created = true;
      }
      deferred = 0;
      replied = Acknowledge(x, r, c.counter);
    }
    if (!replied) r.state = kSendFailed;
  }
  if (r.file != file::kNoFile) {
    file::Close(r.file);
    r.file = file::kNoFile;
  }
  if (r.state == kHalted || r.state == kReceiveBufferTooSmall) {
    c.counter = static_cast<std::uint16_t>(c.counter + 1);
    if (x.peer_known)
      SendReplyTo(x, x.peer_addr, x.peer_port, c.serial, c.counter, kReplyConfirmed);
  }
  if (r.state != kSucceeded && r.created) file::Remove(r.path);
  if (r.state == kSucceeded) c.answering_copies = true;
  c.state = r.state;
  if (r.state == kSucceeded) AnswerLastBlockCopies(x);
  c.answering_copies = false;
}

const char* PathOrEmpty(const char* path) { return path ? path : ""; }

}  // namespace

std::int32_t DescribedSize(const char* data, int length) {
  if (length <= 0) return -1;
  std::int64_t value = 0;
  for (int i = 0; i < length; ++i) {
    char d = data[i];
    if (d < '0' || d > '9') return -1;
    value = value * 10 + (d - '0');
    if (value > INT32_MAX) return -1;
  }
  return value >= 1 ? static_cast<std::int32_t>(value) : -1;
}

std::int32_t DescribedSize(const TbPacket& p) { return DescribedSize(p.data, p.length); }

FileCheck CheckFilePacket(Exchange& x, Reception& r, std::uint16_t kind, const Incoming& in) {
  TbChannel& c = x.ch;
  const PacketHeader& h = in.v.header;
  if (h.kind != kind) return FileCheck::kOtherKind;
  if (!x.peer_known) {
    if (h.number != 0) {
      SendReplyTo(x, in.from, in.from_port, h.serial, h.number, kReplyTerminate, true);
      return FileCheck::kBeforeDescription;
    }
    return AcceptDescription(x, r, in);
  }
  if (in.from != x.peer_addr || in.from_port != x.peer_port) return FileCheck::kOtherSender;
  if (h.number == 0 && h.serial == c.serial && c.counter != 0) {
    // Packet 0 of the transfer under way after blocks were stored.
    if (c.counter == kMaxBlocks) {
      // After the last number there is: a sender whose block numbers
      // wrapped. Taking it for a description would start the file again
      // and end with a truncated file reported as complete.
      SendReplyTo(x, in.from, in.from_port, h.serial, h.number, kReplyTerminate, true);
      r.state = kLengthWrong;
      return FileCheck::kRefused;
    }
    // A late copy of the description, or its sender starting the same file
    // again: answered either way. Block 1 next tells a new start; the next
    // block of the file tells a copy, and the reception goes on.
    FileCheck rc = AcceptDescription(x, r, in);
    if (rc != FileCheck::kUse) return rc;
    if (DescribedSize(in.v.data, in.v.length) == c.total_size) {
      r.restart_offered = true;
      return FileCheck::kAnswerAgain;
    }
    // Another size: another file, started afresh below.
  }
  if (h.number == 0) {
    FileCheck rc = AcceptDescription(x, r, in);
    if (rc != FileCheck::kUse) return rc;
    c.serial = 0;
    c.counter = 0;
    x.ForgetPeer();
    std::memset(c.data, 0, sizeof c.data);
    c.data_length = 0;
    c.total_size = 0;
    c.bytes_done = 0;
    r.restart_offered = false;
    r.state = kTransferring;
    c.state = kTransferring;
    return FileCheck::kUse;
  }
  if (h.serial != c.serial) return FileCheck::kOtherSerial;
  if (r.restart_offered && h.number == 1) {
    // The sender started again: so does the file.
    r.restart_offered = false;
    if (r.file != file::kNoFile) file::Close(r.file);
    r.file = file::Open(r.path, file::Access::kCreateEmpty);
    if (r.file == file::kNoFile) {
      r.state = kFileOpenFailed;
      return FileCheck::kRefused;
    }
    c.counter = 0;
    c.bytes_done = 0;
    c.start_ms = MonotonicMs();
  }
  if (h.number == c.counter && c.counter != 0) {
    // A copy of the block just stored: its acknowledgement went missing.
    return FileCheck::kAnswerAgain;
  }
  if (c.counter != 0 && h.number != 0) {
    // A block stored a little earlier: a sender with a window went back
    // over blocks whose acknowledgements were lost, or the link held a
    // copy back.
    const std::int64_t behind =
        ((static_cast<std::int64_t>(c.counter) - h.number) % kMaxBlocks + kMaxBlocks) % kMaxBlocks;
    if (behind >= 1 && behind <= kMaxWindow) {
      c.Trace(Which::kReceive, lines::kWindowBehind);
      return FileCheck::kAnswerAgain;
    }
  }
  if (h.number != NextNumber(c.counter)) {
    c.Trace(Which::kSend, lines::kWrongNumber);
    return FileCheck::kNotNext;
  }
  r.restart_offered = false;
  int check = CheckWithReply(x, in);
  if (check != 1) {
    r.state = check == -1 ? kLengthWrong : kChecksumFailed;
    return FileCheck::kRefused;
  }
  // Never more than the description announced.
  if (static_cast<std::int64_t>(c.bytes_done) + in.v.length > c.total_size) {
    SendReplyTo(x, in.from, in.from_port, h.serial, h.number, kReplyTerminate, true);
    r.state = kLengthWrong;
    return FileCheck::kRefused;
  }
  return FileCheck::kUse;
}

int StoreFilePacket(Exchange& x, Reception& r, const Incoming& in) {
  TbChannel& c = x.ch;
  const DecodedView& v = in.v;
  if (v.header.number != 0) {
    if (!WriteBlock(r, v)) return kFileWriteFailed;
    c.bytes_done = c.bytes_done + v.length;
    c.counter = v.header.number;
    return 1;
  }
  c.start_ms = MonotonicMs();
  c.last_result = kSucceeded;
  x.SetPeer(in.from, in.from_port);
  c.counter = 0;
  c.serial = v.header.serial;
  c.bytes_done = 0;
  c.total_size = DescribedSize(v.data, v.length);
  r.state = kTransferring;
  c.state = kTransferring;
  // A description after blocks were written starts the file from its
  // beginning: it is made again, empty, before the reply.
  if (r.file != file::kNoFile) {
    file::Close(r.file);
    r.file = file::kNoFile;
  }
  return 1;
}

int StartSend(int socket, const char* peer_host, int peer_port, const char* path) {
  ChannelPtr ch = FindChannel(socket);
  if (!ch) return kBadHandle;
  DrainStop(*ch);
  char peer[16];
  if (ResolveHostAddress(peer_host, peer) != kResolveOk) return kPeerUnreachable;
  auto worker = std::make_unique<Worker>();
  auto x = std::make_unique<Exchange>(ch, worker->halt);
  if (int busy = ClaimChannel(*ch, kTransferring)) return busy;
  ResetChannel(*ch, kTransferring);
  // Every refusal from here leaves the channel idle.
  auto refuse = [&](int code) {
    ResetChannel(*ch);
    return code;
  };
  path = PathOrEmpty(path);
  std::size_t length = std::strlen(path);
  if (length >= kPathRoom) return refuse(kPathTooLong);
  std::memcpy(ch->file_path, path, length + 1);
  file::Handle f = file::Open(path, file::Access::kRead);
  if (f == file::kNoFile) return refuse(kFileOpenFailed);
  bool sought = file::Seek(f, 0, true);
  std::int64_t size = sought ? file::Tell(f) : -1;
  bool closed = file::Close(f);
  if (!sought) return refuse(kFileSeekFailed);
  if (!closed) return refuse(kFileCloseFailed);
  if (size <= 0) return refuse(kFileEmpty);
  // Block numbers would wrap to 0, which a receiver takes for a new
  // description. (This also keeps the size within the description's
  // signed 32 bits: 65535 blocks of 8000 bytes are far below.)
  // The size must fit the description's signed 32 bits. A file of more
  // blocks than there are block numbers goes only to a receiver that
  // offers numbers that wrap: the worker sees the offer in the
  // acknowledgement of the description, and ends with kFileTooLarge
  // before any block when there is none.
  const long long limit = ch->packet_limit;
  if (size > INT32_MAX) return refuse(kFileTooLarge);
  const long long blocks = (size + limit - 1) / limit;
  const bool wraps = blocks > kMaxBlocks;
  // Text-form blocks may be a byte short (see TextBlockLength): a file that
  // might need more blocks so is counted through, by the worker before it
  // sends anything.
  const bool count_blocks = !wraps && ch->encoding == Encoding::kText && limit > 1 &&
                            (size + limit - 2) / (limit - 1) > kMaxBlocks;
  ch->total_size = static_cast<std::int32_t>(size);
  x->SetPeer(peer, static_cast<std::uint16_t>(peer_port & 0xFFFF));
  ch->serial = NextSerial();
  ch->bytes_done = 0;
  try {
    MutexLock lock(&ch->control);
    worker->thread = Thread([x = std::move(x), file_path = std::string(path), count_blocks,
                             wraps]() mutable { RunSender(*x, file_path, count_blocks, wraps); });
    ch->worker = std::move(worker);
  } catch (...) {
    return refuse(kSendFailed);
  }
  return 1;
}

int StartReceive(int socket, const char* path) {
  ChannelPtr ch = FindChannel(socket);
  if (!ch) return kBadHandle;
  DrainStop(*ch);
  auto worker = std::make_unique<Worker>();
  auto x = std::make_unique<Exchange>(ch, worker->halt);
  auto reception = std::make_unique<Reception>();
  std::int16_t before = ch->state;
  if (int busy = ClaimChannel(*ch, kReady)) return busy;
  path = PathOrEmpty(path);
  std::size_t length = std::strlen(path);
  if (length >= kPathRoom) {
    ch->state = before;
    return kPathTooLong;
  }
  ResetChannel(*ch, kReady);
  std::memcpy(ch->file_path, path, length + 1);
  std::memcpy(reception->path, path, length + 1);
  try {
    MutexLock lock(&ch->control);
    worker->thread =
        Thread([x = std::move(x), r = std::move(reception)]() mutable { RunReceiver(*x, *r); });
    ch->worker = std::move(worker);
  } catch (...) {
    ResetChannel(*ch);
    return kReceiveFailed;
  }
  return 1;
}

int QueryStatus(int socket, char* peer_addr, short* peer_port, int* percent, int* state,
                int* elapsed_ms) {
  ChannelPtr ch = FindChannel(socket);
  if (!ch) return kBadHandle;
  Peer peer = ch->GetPeer();
  std::size_t n = strnlen(peer.address, 15);
  std::memcpy(peer_addr, peer.address, n);
  peer_addr[n] = '\0';
  *peer_port = static_cast<short>(peer.port);
  const std::int16_t now_state = ch->state;
  *state = now_state;
  const std::int64_t total = ch->total_size;
  const std::int64_t done = ch->bytes_done;
  int p = 0;
  if (total != 0) {
    p = static_cast<int>(done * 100 / total);
    if (p == 100 && done != total) p = 99;
  }
  *percent = p;
  *elapsed_ms = now_state == kIdle ? 0 : static_cast<int>(MonotonicMs() - ch->start_ms);
  if (now_state != kIdle && !IsBusy(now_state)) {
    // A final state is reported once.
    ch->Trace(Which::kSend, lines::kReinitialised);
    ResetChannel(*ch);
  }
  return 1;
}

int SetWindow(int socket, int window) {
  ChannelPtr ch = FindChannel(socket);
  if (!ch) return kBadHandle;
  const int w = std::clamp(window, 1, kMaxWindow);
  ch->window = w;
  return w;
}

int Halt(int socket) {
  ChannelPtr ch = FindChannel(socket);
  if (!ch) return kBadHandle;
  HaltWorker(*ch);
  return 1;
}

}  // namespace qm::tb

extern "C" {

QM_API int QM_CALL TB_StartSend(int socket, const char* peer_host, int peer_port,
                                const char* file_path) {
  return qm::Guarded<int>(qm::tb::kSendFailed, [&] {
    return qm::tb::StartSend(socket, peer_host, peer_port, file_path);
  });
}

QM_API int QM_CALL TB_StartRev(int socket, const char* file_path) {
  return qm::Guarded<int>(qm::tb::kReceiveFailed,
                          [&] { return qm::tb::StartReceive(socket, file_path); });
}

QM_API int QM_CALL TB_QueryStatus(int socket, char* peer_addr, short* peer_port, int* percent,
                                  int* state, int* elapsed_ms) {
  return qm::Guarded<int>(qm::tb::kBadHandle, [&] {
    return qm::tb::QueryStatus(socket, peer_addr, peer_port, percent, state, elapsed_ms);
  });
}

QM_API int QM_CALL TB_SetWindow(int socket, int window) {
  return qm::Guarded<int>(qm::tb::kBadHandle, [&] { return qm::tb::SetWindow(socket, window); });
}

QM_API int QM_CALL TB_Halt(int socket) {
  return qm::Guarded<int>(qm::tb::kBadHandle, [&] { return qm::tb::Halt(socket); });
}

}  // extern "C"
