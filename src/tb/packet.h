// The datagram of the channels: TbPacket, its two wire forms and its
// checksums. Pure byte work, no sockets: every field is written and read
// byte by byte, least significant byte first, whatever the machine.
//
// Binary form: kind, serial, number (2 bytes each), 12 checksum digits,
// length (2 bytes), then length data bytes.
// Text form: the kind's low byte, serial and number as 5 decimal digits
// each, the 12 checksum digits, the length of the UTF-8 data as 5 digits,
// then the data converted from GB2312 to UTF-8 (text only: the conversion
// stops at the first zero byte).
//
// What does not fit a record is refused, never stored past it: a binary
// length field above 8000, and text-form data that converts to more than
// 8000 bytes. A binary datagram longer than its header and data is cut to
// them (its length field says how much counts).
#ifndef QM_TB_PACKET_H_
#define QM_TB_PACKET_H_

#include <cstddef>
#include <cstdint>

#include "tb/crc.h"

namespace qm::tb {

constexpr int kMaxData = 8000;
constexpr int kHeaderBytes = 20;
constexpr int kTextHeaderBytes = 28;
constexpr int kChecksumDigits = 12;
// The UTF-8 form of kMaxData bytes of GB2312 is at most 1.5 times as long.
constexpr int kMaxTextDatagram = kTextHeaderBytes + kMaxData * 3 / 2 + 4;

enum Kind : std::uint16_t {
  kKindMessage = 4,
  kKindAck = 5,
  kKindFile = 128,
};

// The checksum field of a packet that carries none.
constexpr const char* kNoChecksum = "000000000000";

struct TbPacket {
  std::uint16_t kind = 0;
  std::uint16_t serial = 0;
  std::uint16_t number = 0;
  char checksum[kChecksumDigits] = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0'};
  std::uint16_t length = 0;
  char data[kMaxData + 1] = {};  // room for a terminator after received data

  // Sets the data (at most kMaxData bytes) and a terminator after it.
  void SetData(const char* bytes, int count);
  bool CarriesNoChecksum() const;
};

// Writes value as decimal digits into width characters, no terminator:
// padded on the left with '0', or cut to its leading digits.
void FormatDecimalField(std::uint32_t value, int width, char* out);

// The 12 checksum digits of data[0, length) for a checksum width: 16 gives
// CRC-16/MODBUS, anything else CRC-32.
void ChecksumDigits(const char* data, std::size_t length, std::uint16_t width, char* out12);
void ChecksumDigits(const TbPacket& p, std::uint16_t width, char* out12);
// Writes the checksum of the packet's data into its checksum field.
void StampChecksum(TbPacket* p, std::uint16_t width);

// The receiver's checksum test: 1 accepted (also a packet without checksum
// whose length agrees), 0 mismatch (or a kind that is never checked: only
// 4, 5 and 128 are), -1 no checksum and the length flag says the length
// disagreed. `computed`, when given, receives the 12 digits computed (left
// untouched when none were).
int CheckChecksum(const TbPacket& p, int length_flag, std::uint16_t width,
                  char* computed = nullptr);

// The binary datagram: kHeaderBytes + length bytes into out.
// REQUIRES: p.length <= kMaxData; out holds kHeaderBytes + kMaxData bytes.
int EncodeBinary(const TbPacket& p, char* out);

// The text datagram into out; its size.
// REQUIRES: p.length <= kMaxData; out holds kMaxTextDatagram bytes.
int EncodeText(const TbPacket& p, char* out);

// The header fields of a packet whose data lie elsewhere.
struct PacketHeader {
  std::uint16_t kind = 0;
  std::uint16_t serial = 0;
  std::uint16_t number = 0;
  const char* checksum = kNoChecksum;  // 12 digits
};

// The binary header of `length` data bytes into out[0, kHeaderBytes).
void EncodeBinaryHeader(const PacketHeader& h, std::uint16_t length, char* out);

// The text datagram of data that end in a zero byte at data[length] (the
// conversion reads them up to their first zero byte) into out; its size.
// REQUIRES: length <= kMaxData; out holds kMaxTextDatagram bytes.
int EncodeTextFrom(const PacketHeader& h, const char* data, char* out);

// A received datagram decoded where it lies: the header fields, and the
// data with a zero byte after them.
struct DecodedView {
  PacketHeader header;
  std::uint16_t length = 0;
  const char* data = nullptr;
  int length_flag = 0;  // kLengthMismatch, as the decoders below set it
};

// Copies a decoded view's header and data into a packet record.
void CopyToPacket(const DecodedView& v, TbPacket* p);

// Decodes a binary datagram in its buffer, without copying its data.
// Counted bytes that did not arrive are zeroed in the buffer, and the byte
// after the counted data is made a zero.
// REQUIRES: the buffer holds kHeaderBytes + kMaxData + 1 bytes.
int DecodeBinaryInPlace(char* datagram, int size, DecodedView* v);

// Decodes a text datagram (zero-terminated at datagram[size]), converting
// its data into scratch, where the view's data then lie.
// REQUIRES: scratch holds size + 1 bytes.
int DecodeTextInto(const char* datagram, int size, char* scratch, DecodedView* v);

// CheckChecksum of a view.
int CheckChecksum(const DecodedView& v, std::uint16_t width, char* computed = nullptr);

// Reads the 28-byte text header of a datagram of `size` bytes: kind, serial,
// number, checksum and the declared data length. Each number field is the
// decimal number at its start (0 without leading digits). Returns 1, or -1
// for a datagram of 28 bytes or fewer.
int ParseTextHeader(const char* datagram, int size, TbPacket* p, std::uint32_t* declared_length);

enum DecodeResult : int {
  kDecoded = 1,
  kTooShort = -2,    // 20 bytes or fewer
  kBadHeader = -3,   // a text header that cannot be read (28 bytes or fewer)
  kDoesNotFit = -4,  // the data would not fit a record
};

// The length flag of a decoded packet: kLengthMismatch when the data that
// arrived differ in size from the length the header declares.
constexpr int kLengthMismatch = -1;

// Decodes a binary datagram into p. The length field governs: bytes after
// the counted data are ignored. Bytes the header counts but that did not
// arrive read as zeros, and set the length flag to kLengthMismatch, as a
// size that disagrees does in the text form.
int DecodeBinary(const char* datagram, int size, TbPacket* p, int* length_flag);

// Decodes a text datagram (zero-terminated at datagram[size]) into p,
// converting its data to GB2312. The length flag becomes the declared
// length, or kLengthMismatch.
// REQUIRES: scratch holds size + 1 bytes.
int DecodeText(const char* datagram, int size, TbPacket* p, int* length_flag, char* scratch);

// The decimal number at the start of a text, as the C library's atoi reads
// it (blanks, a sign, digits); values beyond 32 bits saturate.
std::int32_t LeadingDecimal(const char* text);

}  // namespace qm::tb

#endif  // QM_TB_PACKET_H_
