// The packet codec of the datagram channels: checksums, fields, both wire
// forms, and what happens to datagrams that do not fit a record.
#include "tb/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "support/hex.h"
#include "support/testenv.h"

namespace {

using qmtest::Hex;

using qm::tb::TbPacket;

// Exercises the packet codec from both ends. Packets built in memory are stamped with a checksum
// and encoded, while the decoders are fed datagrams assembled byte by byte, so an encoder mistake
// cannot hide a matching decoder mistake. The binary form has a 20-byte header with low-byte-first
// integers; the text form has a 28-byte header with decimal fields and carries its data as UTF-8,
// though the record holds GB2312. Both decoders return a result code and report a length
// disagreement through a separate flag, and neither compares the checksum with the data.
std::string Digits(const TbPacket& p) { return std::string(p.checksum, 12); }

// Leaves the checksum field alone, so a test that compares its digits has to call StampChecksum
// after this.
TbPacket Packet(std::uint16_t kind, std::uint16_t serial, std::uint16_t number,
                const std::string& data) {
  TbPacket p;
  p.kind = kind;
  p.serial = serial;
  p.number = number;
  p.SetData(data.data(), static_cast<int>(data.size()));
  return p;
}

TEST(TbChecksum, KnownValuesInTwelveDigits) {
  struct Case {
    const char* data;
    int width;
    const char* digits;
  };
  const Case cases[] = {
      {"123456789", 16, "000000019255"},  // CRC-16/MODBUS check value 0x4B37
      {"abc", 16, "000000022345"},
      {"123456789", 32, "003421780262"},  // CRC-32 check value 0xCBF43926
      {"abc", 32, "000891568578"},
      {"1", 32, "002212294583"},
      {"abc", 0, "000891568578"},  // any width but 16 is CRC-32
      {"abc", 17, "000891568578"},
      {"", 16, "000000065535"},  // nothing: the initial value, 0xFFFF
      {"", 32, "000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " width " + std::to_string(c.width));
    TbPacket p = Packet(4, 0, 0, c.data);
    qm::tb::StampChecksum(&p, static_cast<std::uint16_t>(c.width));
    EXPECT_EQ(Digits(p), c.digits);
  }
}

TEST(TbChecksum, FastCrc32AgreesWithTheBitwiseDefinitionAtEveryLengthAndOffset) {
  // The 16 spare bytes keep the longest case inside the string: offset 7 plus 8000 bytes ends at
  // 8007 of 8016.
  std::string data(8000 + 16, '\0');
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats, and a misplaced
  // or swapped byte changes the sum.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  // The reference takes one bit at a time, lowest first, with the reflected polynomial. It is slow
  // but has no table that could be wrong in the same way as the code under test.
  auto bitwise = [](const unsigned char* p, size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Eight consecutive offsets give every alignment to an eight-byte word, wherever the string's
  // buffer starts. The lengths on either side of 8 and 16 and just below 8000 leave different
  // numbers of bytes over after whole groups of eight.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 4000u, 7999u, 8000u}) {
      ASSERT_EQ(qm::tb::Crc32(bytes + offset, n), bitwise(bytes + offset, n))
          << "offset " << offset << " length " << n;
    }
  }
}

TEST(TbFields, FormatDecimalFieldPadsOrKeepsTheLeadingDigits) {
  struct Case {
    std::uint32_t value;
    int width;
    const char* text;
  };
  const Case cases[] = {
      {7, 5, "00007"},         {123456, 5, "12345"}, {0, 5, "00000"},
      {99999, 5, "99999"},     {65535, 5, "65535"},  {4294967295u, 12, "004294967295"},
      {4294967295u, 3, "429"},
  };
  for (const Case& c : cases) {
    char out[16];
    std::memset(out, '#', sizeof out);
    qm::tb::FormatDecimalField(c.value, c.width, out);
    EXPECT_EQ(std::string(out, static_cast<size_t>(c.width)), c.text);
    EXPECT_EQ(out[c.width], '#') << "no terminator is written";
  }
}

TEST(TbFields, LeadingDecimalReadsLikeAtoiAndSaturates) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  const Case cases[] = {{"1", 1},
                        {"0", 0},
                        {"75", 75},
                        {"  42x", 42},
                        {"-41", -41},
                        {"+8", 8},
                        {"abc", 0},
                        {"", 0},
                        {"2147483647", 2147483647},
                        {"2147483648", 2147483647},
                        {"99999999999999999999", 2147483647},
                        {"-2147483648", -2147483647 - 1},
                        {"-99999999999", -2147483647 - 1}};
  for (const Case& c : cases) EXPECT_EQ(qm::tb::LeadingDecimal(c.text), c.value) << c.text;
}

