// The size text of a file description (the data of its packet number 0),
// as a peer sends it.
// Properties: a size is given only for plain decimal digits whose value is
// 1 to 2147483647, and it is that value; anything else is refused (-1).
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "tb/exchange.h"
#include "tb/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > qm::tb::kMaxData) return 0;
  auto p = std::make_unique<qm::tb::TbPacket>();
  p->kind = qm::tb::kKindFile;
  p->SetData(reinterpret_cast<const char*>(data), static_cast<int>(size));
  // Bytes past the data must not count: fill them with digits.
  for (std::size_t i = size; i <= qm::tb::kMaxData; ++i) p->data[i] = '7';
  std::int32_t described = qm::tb::DescribedSize(*p);

  bool digits = size > 0;
  long long value = 0;
  for (std::size_t i = 0; i < size && digits; ++i) {
    if (data[i] < '0' || data[i] > '9') {
      digits = false;
    } else if (value <= INT32_MAX) {
      value = value * 10 + (data[i] - '0');
    }
  }
  bool valid = digits && value >= 1 && value <= INT32_MAX;
  FUZZ_CHECK(described == (valid ? static_cast<std::int32_t>(value) : -1));
  return 0;
}
