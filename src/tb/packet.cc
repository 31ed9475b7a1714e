#include "tb/packet.h"

#include <cstring>

#include "text/convert.h"

namespace qm::tb {
namespace {

void PutU16(char* out, std::uint16_t v) {
  out[0] = static_cast<char>(v & 0xFF);
  out[1] = static_cast<char>(v >> 8);
}

std::uint16_t GetU16(const char* in) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(in[0]) |
                                    static_cast<unsigned char>(in[1]) << 8);
}

// The number at the start of a fixed-width field, read as atoi reads a
// terminated copy of the field.
std::int32_t FieldNumber(const char* field, int width) {
  char copy[16];
  std::memcpy(copy, field, static_cast<size_t>(width));
  copy[width] = '\0';
  return LeadingDecimal(copy);
}

}  // namespace

void TbPacket::SetData(const char* bytes, int count) {
  if (count < 0) count = 0;
  if (count > kMaxData) count = kMaxData;
  if (count > 0) std::memmove(data, bytes, static_cast<size_t>(count));
  data[count] = '\0';
  length = static_cast<std::uint16_t>(count);
}

bool TbPacket::CarriesNoChecksum() const {
  return std::memcmp(checksum, kNoChecksum, kChecksumDigits) == 0;
}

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
  for (int i = pad; i < width; ++i) out[i] = digits[n - 1 - (i - pad)];
}

void ChecksumDigits(const TbPacket& p, std::uint16_t width, char* out12) {
  std::uint32_t value = width == 16 ? Crc16Modbus(p.data, p.length) : Crc32(p.data, p.length);
  FormatDecimalField(value, kChecksumDigits, out12);
}

void StampChecksum(TbPacket* p, std::uint16_t width) { ChecksumDigits(*p, width, p->checksum); }

int EncodeBinary(const TbPacket& p, char* out) {
  PutU16(out, p.kind);
  PutU16(out + 2, p.serial);
  PutU16(out + 4, p.number);
  std::memcpy(out + 6, p.checksum, kChecksumDigits);
  PutU16(out + 18, p.length);
  std::memcpy(out + kHeaderBytes, p.data, p.length);
  return kHeaderBytes + p.length;
}

int EncodeText(const TbPacket& p, char* out) {
  // The data travel as text: the conversion takes them up to their first
  // zero byte.
  char text[kMaxData + 1];
  std::memcpy(text, p.data, p.length);
  text[p.length] = '\0';
  int utf8_length = text::Gb2312ToUtf8(out + kTextHeaderBytes, text);
  out[0] = static_cast<char>(p.kind & 0xFF);
  FormatDecimalField(p.serial, 5, out + 1);
  FormatDecimalField(p.number, 5, out + 6);
  std::memcpy(out + 11, p.checksum, kChecksumDigits);
  FormatDecimalField(static_cast<std::uint32_t>(utf8_length), 5, out + 23);
  return kTextHeaderBytes + utf8_length;
}

int ParseTextHeader(const char* datagram, int size, TbPacket* p, std::uint32_t* declared_length) {
  if (size <= kTextHeaderBytes) return -1;
  p->kind = static_cast<unsigned char>(datagram[0]);
  p->serial = static_cast<std::uint16_t>(FieldNumber(datagram + 1, 5));
  p->number = static_cast<std::uint16_t>(FieldNumber(datagram + 6, 5));
  std::memcpy(p->checksum, datagram + 11, kChecksumDigits);
  std::int32_t declared = FieldNumber(datagram + 23, 5);
  *declared_length = static_cast<std::uint32_t>(declared);
  return 1;
}

int DecodeBinary(const char* datagram, int size, TbPacket* p, int* length_flag) {
  if (size <= kHeaderBytes) return kTooShort;
  std::uint16_t length = GetU16(datagram + 18);
  if (length > kMaxData) return kDoesNotFit;
  p->kind = GetU16(datagram);
  p->serial = GetU16(datagram + 2);
  p->number = GetU16(datagram + 4);
  std::memcpy(p->checksum, datagram + 6, kChecksumDigits);
  p->length = length;
  int arrived = size - kHeaderBytes;
  int copied = arrived < length ? arrived : length;
  std::memcpy(p->data, datagram + kHeaderBytes, static_cast<size_t>(copied));
  std::memset(p->data + copied, 0, static_cast<size_t>(kMaxData + 1 - copied));
  if (arrived != length) *length_flag = kLengthMismatch;
  return kDecoded;
}

int DecodeText(const char* datagram, int size, TbPacket* p, int* length_flag, char* scratch) {
  std::uint32_t declared = 0;
  TbPacket header;
  if (ParseTextHeader(datagram, size, &header, &declared) != 1) return kBadHeader;
  int converted = text::Utf8ToGb2312(scratch, datagram + kTextHeaderBytes);
  if (converted > kMaxData) return kDoesNotFit;
  p->kind = header.kind;
  p->serial = header.serial;
  p->number = header.number;
  std::memcpy(p->checksum, header.checksum, kChecksumDigits);
  p->SetData(scratch, converted);
  *length_flag = declared == static_cast<std::uint32_t>(size - kTextHeaderBytes)
                     ? static_cast<int>(declared)
                     : kLengthMismatch;
  return kDecoded;
}

std::int32_t LeadingDecimal(const char* text) {
  const char* s = text;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  std::int64_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (value <= 2147483648LL) value = value * 10 + (*s - '0');
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return 2147483647;
  if (value < -2147483647LL - 1) return -2147483647 - 1;
  return static_cast<std::int32_t>(value);
}

}  // namespace qm::tb
