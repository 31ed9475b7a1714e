#include "tb/packet.h"

#include <cstring>

#include "text/convert.h"

namespace qm::tb {
namespace {

void PutU16(char* out, std::uint16_t v) {
  out[0] = static_cast<char>(v & 0xFF);
  out[1] = static_cast<char>(v >> 8);
}

// The casts to unsigned char keep a byte of 0x80 or more from being sign-extended: FF 01 reads as
// 0x01FF, 511.
std::uint16_t GetU16(const char* in) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(in[0]) |
                                    static_cast<unsigned char>(in[1]) << 8);
}

// The number at the start of a fixed-width field, read as atoi reads a
// terminated copy of the field.
std::int32_t FieldNumber(const char* field, int width) {
  // The width must stay below 16 to leave room for the terminator.
  char copy[16];
  std::memcpy(copy, field, static_cast<size_t>(width));
  copy[width] = '\0';
  return LeadingDecimal(copy);
}

}  // namespace

void TbPacket::SetData(const char* bytes, int count) {
  if (count < 0) count = 0;
  if (count > kMaxData) count = kMaxData;
  // memmove, because the bytes may lie inside this packet's own data.
  if (count > 0) std::memmove(data, bytes, static_cast<size_t>(count));
  data[count] = '\0';
  length = static_cast<std::uint16_t>(count);
}

bool TbPacket::CarriesNoChecksum() const {
  return std::memcmp(checksum, kNoChecksum, kChecksumDigits) == 0;
}

// Writes exactly `width` characters and no terminator. With width 5, 42 gives 00042 and 123456
// gives 12345.
void FormatDecimalField(std::uint32_t value, int width, char* out) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  // digits[] holds the number backwards; a longer number keeps its leading
  // digits.
  int pad = width > n ? width - n : 0;
  for (int i = 0; i < pad; ++i) out[i] = '0';
  // For 42 in width 5, pad is 3, so i = 3 takes digits[1], the 4, and i = 4 takes digits[0], the
  // 2.
  for (int i = pad; i < width; ++i) out[i] = digits[n - 1 - (i - pad)];
}

void ChecksumDigits(const char* data, std::size_t length, std::uint16_t width, char* out12) {
  // Any width other than 16 selects CRC-32. Its largest value has ten digits, so twelve places
  // never cut it.
  std::uint32_t value = width == 16 ? Crc16Modbus(data, length) : Crc32(data, length);
  FormatDecimalField(value, kChecksumDigits, out12);
}

void ChecksumDigits(const TbPacket& p, std::uint16_t width, char* out12) {
  ChecksumDigits(p.data, p.length, width, out12);
}

void StampChecksum(TbPacket* p, std::uint16_t width) { ChecksumDigits(*p, width, p->checksum); }

namespace {

// Gives 1 for a match, 0 for a failed test or an unknown kind, and -1 for a wrong length. The
// length flag counts only for a packet without a checksum; otherwise the digits alone decide.
// `computed` is filled only when a checksum was really calculated.
int Check(std::uint16_t kind, const char* checksum, const char* data, std::size_t length,
          int length_flag, std::uint16_t width, char* computed) {
  if (std::memcmp(checksum, kNoChecksum, kChecksumDigits) == 0) {
    return length_flag == kLengthMismatch ? -1 : 1;
  }
  if (kind != kKindMessage && kind != kKindAck && kind != kKindFile) return 0;
  char ours[kChecksumDigits];
  ChecksumDigits(data, length, width, ours);
  if (computed) std::memcpy(computed, ours, kChecksumDigits);
  return std::memcmp(ours, checksum, kChecksumDigits) == 0 ? 1 : 0;
}

}  // namespace

int CheckChecksum(const TbPacket& p, int length_flag, std::uint16_t width, char* computed) {
  return Check(p.kind, p.checksum, p.data, p.length, length_flag, width, computed);
}

int CheckChecksum(const DecodedView& v, std::uint16_t width, char* computed) {
  return Check(v.header.kind, v.header.checksum, v.data, v.length, v.length_flag, width, computed);
}

void EncodeBinaryHeader(const PacketHeader& h, std::uint16_t length, char* out) {
  PutU16(out, h.kind);
  PutU16(out + 2, h.serial);
  PutU16(out + 4, h.number);
  std::memcpy(out + 6, h.checksum, kChecksumDigits);
  PutU16(out + 18, length);
}

int EncodeBinary(const TbPacket& p, char* out) {
  EncodeBinaryHeader(PacketHeader{p.kind, p.serial, p.number, p.checksum}, p.length, out);
  std::memcpy(out + kHeaderBytes, p.data, p.length);
  return kHeaderBytes + p.length;
}

// `data` must end in a zero byte. It is converted first because the length field counts the UTF-8
// bytes, known only afterwards.
int EncodeTextFrom(const PacketHeader& h, const char* data, char* out) {
  // The data travel as text: the conversion takes them up to their first
  // zero byte.
  int utf8_length = text::Gb2312ToUtf8(out + kTextHeaderBytes, data);
  out[0] = static_cast<char>(h.kind & 0xFF);
  FormatDecimalField(h.serial, 5, out + 1);
  FormatDecimalField(h.number, 5, out + 6);
  std::memcpy(out + 11, h.checksum, kChecksumDigits);
  FormatDecimalField(static_cast<std::uint32_t>(utf8_length), 5, out + 23);
  return kTextHeaderBytes + utf8_length;
}

