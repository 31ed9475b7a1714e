// The datagram channel's wire format as the tests write and read it, done
// here independently of the library: raw peers of the tests build and check
// datagrams with it. Text-form data must be ASCII here (the conversion is
// the library's).
#ifndef QM_TESTS_SUPPORT_TB_WIRE_H_
#define QM_TESTS_SUPPORT_TB_WIRE_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace qmtest::wire {

inline std::uint32_t Crc32(const std::string& s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

inline std::uint16_t Crc16(const std::string& s) {
  std::uint16_t c = 0xFFFF;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
  }
  return c;
}

// The 12 checksum digits of data for a checksum width.
inline std::string Digits(const std::string& data, int width) {
  char out[16];
  std::snprintf(out, sizeof out, "%012lu",
                static_cast<unsigned long>(width == 16 ? Crc16(data) : Crc32(data)));
  return out;
}

struct Packet {
  int kind = 0;
  int serial = 0;
  int number = 0;
  std::string checksum = "000000000000";
  std::string data;
  int declared = -1;  // the length field as it came
};

inline Packet Make(int kind, int serial, int number, const std::string& data, int width) {
  Packet p;
  p.kind = kind;
  p.serial = serial;
  p.number = number;
  p.data = data;
  p.checksum = Digits(data, width);
  return p;
}

inline std::string Field(unsigned value, int width) {
  char out[16];
  std::snprintf(out, sizeof out, "%0*u", width, value);
  return out;
}

inline std::string Encode(const Packet& p, bool text) {
  std::string out;
  if (text) {
    out += static_cast<char>(p.kind & 0xFF);
    out += Field(static_cast<unsigned>(p.serial), 5) + Field(static_cast<unsigned>(p.number), 5);
    out += p.checksum;
    out += Field(static_cast<unsigned>(p.data.size()), 5);
    return out + p.data;
  }
  auto u16 = [&out](unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  u16(static_cast<unsigned>(p.kind));
  u16(static_cast<unsigned>(p.serial));
  u16(static_cast<unsigned>(p.number));
  out += p.checksum;
  u16(static_cast<unsigned>(p.data.size()));
  return out + p.data;
}

inline bool Decode(const std::string& dg, bool text, Packet* p) {
  if (text) {
    if (dg.size() <= 28) return false;
    p->kind = static_cast<unsigned char>(dg[0]);
    p->serial = std::stoi(dg.substr(1, 5));
    p->number = std::stoi(dg.substr(6, 5));
    p->checksum = dg.substr(11, 12);
    p->declared = std::stoi(dg.substr(23, 5));
    p->data = dg.substr(28);
    return true;
  }
  if (dg.size() <= 20) return false;
  auto u16 = [&dg](size_t at) {
    return static_cast<unsigned char>(dg[at]) | static_cast<unsigned char>(dg[at + 1]) << 8;
  };
  p->kind = u16(0);
  p->serial = u16(2);
  p->number = u16(4);
  p->checksum = dg.substr(6, 12);
  p->declared = u16(18);
  p->data = dg.substr(20);
  return true;
}

}  // namespace qmtest::wire

#endif  // QM_TESTS_SUPPORT_TB_WIRE_H_
