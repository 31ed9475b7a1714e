// Short messages: one packet, confirmed by an acknowledgement.
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "frame/export.h"
#include "frame/resolve.h"
#include "platform/clock.h"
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

}  // namespace

int WaitAck(Exchange& x) {
  TbChannel& ch = x.ch;
  Incoming ack;
  if (ReceiveView(x, &ack) <= 0) {
    ch.Trace(Which::kSend, lines::kAckNothingRead);
    return -1;
  }
  ch.Trace(Which::kSend, lines::kAckReceived);
  if (ack.v.header.kind != kKindAck) {
    ch.Trace(Which::kSend, lines::kAckNotAck);
    return -1;
  }
  if (ack.from != x.peer_addr || ack.from_port != x.peer_port) {
    ch.Trace(Which::kSend, lines::kAckWrongSender);
    return -1;
  }
  if (ack.v.header.serial != ch.serial || ack.v.header.number != ch.counter) {
    ch.Trace(Which::kSend, lines::kAckWrongSerial);
    return -1;
  }
  // The checksum of an acknowledgement is not tested; its data are a number.
  ch.last_result = static_cast<std::int16_t>(LeadingDecimal(ack.v.data));
  if (ch.last_result == 0) {
    ch.Trace(Which::kSend, lines::kAckZero);
    ch.last_result = kPeerChecksumFailed;
    return -2;
  }
  return 1;
}

int SendWithAck(Exchange& x, const char* datagram, int size, const std::function<void()>& meanwhile) {
  TbChannel& ch = x.ch;
  int outcome = 0;
  bool meanwhile_done = !meanwhile;
  for (unsigned attempt = 0; attempt < ch.attempts; ++attempt) {
    // The line of the form, as every send of a packet writes it (a channel
    // without a wire form sends nothing and writes none).
    if (size > 0) ch.Trace(Which::kSend, ch.encoding == Encoding::kText ? lines::kSendUtf8 : lines::kSendAnsi);
    int sent = size > 0 ? SendDatagram(x, x.peer_addr, x.peer_port, datagram, size) : size < 0 ? udp::kSendFailed : 0;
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
      int r = WaitAck(x);
      if (r == 1) {
        outcome = 1;
        break;
      }
      if (r == -2) {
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
  std::unique_ptr<char[]> datagram(new char[kMaxTextDatagram]);
  int size = Build(x.ch, what, datagram.get());
  return SendWithAck(x, datagram.get(), size, {});
}

int SendShortMessage(int socket, const char* peer_host, int peer_port, const char* data,
                     int length) {
  ChannelPtr ch = FindChannel(socket);
  if (!ch) return kBadHandle;
  DrainStop(*ch);
  DrainAgain drain_again(ch);
  if (length < 0 || length > ch->packet_limit) return kMessageTooLong;
  Exchange x(ch);
  std::int16_t before = ch->state;
  if (int busy = ClaimChannel(*ch, kTransferring)) return busy;
  char peer[16];
  if (ResolveHostAddress(peer_host, peer) != kResolveOk) {
    ch->state = before;
    return kPeerUnreachable;
  }
  ch->Trace(Which::kSend, lines::kStart);
  x.SetPeer(peer, static_cast<std::uint16_t>(peer_port & 0xFFFF));
  if (length > 0) std::memcpy(ch->data, data, static_cast<size_t>(length));
  ch->data_length = length;
  // Never the serial of the message before: a reader would take a message
  // with its serial and data for a late copy of it.
  std::uint16_t serial;
  do {
    serial = NextSerial();
  } while (serial == ch->last_message_serial);
  ch->last_message_serial = serial;
  ch->serial = serial;
  ch->counter = 0;
  int rc = SendWithAck(x, Outgoing::kMessage);
  ch->Trace(Which::kSend, lines::kEnd);
  if (rc > 0) {
    ch->state = kSucceeded;
    return 1;
  }
  std::int16_t last = ch->last_result;
  ch->state = last;
  return last;
}

int ReadShortMessage(int socket, char* sender_addr, short* sender_port, char* data,
                     short* length, int wait_ms) {
  ChannelPtr ch = FindChannel(socket);
  if (!ch) return kBadHandle;
  std::unique_ptr<KeptMessage> held;
  DrainStop(*ch, &held);
  DrainAgain drain_again(ch);
  Exchange x(ch);
  std::unique_ptr<KeptMessage> next(new KeptMessage);
  if (int busy = ClaimChannel(*ch, kReady)) return busy;
  sender_addr[0] = '\0';
  *sender_port = 0;
  ResetChannel(*ch, kReady);
  const std::int64_t started = MonotonicMs();
  ch->Trace(Which::kReceive, lines::kStart);
  // A message that came since the last exchange counts as queued.
  if (held) {
    ch->Trace(Which::kReceive, lines::kMessageRead);
  } else {
    held.reset(new KeptMessage);
  }

  // Every datagram already queued is taken; the last message packet among
  // them is kept.
  for (;;) {
    if (TimeElapsed(started, wait_ms)) {
      ch->Trace(Which::kReceive, lines::kReadTimedOut);
      ch->state = kTimedOut;
      break;
    }
    // Once a message is held, only what is queued already is read: the
    // acknowledgement waits for no time-out.
    next->length_flag = 0;
    int rc = ReceivePacket(x, next->from, &next->from_port, &next->packet, &next->length_flag,
                           held->packet.length > 0);
    if (rc != kReceived) {
      if (held->packet.length > 0) {
        ch->Trace(Which::kReceive, lines::kQueueRead);
        break;
      }
      if (rc == kNothingRead) PauseAfterEmptyRead(x);
      continue;
    }
    // A late copy of the message delivered last is not a message again.
    if (next->packet.kind != kKindMessage ||
        ch->delivered.IsCopy(next->from, next->from_port, next->packet)) {
      ch->Trace(Which::kReceive, lines::kNotShortMessage);
      continue;
    }
    ch->Trace(Which::kReceive, lines::kMessageRead);
    std::swap(held, next);
  }
  if (held->packet.length == 0) {
    ch->Trace(Which::kReceive, lines::kEnd);
    ch->state = kIdle;
    return 0;
  }
  const TbPacket& m = held->packet;
  int check = CheckWithReply(x, m, held->length_flag, held->from, held->from_port);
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
    replied = Sent(SendReply(x, held->from, held->from_port, ch->serial, ch->counter,
                             kReplyConfirmed));
  }
  if (!replied) {
    ch->Trace(Which::kReceive, lines::kReplyFailed);
    ch->state = kSendFailed;
    return kSendFailed;
  }
  if (ch->attempts > 0) ch->Trace(Which::kReceive, lines::kReplySent);
  ch->delivered.Record(held->from, held->from_port, m);
  ch->state = kSucceeded;
  return 1;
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
