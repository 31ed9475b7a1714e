// How two ends of this library tell each other what more they can do,
// in places that peers built to the original protocol never look at.
//
// A reader offers its capabilities in the data of a positive
// acknowledgement. An acknowledgement's data is read as a decimal number,
// so "1" followed by a mark that does not start with a digit still reads 1:
//
//   data   := "1" mark [ ":" field *( "," field ) ]
//   mark   := "~qm"
//   field  := name [ "=" value ]
//   name   := a lower-case letter, then up to 11 lower-case letters or digits
//   value  := 1 to 9 decimal digits
//
// at most kMaxAckData bytes and kMaxFields fields in all. Unknown names are
// carried and ignored; data that do not follow the grammar after the mark
// offer nothing (the peer is then treated as one of the original kind).
//
// A sender announces itself in the number field of a message packet, which
// the original reader neither tests nor echoes (it answers with number 0,
// and the checksum covers only the data): bit 15 set, and in bits 0 to 14
// how long, in units of 10 ms, the sender still waits for an
// acknowledgement of this copy. The reader hands a kept message over only
// while its sender still listens.
#ifndef QM_TB_CAPABILITY_H_
#define QM_TB_CAPABILITY_H_

#include <cstdint>

namespace qm::tb::cap {

constexpr const char* kMark = "~qm";
constexpr int kMaxAckData = 64;
constexpr int kMaxFields = 8;
constexpr int kMaxName = 12;

// The capability of a short-message reader: it keeps announced senders'
// messages between reads, filters their copies and acknowledges them again.
constexpr const char* kMessages = "msg";

// The capabilities of a file receiver, offered in its acknowledgement of a
// description: "win=N", it takes blocks sent up to N ahead of its last
// acknowledgement (it acknowledges cumulatively: the number of the last
// block it stored in order); "wrap", block numbers that follow 65535 with
// 1 rather than 0.
constexpr const char* kFileWindow = "win";
constexpr const char* kFileWrap = "wrap";
// "buf=N": the bytes of datagrams its socket holds as the system counts
// them; a sender keeps no more in flight than fit.
constexpr const char* kFileBuffer = "buf";

struct Field {
  char name[kMaxName + 1] = {};
  bool has_value = false;
  std::uint32_t value = 0;
};

struct Offer {
  int count = 0;
  Field fields[kMaxFields];

  // Adds a field; false when the name breaks the grammar, the value has
  // more than 9 digits, or the offer is full.
  bool Add(const char* name);
  bool Add(const char* name, std::uint32_t value);
  bool Has(const char* name) const;
  // The value of a field that has one.
  bool Value(const char* name, std::uint32_t* value) const;
};

// Writes "1" and the mark, then the offer's fields, with a terminator, into
// out (room bytes). Returns the length without the terminator, or -1 when
// it would not fit room or kMaxAckData.
int FormatAck(const Offer& offer, char* out, int room);

// Reads acknowledgement data (length bytes, no terminator needed). True when
// they carry the mark after their leading "1"; the fields then fill offer.
// False for data of the original kind and for data that break the grammar.
bool ParseAck(const char* data, int length, Offer* offer);

// Sender announcement in a message packet's number field.
constexpr std::uint16_t kSenderBit = 0x8000;
constexpr int kListenUnitMs = 10;
constexpr int kMaxListenMs = 0x7FFF * kListenUnitMs;

// The number field of a copy whose sender waits listen_ms more for its
// acknowledgement (rounded down, capped; a negative wait counts as 0).
std::uint16_t MessageNumber(std::int64_t listen_ms);

// Whether a message's number field announces a sender of this library; its
// wait in *listen_ms.
bool ParseMessageNumber(std::uint16_t number, int* listen_ms);

}  // namespace qm::tb::cap

#endif  // QM_TB_CAPABILITY_H_
