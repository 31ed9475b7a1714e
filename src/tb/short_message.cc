// Short messages: one packet, confirmed by an acknowledgement.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "frame/export.h"
#include "frame/resolve.h"
#include "platform/clock.h"
#include "tb/capability.h"
#include "tb/exchange.h"
#include "tb/udp.h"

namespace qm::tb {
namespace {

// Restarts the drain thread when an exchange export returns, whatever it
// returns.
class DrainAgain {
 public:
  explicit DrainAgain(ChannelPtr ch) : ch_(std::move(ch)) {}
  ~DrainAgain() { DrainStart(ch_); }
  DrainAgain(const DrainAgain&) = delete;
  DrainAgain& operator=(const DrainAgain&) = delete;

 private:
  ChannelPtr ch_;
};

// The datagram of a packet that SendWithAck builds from the channel's
// fields, into out; its size, 0 when there is nothing to build (a
// description of no size: a send that fails), -1 for no wire form.
int Build(TbChannel& ch, Outgoing what, char* out) {
  PacketHeader h;
  h.serial = ch.serial;
  const char* data = ch.data;
  int length = ch.data_length;
  char text[16];
  switch (what) {
    case Outgoing::kMessage:
      h.kind = kKindMessage;
      h.number = 0;
      break;
    case Outgoing::kDescription: {
      std::int32_t total = ch.total_size;
      if (total < 1) return 0;
      length = std::snprintf(text, sizeof text, "%d", static_cast<int>(total));
      data = text;
      h.kind = kKindFile;
      h.number = 0;
      break;
    }
    case Outgoing::kBlock:
      h.kind = kKindFile;
      h.number = ch.counter;
      break;
  }
  char digits[kChecksumDigits];
  ChecksumDigits(data, static_cast<std::size_t>(length), ch.checksum_width, digits);
  h.checksum = digits;
  switch (ch.encoding) {
    case Encoding::kBinary:
      EncodeBinaryHeader(h, static_cast<std::uint16_t>(length), out);
      std::memcpy(out + kHeaderBytes, data, static_cast<std::size_t>(length));
      return kHeaderBytes + length;
    case Encoding::kText: {
      // The conversion reads the data up to a zero byte.
      char terminated[kMaxData + 1];
      std::memcpy(terminated, data, static_cast<std::size_t>(length));
      terminated[length] = '\0';
      return EncodeTextFrom(h, terminated, out);
    }
    default:
      return -1;
  }
}

// The data of our positive acknowledgement: "1" and the offer of a reader
// that keeps announced senders' messages; read by any sender as 1.
const char* ConfirmText() {
  static const std::string text = [] {
    cap::Offer offer;
    offer.Add(cap::kMessages);
    char out[cap::kMaxAckData + 1];
    return cap::FormatAck(offer, out, sizeof out) > 0 ? std::string(out)
                                                      : std::string(kReplyConfirmed);
  }();
  return text.c_str();
}

int SendConfirm(Exchange& x, const char* to, std::uint16_t port, std::uint16_t serial) {
  net::Ipv4 addr;
  if (!ParseDotted(to, &addr)) return SendReply(x, to, port, serial, 0, ConfirmText());
  return SendReplyTo(x, addr, port, serial, 0, ConfirmText());
}

// A peer host given as dotted text in its plain form needs no lookup: it
// is what the lookup would give. Other forms (names, leading zeros, short
// forms such as 127.1) go through the lookup.
bool PlainDotted(const char* host, char* out) {
  net::Ipv4 addr;
  if (!ParseDotted(host, &addr)) return false;
  char text[16];
  FormatDotted(addr, text);
  if (std::strcmp(text, host) != 0) return false;
  std::memcpy(out, text, std::strlen(text) + 1);
  return true;
}

// Kept-message records are reused: each holds a whole packet.
std::unique_ptr<KeptMessage> NewKept(TbChannel& ch) {
  if (!ch.spare_kept.empty()) {
    std::unique_ptr<KeptMessage> m = std::move(ch.spare_kept.back());
    ch.spare_kept.pop_back();
    return m;
  }
  return std::unique_ptr<KeptMessage>(new KeptMessage);
}

void Recycle(TbChannel& ch, std::unique_ptr<KeptMessage> m) {
  if (m && ch.spare_kept.size() < 4) ch.spare_kept.push_back(std::move(m));
}

// A kept message is handed over only while its sender, which said how
// long it still listens, will take the acknowledgement: the margin covers
// the way back and the clocks' grain.
std::int64_t HandOverDeadline(std::int64_t arrived_ms, int listen_ms) {
  return arrived_ms + listen_ms - (listen_ms / 5 + 5);
}

bool SameMessage(const KeptMessage& a, const KeptMessage& b) {
  return a.packet.serial == b.packet.serial && a.from_port == b.from_port &&
         std::strcmp(a.from, b.from) == 0 && a.packet.length == b.packet.length &&
         std::memcmp(a.packet.data, b.packet.data, a.packet.length) == 0;
}

// A checked message of an announced sender: acknowledged again when it
// was delivered already, else kept (once) for a read.
void OfferAnnounced(Exchange& x, std::unique_ptr<KeptMessage> m, int listen_ms) {
  TbChannel& ch = x.ch;
  const std::int64_t now = MonotonicMs();
  if (ch.delivered.IsCopy(m->from, m->from_port, m->packet, now)) {
    if (ch.attempts > 0) SendConfirm(x, m->from, m->from_port, m->packet.serial);
    Recycle(ch, std::move(m));
    return;
  }
  m->arrived_ms = now;
  m->deadline_ms = HandOverDeadline(now, listen_ms);
  for (auto& k : ch.kept) {
    if (SameMessage(*k, *m)) {
      if (m->deadline_ms > k->deadline_ms) k->deadline_ms = m->deadline_ms;
      Recycle(ch, std::move(m));
      return;
    }
  }
  if (ch.kept.size() >= TbChannel::kKeptRoom) ch.kept.pop_front();  // its sender sends again
  ch.kept.push_back(std::move(m));
}

// A copy, from a sender of the original kind, of a message delivered a
// moment ago (a lost acknowledgement, or a copy the network made): its
// sender cannot have sent that serial and text anew so soon, so it is
// acknowledged again and not delivered again. True when it was one.
bool OriginalCopy(Exchange& x, const Incoming& in) {
  TbChannel& ch = x.ch;
  const DecodedView& v = in.v;
  if (v.header.kind != kKindMessage || v.length == 0) return false;
  if (std::memcmp(v.header.checksum, kNoChecksum, kChecksumDigits) == 0) return false;
  char from[16];
  FormatDotted(in.from, from);
  TbPacket& probe = ch.probe;
  probe.serial = v.header.serial;
  probe.length = v.length;
  std::memcpy(probe.checksum, v.header.checksum, kChecksumDigits);
  // The log knows a message by its checksum; the data must bear it out.
  if (!ch.delivered_original.IsCopy(from, in.from_port, probe, MonotonicMs())) return false;
  if (CheckChecksum(v, ch.checksum_width) != 1) return false;
  if (ch.attempts > 0) SendConfirm(x, from, in.from_port, v.header.serial);
  return true;
}

// A message packet of an announced sender that passes its checksum test,
// taken into a kept message; null for anything else.
std::unique_ptr<KeptMessage> AnnouncedMessage(TbChannel& ch, const DecodedView& v,
                                              const net::Ipv4& from, std::uint16_t from_port,
                                              int* listen_ms) {
  if (v.header.kind != kKindMessage || v.length == 0) return nullptr;
  if (!cap::ParseMessageNumber(v.header.number, listen_ms)) return nullptr;
  if (CheckChecksum(v, ch.checksum_width) != 1) return nullptr;
  std::unique_ptr<KeptMessage> m = NewKept(ch);
  CopyToPacket(v, &m->packet);
  m->length_flag = v.length_flag;
  FormatDotted(from, m->from);
  m->from_port = from_port;
  return m;
}

// Writes the number field of a datagram built already.
void PatchNumber(const TbChannel& ch, char* datagram, std::uint16_t number) {
  if (ch.encoding == Encoding::kBinary) {
    datagram[4] = static_cast<char>(number & 0xFF);
    datagram[5] = static_cast<char>(number >> 8);
  } else if (ch.encoding == Encoding::kText) {
    FormatDecimalField(number, 5, datagram + 6);
  }
}

// Sleeps until the monotonic time `until`, or until the exchange is asked
// to halt (the request stays for the exchange to take).
void PauseUntil(Exchange& x, std::int64_t until) {
  for (;;) {
    std::int64_t left = until - MonotonicMs();
    if (left <= 0) return;
    if (x.halt && x.halt->Take()) {
      x.halt->Set();
      return;
    }
    SleepMs(static_cast<int>(left < 5 ? left : 5));
  }
}

}  // namespace

int SendAttempts(Exchange& x, char* datagram, int size, const std::function<void()>& meanwhile,
                 bool announce);

AckLook WaitAck(Exchange& x) {
  TbChannel& ch = x.ch;
  Incoming ack;
  if (ReceiveView(x, &ack) <= 0) {
    ch.Trace(Which::kSend, lines::kAckNothingRead);
    return AckLook::kNothing;
  }
  ch.Trace(Which::kSend, lines::kAckReceived);
  if (ack.v.header.kind != kKindAck) {
    // A peer of this library may send us its message meanwhile: kept for
    // our next read, as between exchanges.
    int listen_ms = 0;
    if (auto m = AnnouncedMessage(ch, ack.v, ack.from, ack.from_port, &listen_ms)) {
      OfferAnnounced(x, std::move(m), listen_ms);
    }
    ch.Trace(Which::kSend, lines::kAckNotAck);
    return AckLook::kNothing;
  }
  if (ack.from != x.peer_addr || ack.from_port != x.peer_port) {
    ch.Trace(Which::kSend, lines::kAckWrongSender);
    return AckLook::kNothing;
  }
  // A reader answers a message with number 0; its checksum-failure reply
  // carries the number of the copy it refused, which for our messages is
  // the announcement of one of the copies sent.
  const std::uint16_t number = ack.v.header.number;
  const bool ours =
      x.announced_high != 0 && number >= x.announced_low && number <= x.announced_high;
  if (ack.v.header.serial != ch.serial || (number != ch.counter && !ours)) {
    ch.Trace(Which::kSend, lines::kAckWrongSerial);
    return AckLook::kNothing;
  }
  // The checksum of an acknowledgement is not tested; its data are a number,
  // which a reader of this library follows with its offer.
  ch.last_result = static_cast<std::int16_t>(LeadingDecimal(ack.v.data));
  cap::Offer offer;
  const bool offered = cap::ParseAck(ack.v.data, ack.v.length, &offer);
  x.peer_keeps_messages = offered && offer.Has(cap::kMessages);
  std::uint32_t window = 0;
  x.peer_window = offered && offer.Value(cap::kFileWindow, &window) ? window : 0;
  x.peer_wraps = offered && offer.Has(cap::kFileWrap);
  std::uint32_t buffer = 0;
  x.peer_buffer = offered && offer.Value(cap::kFileBuffer, &buffer) ? buffer : 0;
  if (ch.last_result == 0) {
    ch.Trace(Which::kSend, lines::kAckZero);
    ch.last_result = kPeerChecksumFailed;
    return AckLook::kPeerChecksumFailed;
  }
  return AckLook::kConfirmed;
}

int SendWithAck(Exchange& x, const char* datagram, int size,
                const std::function<void()>& meanwhile) {
  return SendAttempts(x, const_cast<char*>(datagram), size, meanwhile, false);
}

// With `announce`, each copy of a message says in its number field how
// long this sender still waits for its acknowledgement.
int SendAttempts(Exchange& x, char* datagram, int size, const std::function<void()>& meanwhile,
                 bool announce) {
  TbChannel& ch = x.ch;
  int outcome = 0;
  bool meanwhile_done = !meanwhile;
  for (unsigned attempt = 0; attempt < ch.attempts; ++attempt) {
    // The line of the form, as every send of a packet writes it (a channel
    // without a wire form sends nothing and writes none).
    if (announce && size > 0) {
      std::int64_t listen =
          ch.ack_timeout_ms < 0
              ? cap::kMaxListenMs
              : static_cast<std::int64_t>(ch.attempts - attempt) * ch.ack_timeout_ms;
      const std::uint16_t number = cap::MessageNumber(listen);
      PatchNumber(ch, datagram, number);
      if (x.announced_high == 0) x.announced_high = number;
      x.announced_low = number;
    }
    if (size > 0)
      ch.Trace(Which::kSend, ch.encoding == Encoding::kText ? lines::kSendUtf8 : lines::kSendAnsi);
    int sent = size > 0   ? SendDatagram(x, x.peer_addr, x.peer_port, datagram, size)
               : size < 0 ? udp::kSendFailed
                          : 0;
    if (!Sent(sent)) {
      ch.last_result = kSendFailed;
      ch.Trace(Which::kSend, lines::kSendFailed);
      outcome = sent;
      continue;
    }
    const std::int64_t sent_at = MonotonicMs();
    if (!meanwhile_done) {
      meanwhile_done = true;
      meanwhile();  // while the packet is on its way and answered
    }
    for (;;) {
      if (x.halt && x.halt->Take()) {
        ch.last_result = kHalted;
        SendReplyTo(x, x.peer_addr, x.peer_port, ch.serial, ch.counter, kReplyTerminate, true);
        outcome = -2;
        break;
      }
      if (TimeElapsed(sent_at, ch.ack_timeout_ms)) {
        ch.last_result = kTimedOut;
        ch.Trace(Which::kSend, lines::kAckTimeout);
        outcome = -1;
        break;
      }
      const AckLook look = WaitAck(x);
      if (look == AckLook::kConfirmed) {
        outcome = 1;
        break;
      }
      if (look == AckLook::kPeerChecksumFailed) {
        ch.Trace(Which::kSend, lines::kAckPeerChecksumFailed);
        outcome = -2;
        break;
      }
      PauseAfterEmptyRead(x);
    }
    if (outcome != -1) break;  // confirmed, refused or halted: no further attempt
  }
  std::int16_t last = ch.last_result;
  if (last == kHalted || last == kReceiveBufferTooSmall) return -1;
  return outcome;
}

int SendWithAck(Exchange& x, Outgoing what) {
  // Built once: the fields it is built from stay as they are for every
  // attempt, and nothing else is written to tx until the last one (a
  // terminate reply ends the sending).
  char* datagram = x.out.get();
  int size = Build(x.ch, what, datagram);
  // A receiver that stopped a drain paused half a second before it reads;
  // so did a sender of the original kind before its description.
  if (what == Outgoing::kDescription) {
    const std::int64_t reopened = x.ch.reopen_pace_until.exchange(0);
    PauseUntil(x, std::max(x.ch.drain_was_running ? x.ch.start_ms + kPeerPauseMs : 0, reopened));
  }
  return SendAttempts(x, datagram, size, {}, what == Outgoing::kMessage);
}

int SendShortMessage(int socket, const char* peer_host, int peer_port, const char* data,
                     int length) {
  ChannelPtr ch = FindChannel(socket);
  if (!ch) return kBadHandle;
  const std::int64_t called = MonotonicMs();
  const bool paced_peer_pauses = DrainStop(*ch);
  DrainAgain drain_again(ch);
  if (length < 0 || length > ch->packet_limit) return kMessageTooLong;
  Exchange x(ch);
  std::int16_t before = ch->state;
  if (int busy = ClaimChannel(*ch, kTransferring)) return busy;
  char peer[16];
  if (!PlainDotted(peer_host, peer) && ResolveHostAddress(peer_host, peer) != kResolveOk) {
    ch->state = before;
    return kPeerUnreachable;
  }
  ch->Trace(Which::kSend, lines::kStart);
  x.SetPeer(peer, static_cast<std::uint16_t>(peer_port & 0xFFFF));
  if (length > 0) std::memcpy(ch->data, data, static_cast<size_t>(length));
  ch->data_length = length;
  ch->serial = NextSerial();
  ch->counter = 0;
  // A reader of the original kind drops what comes between its reads and
  // pauses half a second at the start of each read; a sender of that kind
  // paused as long, so its first copy came after the reader's pause. A
  // reader that said it keeps our messages needs no pause.
  const std::uint32_t peer_key = PackAddress(x.peer_addr);
  const std::int64_t reopened = ch->reopen_pace_until.exchange(0);
  if (!Readers().Keeps(peer_key, x.peer_port, called)) {
    PauseUntil(x, std::max(paced_peer_pauses ? called + kPeerPauseMs : 0, reopened));
  }
  int rc = SendWithAck(x, Outgoing::kMessage);
  ch->Trace(Which::kSend, lines::kEnd);
  if (rc > 0) {
    if (x.peer_keeps_messages) {
      Readers().Confirm(peer_key, x.peer_port, MonotonicMs());
    } else {
      Readers().Forget(peer_key, x.peer_port);
    }
    ch->state = kSucceeded;
    return 1;
  }
  std::int16_t last = ch->last_result;
  ch->state = last;
  return last;
}

int ReadShortMessage(int socket, char* sender_addr, short* sender_port, char* data, short* length,
                     int wait_ms) {
  ChannelPtr ch = FindChannel(socket);
  if (!ch) return kBadHandle;
  DrainStop(*ch);
  DrainAgain drain_again(ch);
  Exchange x(ch);
  if (int busy = ClaimChannel(*ch, kReady)) return busy;
  ch->reopen_pace_until = 0;  // only a channel's first exchange keeps that pace
  sender_addr[0] = '\0';
  *sender_port = 0;
  ResetChannel(*ch, kReady);
  const std::int64_t started = MonotonicMs();
  ch->Trace(Which::kReceive, lines::kStart);
  auto& kept = ch->kept;
  // Kept messages whose senders no longer listen are given up.
  auto fresh = [&kept, started](std::int64_t now) {
    while (!kept.empty() && kept.front()->deadline_ms <= now &&
           kept.front()->arrived_ms < started) {
      kept.pop_front();
    }
    return !kept.empty();
  };
  // A message kept since the last exchange counts as queued.
  if (fresh(started)) ch->Trace(Which::kReceive, lines::kMessageRead);

  // Every datagram already queued is taken. Of the messages of senders of
  // the original kind the last one is held, as such a reader did; those of
  // announced senders are kept in their order, their copies acknowledged.
  // Made when a message of the original kind comes.
  std::unique_ptr<KeptMessage> held, next;
  for (;;) {
    const bool have = (held && held->packet.length > 0) || !kept.empty();
    if (TimeElapsed(started, wait_ms)) {
      ch->Trace(Which::kReceive, lines::kReadTimedOut);
      ch->state = kTimedOut;
      break;
    }
    // Once a message is there, only what is queued already is read: the
    // acknowledgement waits for no time-out.
    Incoming in;
    int rc = ReceiveView(x, &in, have);
    if (rc != kReceived) {
      if (have) {
        ch->Trace(Which::kReceive, lines::kQueueRead);
        break;
      }
      if (rc == kNothingRead) PauseAfterEmptyRead(x);
      continue;
    }
    if (in.v.header.kind != kKindMessage) {
      ch->Trace(Which::kReceive, lines::kNotShortMessage);
      continue;
    }
    int listen_ms = 0;
    if (auto m = AnnouncedMessage(*ch, in.v, in.from, in.from_port, &listen_ms)) {
      ch->Trace(Which::kReceive, lines::kMessageRead);
      OfferAnnounced(x, std::move(m), listen_ms);
      continue;
    }
    if (OriginalCopy(x, in)) {
      ch->Trace(Which::kReceive, lines::kNotShortMessage);
      continue;
    }
    ch->Trace(Which::kReceive, lines::kMessageRead);
    if (!next) next = NewKept(*ch);
    CopyToPacket(in.v, &next->packet);
    next->length_flag = in.v.length_flag;
    FormatDotted(in.from, next->from);
    next->from_port = in.from_port;
    std::swap(held, next);
  }
  // A held message goes first: the kept ones wait for the next read.
  bool announced = false;
  Recycle(*ch, std::move(next));
  if (!held || held->packet.length == 0) {
    Recycle(*ch, std::move(held));
    if (!fresh(MonotonicMs())) {
      ch->Trace(Which::kReceive, lines::kEnd);
      ch->state = kIdle;
      return 0;
    }
    held = std::move(kept.front());
    kept.pop_front();
    announced = true;
  }
  // The message goes back to the spare records however the read ends.
  struct Back {
    TbChannel& ch;
    std::unique_ptr<KeptMessage>& m;
    ~Back() { Recycle(ch, std::move(m)); }
  } back{*ch, held};
  const TbPacket& m = held->packet;
  // A kept message passed its test when it came; the trace shows the test
  // where it is made.
  int check = announced && !ch->trace.on
                  ? 1
                  : CheckWithReply(x, m, held->length_flag, held->from, held->from_port);
  if (check == -1) {
    ch->Trace(Which::kReceive, lines::kLengthCheckFailed);
    ch->state = kLengthWrong;
    return kLengthWrong;
  }
  if (check != 1) {
    ch->Trace(Which::kReceive, lines::kChecksumFailed);
    ch->state = kChecksumFailed;
    return kChecksumFailed;
  }
  std::memcpy(sender_addr, held->from, std::strlen(held->from) + 1);
  *length = static_cast<short>(m.length);
  std::memcpy(data, m.data, m.length);
  *sender_port = static_cast<short>(held->from_port);
  ch->SetPeer(held->from, held->from_port);
  ch->serial = m.serial;
  ch->counter = 0;
  bool replied = ch->attempts == 0;
  for (unsigned i = 0; i < ch->attempts && !replied; ++i) {
    replied = Sent(SendConfirm(x, held->from, held->from_port, ch->serial));
  }
  if (!replied) {
    ch->Trace(Which::kReceive, lines::kReplyFailed);
    ch->state = kSendFailed;
    return kSendFailed;
  }
  if (ch->attempts > 0) ch->Trace(Which::kReceive, lines::kReplySent);
  int listen_ms = 0;
  if (announced || cap::ParseMessageNumber(m.number, &listen_ms)) {
    cap::ParseMessageNumber(m.number, &listen_ms);
    ch->delivered.Record(held->from, held->from_port, m, listen_ms, MonotonicMs());
  } else if (!m.CarriesNoChecksum()) {
    ch->delivered_original.Record(held->from, held->from_port, m, 0, MonotonicMs());
  }
  ch->state = kSucceeded;
  return 1;
}

void HandleBetweenExchanges(Exchange& x, char* datagram, int size, const net::Ipv4& from,
                            std::uint16_t from_port) {
  TbChannel& ch = x.ch;
  if (size <= kHeaderBytes) return;
  DecodedView v;
  int rc = kTooShort;
  if (ch.encoding == Encoding::kBinary) {
    rc = DecodeBinaryInPlace(datagram, size, &v);
  } else if (ch.encoding == Encoding::kText) {
    rc = DecodeTextInto(datagram, size, x.scratch.get(), &v);
  }
  if (rc != kDecoded) return;
  int listen_ms = 0;
  if (auto m = AnnouncedMessage(ch, v, from, from_port, &listen_ms)) {
    OfferAnnounced(x, std::move(m), listen_ms);
    return;
  }
  Incoming in;
  in.from = from;
  in.from_port = from_port;
  in.v = v;
  OriginalCopy(x, in);
}

}  // namespace qm::tb

extern "C" {

QM_API int QM_CALL TB_SendShortMsg(int socket, const char* peer_host, int peer_port,
                                   const char* data, int length) {
  return qm::Guarded<int>(qm::tb::kSendFailed, [&] {
    return qm::tb::SendShortMessage(socket, peer_host, peer_port, data, length);
  });
}

QM_API int QM_CALL TB_ReadShortMsg(int socket, char* sender_addr, short* sender_port, char* data,
                                   short* length, int wait_ms) {
  return qm::Guarded<int>(0, [&] {
    return qm::tb::ReadShortMessage(socket, sender_addr, sender_port, data, length, wait_ms);
  });
}

}  // extern "C"
