// GB2312 (the process's ANSI code page) to UTF-8 and back, as the library's
// peers write it: every non-ASCII character is exactly three UTF-8 bytes,
// also below U+0800 (the middle dot U+00B7 is E0 82 B7, not C2 B7), and the
// decoder takes the low bits of any three-byte sequence whatever its marker
// bits, so text converted one way comes back byte for byte.
//
// Thread-safe. The tables of code page 936 are made at build time.
#ifndef QM_TEXT_CONVERT_H_
#define QM_TEXT_CONVERT_H_

#include <cstddef>

namespace qm::text {

// Converts the zero-terminated `in` and writes the result, zero-terminated,
// to `out`. Returns the bytes written before the terminator.
// REQUIRES: out holds strlen(in) * 3 / 2 + 4 bytes: three bytes for every
// two of the input, three for a lead byte standing alone at the end, and
// the terminator (a single lead byte already takes four).
// A pair of bytes that is not a character of the code page becomes U+FFFD.
int Gb2312ToUtf8(char* out, const char* in);

// Converts the zero-terminated UTF-8 `in` and writes the result,
// zero-terminated, to `out`. Returns the bytes written before the
// terminator, never more than strlen(in).
// REQUIRES: out holds strlen(in) + 1 bytes.
// Lead bytes E0-EF start a three-byte sequence as described above; the
// two- and four-byte forms of UTF-8 decode as UTF-8 does; a sequence cut
// off by the terminator, a stray continuation byte, and a character that
// the code page does not hold become the code page's default character "?",
// unless Windows maps that character to a near one (its "best fit": U+00B2
// becomes "2"), which both systems then write.
int Utf8ToGb2312(char* out, const char* in);

}  // namespace qm::text

#endif  // QM_TEXT_CONVERT_H_
