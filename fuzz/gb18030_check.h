// What the GB18030 targets share: one export call over a guarded buffer,
// and a strict UTF-8 check written apart from the library's decoder.
#ifndef QM_FUZZ_GB18030_CHECK_H_
#define QM_FUZZ_GB18030_CHECK_H_

#include <cstdint>
#include <string>

#include "fuzz_support.h"

#include "quelmarn.h"

namespace qmfuzz {

using StandardConversion = int(QM_CALL*)(char*, int, const char*, int);

struct Outcome {
  int result;
  std::string text;
};

// Calls `convert` on `in` with `room` bytes of output (followed by guard
// bytes); checks the bounds, the terminator and the empty text of a
// failure.
inline Outcome CallGuarded(StandardConversion convert, const std::string& in, std::size_t room,
                           int on_invalid) {
  ExactCopy input(in);
  GuardedBuffer out(room);
  int result = convert(out.get(), static_cast<int>(room), input.get(), on_invalid);
  FUZZ_CHECK(out.GuardIntact());
  if (result >= 0) {
    FUZZ_CHECK(static_cast<std::size_t>(result) < room);
    FUZZ_CHECK(out.TextLength() == static_cast<std::size_t>(result));
    return {result, std::string(out.get(), static_cast<std::size_t>(result))};
  }
  FUZZ_CHECK(result == QM_TEXT_ERR_OUTPUT_TOO_SMALL || result == QM_TEXT_ERR_INVALID_INPUT);
  if (room > 0) FUZZ_CHECK(out.get()[0] == '\0');
  return {result, ""};
}

// Whether `s` is UTF-8 as RFC 3629 has it: shortest forms of code points
// up to U+10FFFF, no surrogates.
inline bool IsStandardUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80             ? 1
            : (b & 0xE0) == 0xC0 ? 2
            : (b & 0xF0) == 0xE0 ? 3
            : (b & 0xF8) == 0xF0 ? 4
                                 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t u = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      u = u << 6 | (c & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (u < least[n] || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace qmfuzz

#endif  // QM_FUZZ_GB18030_CHECK_H_
