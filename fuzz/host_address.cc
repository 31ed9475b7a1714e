// Host addresses as hosts pass them: the strict dotted-decimal reader and
// writer, and the host-address helper of the networking families.
// Properties: text is read as an address exactly when it is four numbers
// of one to three digits, each at most 255, joined by dots, and nothing
// else; the address written back is at most 15 characters and reads as the
// same address; text in the one form with no leading zeros resolves to
// itself. Only such numeric text is given to the resolver: it is answered
// without any name lookup, so nothing leaves the machine.
#include <cstdint>
#include <string>

#include "frame/resolve.h"
#include "fuzz_support.h"
#include "platform/net.h"

namespace {

// Four groups of digits: false unless that is the whole text. Sets
// `canonical` when no group has a leading zero.
bool DottedByDefinition(const std::string& text, unsigned (&parts)[4], bool* canonical) {
  std::size_t i = 0;
  *canonical = true;
  for (int g = 0; g < 4; ++g) {
    if (g > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (digits > 1 && text[start] == '0') *canonical = false;
    parts[g] = value;
  }
  return i == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;
  static const bool started = qm::net::Startup(2, 0);
  (void)started;
  std::string text = qmfuzz::AsText(std::string(reinterpret_cast<const char*>(data), size));
  qmfuzz::ExactCopy input(text);

  unsigned parts[4] = {};
  bool canonical = false;
  bool expected = DottedByDefinition(text, parts, &canonical);
  qm::net::Ipv4 addr{{9, 9, 9, 9}};
  bool parsed = qm::ParseDotted(input.get(), &addr);
  FUZZ_CHECK(parsed == expected);
  if (!parsed) {
    FUZZ_CHECK(addr.a[0] == 9 && addr.a[1] == 9 && addr.a[2] == 9 && addr.a[3] == 9);
    return 0;
  }
  for (int g = 0; g < 4; ++g) FUZZ_CHECK(addr.a[g] == parts[g]);

  qmfuzz::GuardedBuffer dotted(16);
  qm::FormatDotted(addr, dotted.get());
  FUZZ_CHECK(dotted.GuardIntact());
  FUZZ_CHECK(dotted.TextLength() <= 15);
  qm::net::Ipv4 again;
  FUZZ_CHECK(qm::ParseDotted(dotted.get(), &again) && again == addr);
  if (!canonical) return 0;
  FUZZ_CHECK(std::string(dotted.get()) == text);

  qmfuzz::GuardedBuffer resolved(16);
  FUZZ_CHECK(qm::ResolveHostAddress(input.get(), resolved.get()) == qm::kResolveOk);
  FUZZ_CHECK(resolved.GuardIntact());
  FUZZ_CHECK(std::string(resolved.get()) == text);
  return 0;
}
