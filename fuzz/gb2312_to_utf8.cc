// GB2312ToUTF_8 over any bytes a host passes (up to their first zero).
// Properties: the output stays within the room the library documents for
// a host (one and a half times the input length plus four bytes), is
// terminated, and its length is the result; every ASCII byte is copied and
// every other character, a lone lead byte at the end included, takes
// exactly three bytes, E0-EF and two continuation bytes; text of the code
// page comes back byte for byte through UTF_8ToGB2312.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "text/convert.h"

#include "quelmarn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  std::string text = qmfuzz::AsText(std::string(reinterpret_cast<const char*>(data), size));
  qmfuzz::ExactCopy input(text);
  qmfuzz::GuardedBuffer out(text.size() * 3 / 2 + 4);
  int written = GB2312ToUTF_8(out.get(), input.get());
  FUZZ_CHECK(out.GuardIntact());
  FUZZ_CHECK(written >= 0 && static_cast<std::size_t>(written) < out.room());
  FUZZ_CHECK(out.TextLength() == static_cast<std::size_t>(written));
  std::string utf8(out.get(), static_cast<std::size_t>(written));

  bool replaced = false;
  std::size_t o = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      FUZZ_CHECK(o < utf8.size() && utf8[o] == text[i]);
      ++i;
      ++o;
      continue;
    }
    FUZZ_CHECK(o + 3 <= utf8.size());
    auto u0 = static_cast<unsigned char>(utf8[o]);
    auto u1 = static_cast<unsigned char>(utf8[o + 1]);
    auto u2 = static_cast<unsigned char>(utf8[o + 2]);
    FUZZ_CHECK((u0 & 0xF0) == 0xE0 && (u1 & 0xC0) == 0x80 && (u2 & 0xC0) == 0x80);
    replaced = replaced || (u0 == 0xEF && u1 == 0xBF && u2 == 0xBD);
    i += i + 1 < text.size() ? 2 : 1;
    o += 3;
  }
  FUZZ_CHECK(o == utf8.size());

  qmfuzz::ExactCopy utf8_input(utf8);
  qmfuzz::GuardedBuffer back(utf8.size() + 1);
  int back_length = qm::text::Utf8ToGb2312(back.get(), utf8_input.get());
  FUZZ_CHECK(back.GuardIntact());
  // U+FFFD stands for bytes that are no character of the code page.
  if (!replaced) {
    FUZZ_CHECK(std::string(back.get(), static_cast<std::size_t>(back_length)) == text);
  }
  return 0;
}
