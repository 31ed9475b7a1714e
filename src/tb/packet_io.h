// Packets on a channel's socket: sending in the channel's wire form,
// receiving and decoding, the checksum test, and the replies of the
// receiving side.
#ifndef QM_TB_PACKET_IO_H_
#define QM_TB_PACKET_IO_H_

#include <cstdint>
#include <memory>

#include "tb/channel.h"
#include "tb/packet.h"

namespace qm::tb {

// The working buffers of one exchange, owned by the thread that runs it.
struct Exchange {
  explicit Exchange(ChannelPtr channel, std::shared_ptr<HaltSignal> halt_signal = nullptr);

  ChannelPtr keep;  // holds the channel in place while the exchange runs
  TbChannel& ch;
  std::shared_ptr<HaltSignal> halt;  // null: the exchange cannot be halted
  std::unique_ptr<char[]> rx;        // one datagram and its terminator
  std::unique_ptr<char[]> scratch;   // the conversion of a text-form datagram
  std::unique_ptr<char[]> tx;        // one outgoing datagram
  // How the last read ended.
  enum class Read { kDelivered, kWaitedOut, kAtOnce };
  Read last_read = Read::kDelivered;
};

// Whether a send result means that the datagram went out: a count, or the
// -9 of a datagram above 10000 bytes (which has gone out too).
bool Sent(int send_result);

// Sends the packet in the channel's wire form. Returns WriteUdpSocket's
// result; a channel in the "unicode" mode, which has no wire form, sends
// nothing and gives -4.
int SendPacket(Exchange& x, const char* peer_host, int peer_port, const TbPacket& p);

enum ReceiveResult : int {
  kReceived = 1,
  kNothingRead = -1,
  kDatagramTooShort = -2,  // 20 bytes or fewer
  kUnreadable = -3,        // a text header that cannot be read, or no wire form
  kTooLarge = -4,          // data that would not fit a record
};

// Reads one datagram within the socket's time-out and decodes it. The
// sender's address (16 bytes) and port are written whenever a datagram
// arrived; the length flag only by a decode that says so.
// With queued_only, only a datagram already waiting is read: none is a read
// that found nothing, at once.
int ReceivePacket(Exchange& x, char* from, std::uint16_t* from_port, TbPacket* p,
                  int* length_flag, bool queued_only = false);

// After a read that delivered nothing at once (a socket error, an empty
// datagram), pauses 1 ms so that such a socket does not make a loop spin.
// A read that delivered a datagram, or waited out the socket's time-out,
// needs no pause: the next round goes on at once.
void PauseAfterEmptyRead(const Exchange& x);

// 1 accepted; 0 checksum mismatch (or a kind that is not checked);
// -1 no checksum and the length flag says the length disagreed.
int VerifyChecksum(TbChannel& ch, const TbPacket& p, int length_flag);

// VerifyChecksum, answering a failure with the checksum-failure reply
// (kind 5, the packet's serial and number, "0") to the packet's sender.
int CheckWithReply(Exchange& x, const TbPacket& p, int length_flag, const char* from,
                   std::uint16_t from_port);

// An acknowledgement (kind 5) with the given data text, checksummed with
// the channel's width or, for the terminate reply, always CRC-32.
int SendReply(Exchange& x, const char* host, int port, std::uint16_t serial,
              std::uint16_t number, const char* text, bool always_crc32 = false);

constexpr const char* kReplyConfirmed = "1";
constexpr const char* kReplyChecksumFailed = "0";
constexpr const char* kReplyTerminate = "75";

}  // namespace qm::tb

#endif  // QM_TB_PACKET_IO_H_
