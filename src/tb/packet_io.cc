#include "tb/packet_io.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/net.h"
#include "tb/udp.h"

namespace qm::tb {

Exchange::Exchange(ChannelPtr channel, std::shared_ptr<HaltSignal> halt_signal)
    : keep(std::move(channel)),
      ch(*keep),
      halt(std::move(halt_signal)),
      rx(new char[udp::kMaxDatagram + 1]),
      scratch(new char[udp::kMaxDatagram + 1]),
      tx(new char[kMaxTextDatagram]) {}

bool Sent(int send_result) { return send_result > 0 || send_result == udp::kSentLarge; }

int SendPacket(Exchange& x, const char* peer_host, int peer_port, const TbPacket& p) {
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

int ReceivePacket(Exchange& x, char* from, std::uint16_t* from_port, TbPacket* p,
                  int* length_flag, bool queued_only) {
  char* datagram = x.rx.get();
  short port = 0;
  int error = 0;
  int n = 0;
  if (queued_only && net::WaitReadable(x.ch.socket, 0) != 1) {
    from[0] = '\0';
    error = net::kWsaEtimedout;
  } else {
    n = udp::Read(x.ch.socket, from, &port, datagram, &error);
  }
  if (n <= 0) {
    x.last_read = error == net::kWsaEtimedout ? Exchange::Read::kWaitedOut : Exchange::Read::kAtOnce;
    x.ch.Trace(Which::kReceive, lines::kNothingRead);
    return kNothingRead;
  }
  x.last_read = Exchange::Read::kDelivered;
  *from_port = static_cast<std::uint16_t>(port);
  x.ch.Trace(Which::kReceive, lines::kReceivedBelow);
  x.ch.Trace(Which::kReceive, datagram);
  x.ch.Trace(Which::kReceive, lines::kReceivedEnd);
  if (n <= kHeaderBytes) return kDatagramTooShort;
  switch (x.ch.encoding) {
    case Encoding::kBinary: {
      x.ch.Trace(Which::kReceive, lines::kFormatAnsi);
      int rc = DecodeBinary(datagram, n, p, length_flag);
      return rc == kDecoded ? kReceived : kTooLarge;
    }
    case Encoding::kText: {
      x.ch.Trace(Which::kReceive, lines::kFormatUtf8);
      int rc = DecodeText(datagram, n, p, length_flag, x.scratch.get());
      if (rc == kBadHeader) {
        x.ch.Trace(Which::kReceive, lines::kBadHeader);
        return kUnreadable;
      }
      if (rc != kDecoded) return kTooLarge;
      x.ch.Trace(Which::kReceive, lines::kConvertedBegin);
      x.ch.Trace(Which::kReceive, p->data);
      x.ch.Trace(Which::kReceive, lines::kConvertedEnd);
      return kReceived;
    }
    default:
      return kUnreadable;
  }
}

void PauseAfterEmptyRead(const Exchange& x) {
  if (x.last_read == Exchange::Read::kAtOnce) SleepMs(1);
}

int VerifyChecksum(TbChannel& ch, const TbPacket& p, int length_flag) {
  char ours[kChecksumDigits + 1] = {};
  int rc = CheckChecksum(p, length_flag, ch.checksum_width, ours);
  if (rc == -1) ch.Trace(Which::kReceive, lines::kZerosLengthMismatch);
  if (ours[0] != '\0' && ch.checksum_width != 16) {
    ch.Trace(Which::kReceive, lines::kOurCrc);
    ch.Trace(Which::kReceive, ours);
  }
  return rc;
}

int CheckWithReply(Exchange& x, const TbPacket& p, int length_flag, const char* from,
                   std::uint16_t from_port) {
  int rc = VerifyChecksum(x.ch, p, length_flag);
  if (rc != 1) SendReply(x, from, from_port, p.serial, p.number, kReplyChecksumFailed);
  return rc;
}

int SendReply(Exchange& x, const char* host, int port, std::uint16_t serial,
              std::uint16_t number, const char* text, bool always_crc32) {
  TbPacket reply;
  reply.kind = kKindAck;
  reply.serial = serial;
  reply.number = number;
  reply.SetData(text, static_cast<int>(std::strlen(text)));
  // Any width but 16 is CRC-32.
  StampChecksum(&reply, always_crc32 ? 32 : x.ch.checksum_width);
  return SendPacket(x, host, port, reply);
}

}  // namespace qm::tb