TEST(TbWireForm, TheExampleAcknowledgementInBothForms) {
  TbPacket ack = Packet(5, 1234, 7, "1");
  qm::tb::StampChecksum(&ack, 32);
  ASSERT_EQ(Digits(ack), "002212294583");

  char binary[qm::tb::kHeaderBytes + qm::tb::kMaxData];
  int n = qm::tb::EncodeBinary(ack, binary);
  EXPECT_EQ(Hex(std::string(binary, static_cast<size_t>(n))),
            "0500D2040700" + Hex("002212294583") + "010031");

  char text[qm::tb::kMaxTextDatagram];
  n = qm::tb::EncodeText(ack, text);
  EXPECT_EQ(std::string(text, static_cast<size_t>(n)), std::string("\x05") +
                                                           "01234"
                                                           "00007"
                                                           "002212294583"
                                                           "00001"
                                                           "1");
}

TEST(TbWireForm, TextFormConvertsTheDataAndDeclaresTheUtf8Length) {
  // 中文 in GB2312, and a zero byte that ends the text.
  TbPacket p = Packet(128, 65535, 3, std::string("a\xD6\xD0\xCE\xC4", 5) + std::string("\0zz", 3));
  qm::tb::StampChecksum(&p, 16);
  char text[qm::tb::kMaxTextDatagram];
  int n = qm::tb::EncodeText(p, text);
  // The record holds eight bytes, but conversion stops at the zero. What is left is one letter and
  // two Chinese characters of three UTF-8 bytes each, so 1 + 2 * 3 = 7 follow the header.
  ASSERT_EQ(n, 28 + 7);
  EXPECT_EQ(static_cast<unsigned char>(text[0]), 0x80);
  EXPECT_EQ(std::string(text + 1, 10), "6553500003");
  // The checksum covers the record's own bytes, not those on the wire, so a receiver has to
  // convert the data back before it can verify it.
  EXPECT_EQ(std::string(text + 11, 12), Digits(p)) << "the checksum of the GB2312 data";
  EXPECT_EQ(std::string(text + 23, 5), "00007");
  EXPECT_EQ(Hex(std::string(text + 28, 7)), "61E4B8ADE69687");
}

TEST(TbWireForm, FullGb2312BlockFitsTheTextDatagramBuffer) {
  std::string chinese;
  while (chinese.size() < 8000) chinese += "\xD6\xD0";
  TbPacket p = Packet(4, 1, 0, chinese);
  // Data grows by half at worst here: 4000 characters of two bytes become 4000 of three. The 16
  // marks behind the permitted size reveal an encoder that writes past it.
  std::string buffer(qm::tb::kMaxTextDatagram + 16, '#');
  int n = qm::tb::EncodeText(p, &buffer[0]);
  EXPECT_EQ(n, 28 + 12000);
  EXPECT_EQ(buffer.substr(qm::tb::kMaxTextDatagram), std::string(16, '#'));
}

TEST(TbTextHeader, ParseReadsEachFieldAsTheNumberAtItsStart) {
  TbPacket p;
  std::uint32_t declared = 0;
  std::string dg = std::string("\x05") +
                   "01234"
                   "00007"
                   "002212294583"
                   "00001"
                   "1";
  ASSERT_EQ(qm::tb::ParseTextHeader(dg.data(), static_cast<int>(dg.size()), &p, &declared), 1);
  EXPECT_EQ(p.kind, 5);
  EXPECT_EQ(p.serial, 1234);
  EXPECT_EQ(p.number, 7);
  EXPECT_EQ(Digits(p), "002212294583");
  EXPECT_EQ(declared, 1u);

  // Fields without leading digits read as 0; digits stop at the field's end.
  dg = std::string("\xFF") +
       "12x45"
       "abcde"
       "000000000000"
       "9zzzz"
       "data";
  ASSERT_EQ(qm::tb::ParseTextHeader(dg.data(), static_cast<int>(dg.size()), &p, &declared), 1);
  EXPECT_EQ(p.kind, 255);
  EXPECT_EQ(p.serial, 12);
  EXPECT_EQ(p.number, 0);
  EXPECT_EQ(declared, 9u);

  EXPECT_EQ(qm::tb::ParseTextHeader(dg.data(), 28, &p, &declared), -1);
  EXPECT_EQ(qm::tb::ParseTextHeader(dg.data(), 29, &p, &declared), 1);
}

