#include "tb/packet.h"

#include <cstring>

#include "text/convert.h"

namespace qm::tb {
namespace {

struct Crc16Table {
  std::uint16_t t[256];
  Crc16Table() {
    for (unsigned i = 0; i < 256; ++i) {
      std::uint16_t c = static_cast<std::uint16_t>(i);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
      t[i] = c;
    }
  }
};

// Slicing by eight: eight tables, eight bytes a step; the same value as
// the one-table form, several times faster on file blocks.
struct Crc32Tables {
  std::uint32_t t[8][256];
  Crc32Tables() {
    for (unsigned i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    for (unsigned i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};

const Crc16Table& Crc16() {
  static const Crc16Table table;
  return table;
}

const Crc32Tables& Crc32T() {
  static const Crc32Tables tables;
  return tables;
}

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

std::uint16_t Crc16Modbus(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  const Crc16Table& table = Crc16();
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ table.t[(crc ^ p[i]) & 0xFF]);
  }
  return crc;
}

std::uint32_t Crc32(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  const Crc32Tables& tb = Crc32T();
  std::uint32_t crc = 0xFFFFFFFFu;
  while (size >= 8) {
    std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                              static_cast<std::uint32_t>(p[2]) << 16 |
                              static_cast<std::uint32_t>(p[3]) << 24);
    crc = tb.t[7][lo & 0xFF] ^ tb.t[6][(lo >> 8) & 0xFF] ^ tb.t[5][(lo >> 16) & 0xFF] ^
          tb.t[4][lo >> 24] ^ tb.t[3][p[4]] ^ tb.t[2][p[5]] ^ tb.t[1][p[6]] ^ tb.t[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ tb.t[0][(crc ^ *p++) & 0xFF];
  return crc ^ 0xFFFFFFFFu;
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

int CheckChecksum(const TbPacket& p, int length_flag, std::uint16_t width, char* computed) {
  if (p.CarriesNoChecksum()) return length_flag == kLengthMismatch ? -1 : 1;
  if (p.kind != kKindMessage && p.kind != kKindAck && p.kind != kKindFile) return 0;
  char ours[kChecksumDigits];
  ChecksumDigits(p, width, ours);
  if (computed) std::memcpy(computed, ours, kChecksumDigits);
  return std::memcmp(ours, p.checksum, kChecksumDigits) == 0 ? 1 : 0;
}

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
  // Bytes after the counted data are ignored: the length field governs.
  if (arrived < length) *length_flag = kLengthMismatch;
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
