// The exchanges of the datagram channels: short messages with
// acknowledgement, run in the host's thread, and file transfers, run in a
// worker thread (a description, then numbered blocks, each confirmed before
// the next goes: stop-and-wait).
//
// Waiting. Each round of a poll reads the socket, which waits at most its
// 10 ms time-out for a datagram; a round that received something goes on at
// once, and a look at the halt request costs no wait. So a transfer moves
// as fast as the peer answers, while every time-out, every datagram and the
// trace lines of each round stay as they are.
#ifndef QM_TB_EXCHANGE_H_
#define QM_TB_EXCHANGE_H_

#include <cstdint>
#include <functional>

#include "tb/channel.h"
#include "tb/packet_io.h"

namespace qm::tb {

// What SendWithAck builds from the channel's fields.
enum class Outgoing {
  kMessage,      // kind 4, number 0, the data buffer
  kDescription,  // kind 128, number 0, the total size as decimal text
  kBlock,        // kind 128, the packet counter, the data buffer
};

// What one look for the acknowledgement of the packet just sent found.
enum class AckLook {
  kConfirmed,           // it came; its data value is in the last result
  kPeerChecksumFailed,  // the peer's checksum test failed (last result -41)
  kNothing,             // nothing, or a datagram that is not it
};
[[nodiscard]] AckLook WaitAck(Exchange& x);

// Sends the packet to the exchange's peer and waits for its
// acknowledgement, sending again on time-out up to the attempt count.
// Positive when confirmed; else 0 or less with the reason in the last
// result (72, 74, 75, 76, -41).
int SendWithAck(Exchange& x, Outgoing what);

// The same for a datagram built already (size 0: nothing could be built,
// each attempt fails to send). `meanwhile`, when given, runs once, as soon
// as the datagram has gone out, before the wait for its acknowledgement:
// the work it does takes no time of the exchange's own.
int SendWithAck(Exchange& x, const char* datagram, int size,
                const std::function<void()>& meanwhile);

// What the drain thread does with a datagram that arrived between
// exchanges (datagram[size] is a zero byte): a message of an announced
// sender is kept for the next read, or acknowledged again when it is a
// copy of one delivered; anything else is dropped.
void HandleBetweenExchanges(Exchange& x, char* datagram, int size, const net::Ipv4& from,
                            std::uint16_t from_port);

// The pause of a channel of the original kind at the start of an exchange
// that followed another: its peer paused as long before reading, so one
// attempt must go out after it.
constexpr int kPeerPauseMs = 500;

// The exports.
int SendShortMessage(int socket, const char* peer_host, int peer_port, const char* data,
                     int length);
int ReadShortMessage(int socket, char* sender_addr, short* sender_port, char* data, short* length,
                     int wait_ms);
int StartSend(int socket, const char* peer_host, int peer_port, const char* path);
int StartReceive(int socket, const char* path);
int QueryStatus(int socket, char* peer_addr, short* peer_port, int* percent, int* state,
                int* elapsed_ms);
int Halt(int socket);
// TB_SetWindow: the window clamped to 1..kMaxWindow, or -25.
int SetWindow(int socket, int window);

// The receiver's own state of a reception.
struct Reception {
  char path[kPathRoom] = {};
  std::intptr_t file = -1;  // file::kNoFile when none is open
  bool created = false;     // this reception made the file
  // The description came again after blocks: block 1 next starts the file
  // again.
  bool restart_offered = false;
  // The data of the acknowledgement of a description: "1" and the offer.
  char offer[72] = {};
  std::int16_t state = kReady;
};

// The receiver's checks of a file packet.
enum class FileCheck {
  kUse,                // the description, or the next block: store it
  kAnswerAgain,        // a copy of the packet acknowledged last (a block, or the
                       // description after blocks): acknowledge again, store nothing
  kOtherKind,          // not a file packet
  kBeforeDescription,  // a block before any description (answered with the terminate reply)
  kOtherSender,
  kOtherSerial,
  kNotNext,  // not the next number (no answer)
  kRefused,  // refused and answered; the reception ends with reception.state
             // (121, 122; 122 also for packet 0 after block 65535, the
             // mark of a sender whose numbers wrapped)
};
[[nodiscard]] FileCheck CheckFilePacket(Exchange& x, Reception& r, std::uint16_t kind,
                                        const Incoming& in);

// Records a checked packet: a description starts the file afresh, a block is
// written. 1, or -5 when the block could not be written.
[[nodiscard]] int StoreFilePacket(Exchange& x, Reception& r, const Incoming& in);

// The total size a description's data give: its decimal digits, 1 to
// 2147483647; -1 for anything else.
std::int32_t DescribedSize(const char* data, int length);
std::int32_t DescribedSize(const TbPacket& p);

}  // namespace qm::tb

#endif  // QM_TB_EXCHANGE_H_
