#include "tb/packet_io.h"

#include <cstring>

#include "frame/resolve.h"
#include "platform/clock.h"
#include "tb/udp.h"

namespace qm::tb {

namespace {

struct SpareBuffers {
  std::unique_ptr<char[]> rx, scratch, tx, out;
};

SpareBuffers& Spare() {
  thread_local SpareBuffers spare;
  return spare;
}

std::unique_ptr<char[]> Take(std::unique_ptr<char[]>& spare, std::size_t size) {
  if (spare) return std::move(spare);
  return std::unique_ptr<char[]>(new char[size]);
}

}  // namespace

Exchange::Exchange(ChannelPtr channel, std::shared_ptr<HaltSignal> halt_signal)
    : keep(std::move(channel)),
      ch(*keep),
      halt(std::move(halt_signal)),
      rx(Take(Spare().rx, udp::kMaxDatagram + 1)),
      scratch(Take(Spare().scratch, udp::kMaxDatagram + 1)),
      tx(Take(Spare().tx, kMaxTextDatagram)),
      out(Take(Spare().out, kMaxTextDatagram)) {}

Exchange::~Exchange() {
  SpareBuffers& spare = Spare();
  if (!spare.rx) spare.rx = std::move(rx);
  if (!spare.scratch) spare.scratch = std::move(scratch);
  if (!spare.tx) spare.tx = std::move(tx);
  if (!spare.out) spare.out = std::move(out);
}

void Exchange::SetPeer(const net::Ipv4& addr, std::uint16_t port) {
  peer_addr = addr;
  peer_port = port;
  peer_known = true;
  char text[16];
  FormatDotted(addr, text);
  ch.SetPeer(text, port);
}

void Exchange::SetPeer(const char* dotted, std::uint16_t port) {
  net::Ipv4 addr;
  ParseDotted(dotted, &addr);
  SetPeer(addr, port);
}

void Exchange::ForgetPeer() {
  peer_addr = net::Ipv4();
  peer_port = 0;
  peer_known = false;
  ch.SetPeer("", 0);
}

// The second test is needed because the result for a large datagram is negative; 0 counts as not
// sent.
bool Sent(int send_result) { return send_result > 0 || send_result == udp::kSentLarge; }

int SendDatagram(Exchange& x, const net::Ipv4& to, std::uint16_t port, const char* bytes,
                 int size) {
  return udp::WriteTo(x.ch.socket, to, port, bytes, size);
}

int SendPacketTo(Exchange& x, const net::Ipv4& to, std::uint16_t port, const PacketHeader& h,
                 const char* data, std::uint16_t length) {
  char* out = x.tx.get();
  int size;
  switch (x.ch.encoding) {
    case Encoding::kBinary:
      x.ch.Trace(Which::kSend, lines::kSendAnsi);
      EncodeBinaryHeader(h, length, out);
      // Copies by length, so zero bytes within the data are sent too: 5 data bytes make a datagram
      // of 25.
      std::memcpy(out + kHeaderBytes, data, length);
      size = kHeaderBytes + length;
      break;
    case Encoding::kText:
      // The length is not passed on: the text form takes the data up to their first zero byte, so
      // the caller must have terminated them.
      size = EncodeTextFrom(h, data, out);
      x.ch.Trace(Which::kSend, lines::kSendUtf8);
      break;
    default:
      return udp::kSendFailed;
  }
  return SendDatagram(x, to, port, out, size);
}

int SendPacket(Exchange& x, const char* peer_host, int peer_port, const TbPacket& p) {
  net::Ipv4 to;
  // Text that does not parse as a dotted address is treated as a host name further down.
  if (ParseDotted(peer_host, &to)) {
    // The data of a record end in a zero byte (SetData); the text form
    // reads them up to it, the binary form by their length.
    char terminated[kMaxData + 1];
    const char* data = p.data;
    // Needs p.length <= kMaxData, both for this look at the byte after the data and for the copy
    // into terminated.
    if (x.ch.encoding == Encoding::kText && p.data[p.length] != '\0') {
      std::memcpy(terminated, p.data, p.length);
      terminated[p.length] = '\0';
      data = terminated;
    }
    // Only the low 16 bits of the port count: 65537 becomes 1. The header borrows p's checksum
    // digits, which have no terminator.
    return SendPacketTo(x, to, static_cast<std::uint16_t>(peer_port & 0xFFFF),
                        PacketHeader{p.kind, p.serial, p.number, p.checksum}, data, p.length);
  }
  // A host name: resolved as WriteUdpSocket does.
  int size;
  switch (x.ch.encoding) {
    case Encoding::kBinary:
      x.ch.Trace(Which::kSend, lines::kSendAnsi);
      size = EncodeBinary(p, x.tx.get());
      break;
    case Encoding::kText:
      size = EncodeText(p, x.tx.get());
      x.ch.Trace(Which::kSend, lines::kSendUtf8);
      break;
    default:
      return udp::kSendFailed;
  }
  return udp::Write(x.ch.socket, peer_host, peer_port, x.tx.get(), size);
}

int ReceiveView(Exchange& x, Incoming* in, bool queued_only) {
  char* datagram = x.rx.get();
  int n =
      queued_only
          ? net::RecvFromQueued(x.ch.socket, datagram, udp::kMaxDatagram, &in->from, &in->from_port)
          : net::RecvFrom(x.ch.socket, datagram, udp::kMaxDatagram, &in->from, &in->from_port);
  if (n <= 0) {
    // An empty datagram, or a failure: a wait that ran out is told apart
    // from one that ended at once.
    int error = n < 0 ? net::LastError() : 0;
    x.last_read = error == net::kWsaEtimedout || (queued_only && error == net::kWsaEwouldblock)
                      ? Exchange::Read::kWaitedOut
                      : Exchange::Read::kAtOnce;
    x.ch.Trace(Which::kReceive, lines::kNothingRead);
    return kNothingRead;
  }
  x.last_read = Exchange::Read::kDelivered;
  datagram[n] = '\0';
  x.ch.Trace(Which::kReceive, lines::kReceivedBelow);
  x.ch.Trace(Which::kReceive, datagram);
  x.ch.Trace(Which::kReceive, lines::kReceivedEnd);
  if (n <= kHeaderBytes) return kDatagramTooShort;
  in->v = DecodedView();
  switch (x.ch.encoding) {
    case Encoding::kBinary: {
      x.ch.Trace(Which::kReceive, lines::kFormatAnsi);
      return DecodeBinaryInPlace(datagram, n, &in->v) == kDecoded ? kReceived : kTooLarge;
    }
    case Encoding::kText: {
      x.ch.Trace(Which::kReceive, lines::kFormatUtf8);
      int rc = DecodeTextInto(datagram, n, x.scratch.get(), &in->v);
      if (rc == kBadHeader) {
        x.ch.Trace(Which::kReceive, lines::kBadHeader);
        return kUnreadable;
      }
      if (rc != kDecoded) return kTooLarge;
      x.ch.Trace(Which::kReceive, lines::kConvertedBegin);
      x.ch.Trace(Which::kReceive, in->v.data);
      x.ch.Trace(Which::kReceive, lines::kConvertedEnd);
      return kReceived;
    }
    default:
      return kUnreadable;
  }
}

int ReceivePacket(Exchange& x, char* from, std::uint16_t* from_port, TbPacket* p, int* length_flag,
                  bool queued_only) {
  Incoming in;
  int rc = ReceiveView(x, &in, queued_only);
  if (x.last_read != Exchange::Read::kDelivered) {
    from[0] = '\0';
    return rc;
  }
  FormatDotted(in.from, from);
  *from_port = in.from_port;
  if (rc != kReceived) return rc;
  CopyToPacket(in.v, p);
  // The binary form says only that a length disagrees; the text form gives
  // the declared length too.
  if (x.ch.encoding == Encoding::kText || in.v.length_flag == kLengthMismatch) {
    *length_flag = in.v.length_flag;
  }
  return kReceived;
}

void PauseAfterEmptyRead(const Exchange& x) {
  if (x.last_read == Exchange::Read::kAtOnce) SleepMs(1);
}

namespace {

// An empty ours means that no digits were computed, and then no digits are traced; nor are they
// for width 16.
int TraceVerify(TbChannel& ch, int rc, const char* ours) {
  if (rc == -1) ch.Trace(Which::kReceive, lines::kZerosLengthMismatch);
  if (ours[0] != '\0' && ch.checksum_width != 16) {
    ch.Trace(Which::kReceive, lines::kOurCrc);
    ch.Trace(Which::kReceive, ours);
  }
  return rc;
}

}  // namespace

int VerifyChecksum(TbChannel& ch, const TbPacket& p, int length_flag) {
  // Zeroed because CheckChecksum writes 12 digits without a terminator, or nothing at all: the
  // 13th byte ends the text, and an untouched buffer reads as empty.
  char ours[kChecksumDigits + 1] = {};
  return TraceVerify(ch, CheckChecksum(p, length_flag, ch.checksum_width, ours), ours);
}

int VerifyChecksum(TbChannel& ch, const DecodedView& v) {
  char ours[kChecksumDigits + 1] = {};
  return TraceVerify(ch, CheckChecksum(v, ch.checksum_width, ours), ours);
}

int CheckWithReply(Exchange& x, const TbPacket& p, int length_flag, const char* from,
                   std::uint16_t from_port) {
  int rc = VerifyChecksum(x.ch, p, length_flag);
  // Both failures, 0 and -1, get the same reply. Its send result is dropped, so the caller sees
  // only the outcome of the test.
  if (rc != 1) SendReply(x, from, from_port, p.serial, p.number, kReplyChecksumFailed);
  return rc;
}

int CheckWithReply(Exchange& x, const Incoming& in) {
  int rc = VerifyChecksum(x.ch, in.v);
  if (rc != 1) {
    SendReplyTo(x, in.from, in.from_port, in.v.header.serial, in.v.header.number,
                kReplyChecksumFailed);
  }
  return rc;
}

int SendReplyTo(Exchange& x, const net::Ipv4& to, std::uint16_t port, std::uint16_t serial,
                std::uint16_t number, const char* text, bool always_crc32) {
  const std::uint16_t length = static_cast<std::uint16_t>(std::strlen(text));
  char digits[kChecksumDigits];
  // Any width but 16 is CRC-32.
  ChecksumDigits(text, length, always_crc32 ? 32 : x.ch.checksum_width, digits);
  // The header points at the local digits, which is enough because the packet is encoded before
  // this call returns. The reply "75" makes a binary datagram of 22 bytes.
  return SendPacketTo(x, to, port, PacketHeader{kKindAck, serial, number, digits}, text, length);
}

int SendReply(Exchange& x, const char* host, int port, std::uint16_t serial, std::uint16_t number,
              const char* text, bool always_crc32) {
  TbPacket reply;
  reply.kind = kKindAck;
  reply.serial = serial;
  reply.number = number;
  reply.SetData(text, static_cast<int>(std::strlen(text)));
  StampChecksum(&reply, always_crc32 ? 32 : x.ch.checksum_width);
  return SendPacket(x, host, port, reply);
}

}  // namespace qm::tb