// Decoding copies of datagrams held in buffers of exactly their size (plus
// the terminator a read adds), so that a read past them is a fault the
// sanitizers report.
struct Decoded {
  int rc;
  TbPacket p;
  // A value no case here declares as its length, so a decoder that leaves the flag alone can be
  // told from one that writes it.
  int flag = 12345;
};

Decoded DecodeBinary(const std::string& dg) {
  std::unique_ptr<char[]> copy(new char[dg.size() + 1]);
  std::memcpy(copy.get(), dg.data(), dg.size());
  copy[dg.size()] = '\0';
  Decoded d;
  std::memset(d.p.data, 'S', sizeof d.p.data);  // stale bytes of an earlier packet
  d.rc = qm::tb::DecodeBinary(copy.get(), static_cast<int>(dg.size()), &d.p, &d.flag);
  return d;
}

Decoded DecodeText(const std::string& dg) {
  std::unique_ptr<char[]> copy(new char[dg.size() + 1]);
  std::memcpy(copy.get(), dg.data(), dg.size());
  copy[dg.size()] = '\0';
  // The working space is no larger than the datagram plus one byte, so a conversion that writes
  // beyond that is caught as well.
  std::unique_ptr<char[]> scratch(new char[dg.size() + 1]);
  Decoded d;
  d.rc = qm::tb::DecodeText(copy.get(), static_cast<int>(dg.size()), &d.p, &d.flag, scratch.get());
  return d;
}

// Takes the length separately from the data, which lets a case declare a size that differs from
// what it sends. Integers go low byte first: 300 is 0x012C and becomes 2C 01. The digits must be
// at least twelve characters, since twelve are read.
std::string BinaryHeader(std::uint16_t kind, std::uint16_t serial, std::uint16_t number,
                         const char* digits, std::uint16_t length) {
  std::string h;
  for (std::uint16_t v : {kind, serial, number}) {
    h += static_cast<char>(v & 0xFF);
    h += static_cast<char>(v >> 8);
  }
  h += std::string(digits, 12);
  h += static_cast<char>(length & 0xFF);
  h += static_cast<char>(length >> 8);
  return h;
}

TEST(TbDecodeBinary, AWellFormedDatagramGivesTheRecordWithATerminator) {
  Decoded d = DecodeBinary(BinaryHeader(4, 300, 0, "000000022345", 3) + "abc");
  ASSERT_EQ(d.rc, qm::tb::kDecoded);
  EXPECT_EQ(d.p.kind, 4);
  EXPECT_EQ(d.p.serial, 300);
  EXPECT_EQ(d.p.number, 0);
  EXPECT_EQ(Digits(d.p), "000000022345");
  EXPECT_EQ(d.p.length, 3);
  EXPECT_EQ(std::string(d.p.data, 4), std::string("abc\0", 4));
  EXPECT_EQ(d.flag, 12345) << "a size that agrees leaves the flag";
}

