// The datagram decoder, text form: any bytes a peer sends, terminated as
// the channel's receive buffer terminates them.
// Properties: the header fields read as the decimal numbers at the start
// of their fields; the data, converted to GB2312, fit the record with a
// terminator; the length flag is raised exactly when the declared length
// is not the size that arrived; the decoded record re-encodes to a
// datagram that decodes to the same record (the same data whenever they
// are text of the code page) and encodes to itself again; the checksums
// in both widths are those of the definitions; the decoder that leaves the
// data in its scratch buffer gives the same packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "tb/packet.h"
#include "tb_checks.h"
#include "text/convert.h"

using qm::tb::kMaxData;
using qm::tb::kMaxTextDatagram;
using qm::tb::kTextHeaderBytes;
using qm::tb::TbPacket;

namespace {

// The field read as atoi reads a terminated copy of it.
int FieldValue(const std::uint8_t* field, int width) {
  char copy[8] = {};
  std::memcpy(copy, field, static_cast<std::size_t>(width));
  return std::atoi(copy);
}

bool SameRecord(const TbPacket& a, const TbPacket& b) {
  return a.kind == b.kind && a.serial == b.serial && a.number == b.number &&
         std::memcmp(a.checksum, b.checksum, 12) == 0 && a.length == b.length &&
         std::memcmp(a.data, b.data, a.length) == 0;
}

// What decoding a datagram of `size` bytes gives, with the buffers a
// channel gives it: the datagram and its terminator, scratch of size + 1.
int Decode(const char* bytes, std::size_t size, TbPacket* p, int* flag) {
  qmfuzz::ExactCopy datagram(bytes, size, true);
  std::unique_ptr<char[]> scratch(new char[size + 1]);
  return qm::tb::DecodeText(datagram.get(), static_cast<int>(size), p, flag, scratch.get());
}

bool HasReplacement(const std::string& utf8) {
  return utf8.find("\xEF\xBF\xBD") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 40960) return 0;
  auto p = std::make_unique<TbPacket>();
  int flag = 12345;
  int rc = Decode(reinterpret_cast<const char*>(data), size, p.get(), &flag);
  if (size <= kTextHeaderBytes) {
    FUZZ_CHECK(rc == qm::tb::kBadHeader);
    return 0;
  }
  if (rc == qm::tb::kDoesNotFit) return 0;
  FUZZ_CHECK(rc == qm::tb::kDecoded);

  FUZZ_CHECK(p->kind == data[0]);
  FUZZ_CHECK(p->serial == static_cast<std::uint16_t>(FieldValue(data + 1, 5)));
  FUZZ_CHECK(p->number == static_cast<std::uint16_t>(FieldValue(data + 6, 5)));
  FUZZ_CHECK(std::memcmp(p->checksum, data + 11, 12) == 0);
  int declared = FieldValue(data + 23, 5);
  if (declared == static_cast<int>(size - kTextHeaderBytes)) {
    FUZZ_CHECK(flag == declared);
  } else {
    FUZZ_CHECK(flag == qm::tb::kLengthMismatch);
  }
  // Text: no zero byte inside the data, a terminator after them.
  FUZZ_CHECK(p->length <= kMaxData);
  FUZZ_CHECK(std::strlen(p->data) == p->length);

  {
    qmfuzz::ExactCopy datagram(data, size, true);
    std::unique_ptr<char[]> scratch(new char[size + 1]);
    qm::tb::DecodedView v;
    FUZZ_CHECK(qm::tb::DecodeTextInto(datagram.get(), static_cast<int>(size), scratch.get(), &v) ==
               qm::tb::kDecoded);
    FUZZ_CHECK(v.header.kind == p->kind && v.header.serial == p->serial &&
               v.header.number == p->number);
    FUZZ_CHECK(std::memcmp(v.header.checksum, p->checksum, 12) == 0);
    FUZZ_CHECK(v.length == p->length && v.length_flag == flag);
    FUZZ_CHECK(std::memcmp(v.data, p->data, p->length + 1u) == 0);
  }

  std::unique_ptr<char[]> again(new char[kMaxTextDatagram]);
  int encoded = qm::tb::EncodeText(*p, again.get());
  FUZZ_CHECK(encoded > kTextHeaderBytes - 1 && encoded <= kMaxTextDatagram);
  std::string utf8(again.get() + kTextHeaderBytes,
                   static_cast<std::size_t>(encoded - kTextHeaderBytes));
  FUZZ_CHECK(std::strlen(utf8.c_str()) == utf8.size());
  if (encoded == kTextHeaderBytes) return 0;  // no data: a header alone is refused

  auto q = std::make_unique<TbPacket>();
  int flag2 = 0;
  FUZZ_CHECK(Decode(again.get(), static_cast<std::size_t>(encoded), q.get(), &flag2) ==
             qm::tb::kDecoded);
  FUZZ_CHECK(flag2 == encoded - kTextHeaderBytes);
  FUZZ_CHECK(q->kind == p->kind && q->serial == p->serial && q->number == p->number);
  FUZZ_CHECK(std::memcmp(q->checksum, p->checksum, 12) == 0);
  if (!HasReplacement(utf8)) FUZZ_CHECK(SameRecord(*p, *q));

  std::unique_ptr<char[]> third(new char[kMaxTextDatagram]);
  int encoded2 = qm::tb::EncodeText(*q, third.get());
  if (!HasReplacement(utf8)) {
    FUZZ_CHECK(encoded2 == encoded && std::memcmp(third.get(), again.get(), encoded) == 0);
  }

  qmfuzz::CheckChecksums(*p);
  return 0;
}
