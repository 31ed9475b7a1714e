// The offer a peer writes after the "1" of an acknowledgement.
// Properties: the parser stays within the bytes given; what it accepts
// starts with "1" and the mark, so every sender reads it as 1; an accepted
// offer written again is accepted again as the same offer, within the
// bound.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tb/capability.h"
#include "tb/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cap = qm::tb::cap;
  // Exactly the bytes given, so that a read past them is caught.
  std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  cap::Offer offer;
  bool ok = cap::ParseAck(bytes.get(), static_cast<int>(size), &offer);
  if (!ok) {
    FUZZ_CHECK(offer.count == 0);
    return 0;
  }
  FUZZ_CHECK(size >= 4 && size <= static_cast<std::size_t>(cap::kMaxAckData));
  std::string text(bytes.get(), size);
  FUZZ_CHECK(text.compare(0, 4, "1~qm") == 0);
  FUZZ_CHECK(qm::tb::LeadingDecimal(text.c_str()) == 1);
  FUZZ_CHECK(offer.count >= 0 && offer.count <= cap::kMaxFields);
  char out[cap::kMaxAckData + 1];
  int n = cap::FormatAck(offer, out, sizeof out);
  FUZZ_CHECK(n > 0 && n <= static_cast<int>(size));  // values lose only leading zeros
  cap::Offer again;
  FUZZ_CHECK(cap::ParseAck(out, n, &again));
  FUZZ_CHECK(again.count == offer.count);
  for (int i = 0; i < offer.count; ++i) {
    FUZZ_CHECK(std::strcmp(again.fields[i].name, offer.fields[i].name) == 0);
    FUZZ_CHECK(again.fields[i].has_value == offer.fields[i].has_value);
    FUZZ_CHECK(again.fields[i].value == offer.fields[i].value);
  }
  return 0;
}