TEST(TbDecodeBinary, SizesAroundTheRecord) {
  const std::string full = qmtest::PatternBytes(8000, 1);
  struct Case {
    const char* what;
    std::string datagram;
    int rc;
    int length;
    bool mismatch;
  };
  const Case cases[] = {
      {"20 bytes: header only", BinaryHeader(5, 1, 1, "000000000000", 0), qm::tb::kTooShort, 0,
       false},
      {"21 bytes", BinaryHeader(5, 1, 1, "000000000000", 1) + "1", qm::tb::kDecoded, 1, false},
      {"full block", BinaryHeader(128, 1, 1, "000000000000", 8000) + full, qm::tb::kDecoded, 8000,
       false},
      {"length field above 8000", BinaryHeader(128, 1, 1, "000000000000", 8001) + full + "x",
       qm::tb::kDoesNotFit, 0, false},
      {"length field 65535 on a short datagram",
       BinaryHeader(128, 1, 1, "000000000000", 65535) + "x", qm::tb::kDoesNotFit, 0, false},
      {"40960 bytes with a full block: cut to the block",
       BinaryHeader(128, 1, 1, "000000000000", 8000) + full + std::string(40960 - 8020, 'T'),
       qm::tb::kDecoded, 8000, false},
      {"fewer data than the length field", BinaryHeader(4, 1, 0, "000000000000", 10) + "abc",
       qm::tb::kDecoded, 10, true},
      {"more data than the length field", BinaryHeader(4, 1, 0, "000000000000", 2) + "abc",
       qm::tb::kDecoded, 2, false},
      {"a zero-length packet with a byte after it", BinaryHeader(4, 1, 0, "000000000000", 0) + "z",
       qm::tb::kDecoded, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d = DecodeBinary(c.datagram);
    ASSERT_EQ(d.rc, c.rc);
    if (c.rc != qm::tb::kDecoded) continue;
    EXPECT_EQ(d.p.length, c.length);
    EXPECT_EQ(d.flag == qm::tb::kLengthMismatch, c.mismatch);
    size_t arrived = c.datagram.size() - 20;
    size_t kept = std::min<size_t>(arrived, static_cast<size_t>(c.length));
    EXPECT_EQ(std::string(d.p.data, kept), c.datagram.substr(20, kept));
    // Counted bytes that did not arrive are zeros, never stale data.
    EXPECT_EQ(std::string(d.p.data + kept, static_cast<size_t>(c.length) - kept),
              std::string(static_cast<size_t>(c.length) - kept, '\0'));
    EXPECT_EQ(d.p.data[c.length], '\0');
  }
}

// Joins the fields as given and pads nothing, so the caller must supply 5, 5, 12 and 5 characters
// or the later fields shift.
std::string TextDatagram(char kind, const char* serial, const char* number, const char* digits,
                         const char* length, const std::string& data) {
  return std::string(1, kind) + serial + number + digits + length + data;
}

TEST(TbDecodeText, ConvertsTheDataBackAndFlagsALengthThatDisagrees) {
  Decoded d = DecodeText(
      TextDatagram('\x04', "00300", "00000", "000000000000", "00007", "a\xE4\xB8\xAD\xE6\x96\x87"));
  ASSERT_EQ(d.rc, qm::tb::kDecoded);
  EXPECT_EQ(d.p.kind, 4);
  EXPECT_EQ(d.p.serial, 300);
  EXPECT_EQ(d.p.length, 5);
  EXPECT_EQ(std::string(d.p.data, 6), std::string("a\xD6\xD0\xCE\xC4\0", 6));
  EXPECT_EQ(d.flag, 7) << "the flag carries the declared length";

  d = DecodeText(
      TextDatagram('\x04', "00300", "00000", "000000000000", "00006", "a\xE4\xB8\xAD\xE6\x96\x87"));
  ASSERT_EQ(d.rc, qm::tb::kDecoded);
  EXPECT_EQ(d.flag, qm::tb::kLengthMismatch);
}

TEST(TbDecodeText, HeaderOnlyAndOversizedDatagramsAreRefused) {
  std::string header = TextDatagram('\x05', "00001", "00001", "000000000000", "00000", "");
  ASSERT_EQ(header.size(), 28u);
  EXPECT_EQ(DecodeText(header).rc, qm::tb::kBadHeader);
  EXPECT_EQ(DecodeText(header + "1").rc, qm::tb::kDecoded);

  // The largest datagram a read delivers: ASCII data that would convert to
  // 40932 bytes.
  std::string huge =
      TextDatagram('\x04', "00001", "00000", "000000000000", "40932", std::string(40960 - 28, 'a'));
  EXPECT_EQ(DecodeText(huge).rc, qm::tb::kDoesNotFit);
  // 8000 bytes converted still fit; 8001 do not.
  EXPECT_EQ(DecodeText(TextDatagram('\x04', "00001", "00000", "000000000000", "08000",
                                    std::string(8000, 'a')))
                .p.length,
            8000);
  EXPECT_EQ(DecodeText(TextDatagram('\x04', "00001", "00000", "000000000000", "08001",
                                    std::string(8001, 'a')))
                .rc,
            qm::tb::kDoesNotFit);
  // 12000 bytes of UTF-8 Chinese convert to 8000 bytes: they fit.
  std::string utf8;
  while (utf8.size() < 12000) utf8 += "\xE4\xB8\xAD";
  Decoded d = DecodeText(TextDatagram('\x04', "00001", "00000", "000000000000", "12000", utf8));
  ASSERT_EQ(d.rc, qm::tb::kDecoded);
  EXPECT_EQ(d.p.length, 8000);
}

TEST(TbDecodeText, ADatagramOfTruncatedUtf8DoesNotReadPastItsEnd) {
  // Each tail begins a sequence of two to four bytes and breaks off early. A converter that
  // trusted the lead byte would step over the terminator and out of the exact-size buffer.
  for (const char* tail : {"\xE4", "\xE4\xB8", "\xF0\x9F", "\xC2"}) {
    Decoded d = DecodeText(TextDatagram('\x04', "00001", "00000", "000000000000", "00001", tail));
    EXPECT_EQ(d.rc, qm::tb::kDecoded);
    EXPECT_LE(d.p.length, 2);
  }
}

}  // namespace
