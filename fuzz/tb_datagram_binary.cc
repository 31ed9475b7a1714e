// The datagram decoder, binary form: any bytes a peer sends.
// Properties: the result follows the datagram's size and length field; a
// decoded record holds the counted data and a terminator, with the length
// flag raised exactly when counted bytes did not arrive (bytes after them
// are ignored); it re-encodes to the bytes that arrived; the decoder that
// works in the receive buffer gives the same packet without writing past
// that buffer; the checksums in both widths are those of the definitions.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "tb/packet.h"
#include "tb_checks.h"

using qm::tb::kHeaderBytes;
using qm::tb::kMaxData;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A channel reads at most 40960 bytes.
  if (size > 40960) return 0;
  qmfuzz::ExactCopy datagram(data, size, false);
  auto p = std::make_unique<qm::tb::TbPacket>();
  std::memset(p->data, 0x33, sizeof p->data);
  constexpr int kUntouched = 12345;
  int flag = kUntouched;
  int rc = qm::tb::DecodeBinary(datagram.get(), static_cast<int>(size), p.get(), &flag);

  if (size <= kHeaderBytes) {
    FUZZ_CHECK(rc == qm::tb::kTooShort);
    return 0;
  }
  std::size_t length = data[18] | data[19] << 8;
  if (length > kMaxData) {
    FUZZ_CHECK(rc == qm::tb::kDoesNotFit);
    return 0;
  }
  FUZZ_CHECK(rc == qm::tb::kDecoded);
  FUZZ_CHECK(p->length == length);
  std::size_t arrived = size - kHeaderBytes;
  FUZZ_CHECK((flag == qm::tb::kLengthMismatch) == (arrived < length));
  if (arrived >= length) FUZZ_CHECK(flag == kUntouched);
  // Counted bytes that did not arrive read as zeros, and so does everything
  // after the data up to the terminator's place.
  for (std::size_t i = 0; i <= kMaxData; ++i) {
    char expected = i < length && i < arrived ? static_cast<char>(data[kHeaderBytes + i]) : '\0';
    FUZZ_CHECK(p->data[i] == expected);
  }

  std::unique_ptr<char[]> out(new char[kHeaderBytes + kMaxData]);
  int encoded = qm::tb::EncodeBinary(*p, out.get());
  FUZZ_CHECK(encoded == static_cast<int>(kHeaderBytes + length));
  std::size_t same = arrived < length ? size : kHeaderBytes + length;
  FUZZ_CHECK(std::memcmp(out.get(), data, same) == 0);
  for (std::size_t i = same; i < static_cast<std::size_t>(encoded); ++i) FUZZ_CHECK(out[i] == '\0');

  // In place, in a buffer of exactly the room the decoder asks for (or the
  // datagram, when it is longer).
  std::size_t room = std::max(size, static_cast<std::size_t>(kHeaderBytes + kMaxData + 1));
  std::unique_ptr<char[]> buffer(new char[room]);
  std::memcpy(buffer.get(), data, size);
  qm::tb::DecodedView v;
  FUZZ_CHECK(qm::tb::DecodeBinaryInPlace(buffer.get(), static_cast<int>(size), &v) ==
             qm::tb::kDecoded);
  FUZZ_CHECK(v.header.kind == p->kind && v.header.serial == p->serial &&
             v.header.number == p->number);
  FUZZ_CHECK(std::memcmp(v.header.checksum, p->checksum, 12) == 0);
  FUZZ_CHECK(v.length == p->length);
  FUZZ_CHECK((v.length_flag == qm::tb::kLengthMismatch) == (flag == qm::tb::kLengthMismatch));
  FUZZ_CHECK(std::memcmp(v.data, p->data, length + 1) == 0);

  qmfuzz::CheckChecksums(*p);
  return 0;
}
