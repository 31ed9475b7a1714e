// UTF_8ToGB2312 over any bytes a host or a peer passes (up to their first
// zero): well-formed UTF-8, the library's own three-byte forms, and broken
// sequences alike.
// Properties: the output stays within the room the library documents (the
// input length plus one byte), is terminated, and its length is the
// result; ASCII text is copied unchanged; what it writes is text of the
// code page or the default character, which GB2312ToUTF_8 and
// UTF_8ToGB2312 carry back byte for byte.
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
  qmfuzz::GuardedBuffer out(text.size() + 1);
  int written = UTF_8ToGB2312(out.get(), input.get());
  FUZZ_CHECK(out.GuardIntact());
  FUZZ_CHECK(written >= 0 && static_cast<std::size_t>(written) <= text.size());
  FUZZ_CHECK(out.TextLength() == static_cast<std::size_t>(written));
  std::string gb(out.get(), static_cast<std::size_t>(written));

  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) FUZZ_CHECK(gb == text);

  qmfuzz::ExactCopy gb_input(gb);
  qmfuzz::GuardedBuffer utf8(gb.size() * 3 / 2 + 4);
  int utf8_length = qm::text::Gb2312ToUtf8(utf8.get(), gb_input.get());
  FUZZ_CHECK(utf8.GuardIntact());
  std::string u(utf8.get(), static_cast<std::size_t>(utf8_length));
  if (u.find("\xEF\xBF\xBD") == std::string::npos) {
    qmfuzz::ExactCopy u_input(u);
    qmfuzz::GuardedBuffer back(u.size() + 1);
    int back_length = qm::text::Utf8ToGb2312(back.get(), u_input.get());
    FUZZ_CHECK(back.GuardIntact());
    FUZZ_CHECK(std::string(back.get(), static_cast<std::size_t>(back_length)) == gb);
  }
  return 0;
}