int EncodeText(const TbPacket& p, char* out) {
  char text[kMaxData + 1];
  // The copy guarantees the terminator the conversion stops at; p.length may be at most kMaxData.
  std::memcpy(text, p.data, p.length);
  text[p.length] = '\0';
  return EncodeTextFrom(PacketHeader{p.kind, p.serial, p.number, p.checksum}, text, out);
}

namespace {

bool ParseTextFields(const char* datagram, int size, PacketHeader* h,
                     std::uint32_t* declared_length) {
  if (size <= kTextHeaderBytes) return false;
  h->kind = static_cast<unsigned char>(datagram[0]);
  h->serial = static_cast<std::uint16_t>(FieldNumber(datagram + 1, 5));
  h->number = static_cast<std::uint16_t>(FieldNumber(datagram + 6, 5));
  h->checksum = datagram + 11;
  *declared_length = static_cast<std::uint32_t>(FieldNumber(datagram + 23, 5));
  return true;
}

}  // namespace

int ParseTextHeader(const char* datagram, int size, TbPacket* p, std::uint32_t* declared_length) {
  PacketHeader h;
  if (!ParseTextFields(datagram, size, &h, declared_length)) return -1;
  p->kind = h.kind;
  p->serial = h.serial;
  p->number = h.number;
  std::memcpy(p->checksum, h.checksum, kChecksumDigits);
  return 1;
}

int DecodeBinary(const char* datagram, int size, TbPacket* p, int* length_flag) {
  if (size <= kHeaderBytes) return kTooShort;
  std::uint16_t length = GetU16(datagram + 18);
  // Tested before the first write to p, so a refused datagram leaves the packet as it was.
  if (length > kMaxData) return kDoesNotFit;
  p->kind = GetU16(datagram);
  p->serial = GetU16(datagram + 2);
  p->number = GetU16(datagram + 4);
  std::memcpy(p->checksum, datagram + 6, kChecksumDigits);
  p->length = length;
  int arrived = size - kHeaderBytes;
  int copied = arrived < length ? arrived : length;
  std::memcpy(p->data, datagram + kHeaderBytes, static_cast<size_t>(copied));
  // Clears the rest of the buffer, terminator included. If 4 of 10 counted bytes arrived, length
  // stays 10 and the checksum runs over the 4 bytes and six zeros.
  std::memset(p->data + copied, 0, static_cast<size_t>(kMaxData + 1 - copied));
  // Bytes after the counted data are ignored: the length field governs.
  if (arrived < length) *length_flag = kLengthMismatch;
  return kDecoded;
}

// The buffer needs room for the header, the counted data and one more byte, even when fewer bytes
// arrived. length_flag is written only on a mismatch, so the caller sets its starting value.
int DecodeBinaryInPlace(char* datagram, int size, DecodedView* v) {
  if (size <= kHeaderBytes) return kTooShort;
  std::uint16_t length = GetU16(datagram + 18);
  if (length > kMaxData) return kDoesNotFit;
  v->header.kind = GetU16(datagram);
  v->header.serial = GetU16(datagram + 2);
  v->header.number = GetU16(datagram + 4);
  v->header.checksum = datagram + 6;
  v->length = length;
  v->data = datagram + kHeaderBytes;
  int arrived = size - kHeaderBytes;
  if (arrived < length) {
    // As DecodeBinary: bytes that did not arrive read as zeros.
    std::memset(datagram + size, 0, static_cast<size_t>(length - arrived));
    v->length_flag = kLengthMismatch;
  }
  // Overwrites the byte after the counted data, which may be a surplus byte of the datagram.
  datagram[kHeaderBytes + length] = '\0';
  return kDecoded;
}

int DecodeTextInto(const char* datagram, int size, char* scratch, DecodedView* v) {
  std::uint32_t declared = 0;
  if (!ParseTextFields(datagram, size, &v->header, &declared)) return kBadHeader;
  int converted = text::Utf8ToGb2312(scratch, datagram + kTextHeaderBytes);
  if (converted > kMaxData) return kDoesNotFit;
  v->length = static_cast<std::uint16_t>(converted);
  v->data = scratch;
  // The declared length is compared with the UTF-8 bytes that arrived, not with the converted
  // length. A negative field becomes a huge unsigned number and so never matches.
  v->length_flag = declared == static_cast<std::uint32_t>(size - kTextHeaderBytes)
                       ? static_cast<int>(declared)
                       : kLengthMismatch;
  return kDecoded;
}

void CopyToPacket(const DecodedView& v, TbPacket* p) {
  p->kind = v.header.kind;
  p->serial = v.header.serial;
  p->number = v.header.number;
  std::memcpy(p->checksum, v.header.checksum, kChecksumDigits);
  p->SetData(v.data, v.length);
}

int DecodeText(const char* datagram, int size, TbPacket* p, int* length_flag, char* scratch) {
  DecodedView v;
  int rc = DecodeTextInto(datagram, size, scratch, &v);
  if (rc != kDecoded) return rc;
  CopyToPacket(v, p);
  *length_flag = v.length_flag;
  return kDecoded;
}

std::int32_t LeadingDecimal(const char* text) {
  const char* s = text;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  std::int64_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    // Stops growing once past 2147483648, so the 64-bit value cannot overflow however many digits
    // follow. 4294967295 is still taken whole, then clamped to 2147483647 below.
    if (value <= 2147483648LL) value = value * 10 + (*s - '0');
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return 2147483647;
  if (value < -2147483647LL - 1) return -2147483647 - 1;
  return static_cast<std::int32_t>(value);
}

}  // namespace qm::tb
