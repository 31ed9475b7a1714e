// Packets on a channel's socket: sending in the channel's wire form,
// receiving and decoding, the checksum test, and the replies of the
// receiving side.
//
// The exchange keeps its peer as the socket takes it (address and port),
// so that no packet resolves a host or formats an address again; received
// datagrams are decoded where they lie.
#ifndef QM_TB_PACKET_IO_H_
#define QM_TB_PACKET_IO_H_

#include <cstdint>
#include <memory>

#include "platform/net.h"
#include "tb/channel.h"
#include "tb/packet.h"

namespace qm::tb {

// The working buffers of one exchange, owned by the thread that runs it.
// The buffers come from the thread's spare set when it has one, and go
// back to it at the end: a thread that runs exchange after exchange
// allocates them once.
struct Exchange {
  explicit Exchange(ChannelPtr channel, std::shared_ptr<HaltSignal> halt_signal = nullptr);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ChannelPtr keep;  // holds the channel in place while the exchange runs
  TbChannel& ch;
  std::shared_ptr<HaltSignal> halt;  // null: the exchange cannot be halted
  std::unique_ptr<char[]> rx;        // one datagram and its terminator
  std::unique_ptr<char[]> scratch;   // the conversion of a text-form datagram
  std::unique_ptr<char[]> tx;        // one outgoing datagram
  std::unique_ptr<char[]> out;       // a datagram sent with acknowledgement, built once
  // Whether the last acknowledgement taken came from a reader that keeps
  // this library's messages between reads (its offer, capability.h).
  bool peer_keeps_messages = false;
  // The file capabilities of the last acknowledgement taken: the window
  // its receiver takes (0: none offered) and whether it takes block
  // numbers that wrap.
  std::uint32_t peer_window = 0;
  bool peer_wraps = false;
  std::uint32_t peer_buffer = 0;  // 0: not offered
  // The number fields of the copies of a message sent so far (the first
  // is the highest); 0 when none was announced.
  std::uint16_t announced_high = 0, announced_low = 0;
  // How the last read ended.
  enum class Read { kDelivered, kWaitedOut, kAtOnce };
  Read last_read = Read::kDelivered;

  // The other end of the exchange. SetPeer also gives the channel the
  // dotted text that status queries report.
  net::Ipv4 peer_addr;
  std::uint16_t peer_port = 0;
  bool peer_known = false;
  void SetPeer(const net::Ipv4& addr, std::uint16_t port);
  // REQUIRES: dotted is dotted IPv4 text (what ResolveHostAddress gives).
  void SetPeer(const char* dotted, std::uint16_t port);
  void ForgetPeer();
};

// Whether a send result means that the datagram went out: a count, or the
// -9 of a datagram above 10000 bytes (which has gone out too).
bool Sent(int send_result);

// Sends bytes as one datagram to the address and port, with the results of
// WriteUdpSocket (the count, -1 port 0, -4 failed, -9 above 10000 bytes).
int SendDatagram(Exchange& x, const net::Ipv4& to, std::uint16_t port, const char* bytes, int size);

// Sends the packet in the channel's wire form, writing the send trace's
// line of the form. Returns WriteUdpSocket's result; a channel in the
// "unicode" mode, which has no wire form, sends nothing and gives -4.
int SendPacket(Exchange& x, const char* peer_host, int peer_port, const TbPacket& p);

// The same for a packet whose data end in a zero byte at data[length].
int SendPacketTo(Exchange& x, const net::Ipv4& to, std::uint16_t port, const PacketHeader& h,
                 const char* data, std::uint16_t length);

enum ReceiveResult : int {
  kReceived = 1,
  kNothingRead = -1,
  kDatagramTooShort = -2,  // 20 bytes or fewer
  kUnreadable = -3,        // a text header that cannot be read, or no wire form
  kTooLarge = -4,          // data that would not fit a record
};

// A received datagram, decoded where it lies (its data in the exchange's
// rx or scratch buffer, valid until the next receive).
struct Incoming {
  net::Ipv4 from;
  std::uint16_t from_port = 0;
  DecodedView v;
};

// Reads one datagram within the socket's time-out and decodes it, writing
// the receive trace's lines. With queued_only, only a datagram already
// waiting is read: none is a read that found nothing, at once.
int ReceiveView(Exchange& x, Incoming* in, bool queued_only = false);

// The same into a record. The sender's address (16 bytes) and port are
// written whenever a datagram arrived; the length flag only by a decode
// that says so.
int ReceivePacket(Exchange& x, char* from, std::uint16_t* from_port, TbPacket* p, int* length_flag,
                  bool queued_only = false);

// After a read that delivered nothing at once (a socket error, an empty
// datagram), pauses 1 ms so that such a socket does not make a loop spin.
// A read that delivered a datagram, or waited out the socket's time-out,
// needs no pause: the next round goes on at once.
void PauseAfterEmptyRead(const Exchange& x);

// 1 accepted; 0 checksum mismatch (or a kind that is not checked);
// -1 no checksum and the length flag says the length disagreed. Writes the
// receive trace's lines of the test.
int VerifyChecksum(TbChannel& ch, const TbPacket& p, int length_flag);
int VerifyChecksum(TbChannel& ch, const DecodedView& v);

// VerifyChecksum, answering a failure with the checksum-failure reply
// (kind 5, the packet's serial and number, "0") to the packet's sender.
int CheckWithReply(Exchange& x, const TbPacket& p, int length_flag, const char* from,
                   std::uint16_t from_port);
int CheckWithReply(Exchange& x, const Incoming& in);

// An acknowledgement (kind 5) with the given data text, checksummed with
// the channel's width or, for the terminate reply, always CRC-32.
int SendReply(Exchange& x, const char* host, int port, std::uint16_t serial, std::uint16_t number,
              const char* text, bool always_crc32 = false);
int SendReplyTo(Exchange& x, const net::Ipv4& to, std::uint16_t port, std::uint16_t serial,
                std::uint16_t number, const char* text, bool always_crc32 = false);

constexpr const char* kReplyConfirmed = "1";
constexpr const char* kReplyChecksumFailed = "0";
constexpr const char* kReplyTerminate = "75";

}  // namespace qm::tb

#endif  // QM_TB_PACKET_IO_H_
