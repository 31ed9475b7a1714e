// GB18030 (one, two and four bytes: the whole of Unicode) and standard
// UTF-8 (shortest forms, no surrogates), with bounded output.
//
// The mapping is that of GB 18030-2022. Its two-byte area is code page 936
// (src/text/cp936_table.inc) with the cells where the standard assigns
// other code points; its four-byte area is computed: the code points of the
// Basic Multilingual Plane that the one- and two-byte areas leave, in
// order, from 81 30 81 30, and the supplementary planes linearly from
// 90 30 81 30. docs/text.md lists where it differs from code page 936,
// from earlier editions and from glibc.
//
// Thread-safe: the tables are made by the compiler and never written.
#ifndef QM_TEXT_GB18030_H_
#define QM_TEXT_GB18030_H_

#include <cstddef>
#include <cstdint>

namespace qm::text {

enum class ConvertStatus { kOk, kInvalid, kNoRoom };

struct ConvertResult {
  ConvertStatus status;
  std::uint64_t length;  // kOk: the bytes of the whole output
};

// Converts the zero-terminated `in`. With `out` null, only measures. With
// `out`, writes at most `room` bytes (no terminator) and gives kNoRoom as
// soon as the next character would pass them. An input sequence that is not
// a character gives kInvalid, or, with `replace`, the replacement character
// U+FFFD in its place (in UTF-8 one for each maximal subpart of a broken
// sequence, as Unicode recommends; in GB18030 one for a lone or broken lead
// byte, whose following bytes are read again, and one for a four-byte
// sequence beyond the code points).
ConvertResult Gb18030ToUtf8(const char* in, char* out, std::size_t room, bool replace);
ConvertResult Utf8ToGb18030(const char* in, char* out, std::size_t room, bool replace);

// One code point's GB18030 bytes, into out[0..3]; returns their number, or
// 0 for a surrogate or a value beyond U+10FFFF.
int EncodeGb18030(std::uint32_t code_point, unsigned char* out);

// The code point of the character at in[0..n); returns the bytes it takes,
// or 0 when they do not start a character.
int DecodeGb18030(const unsigned char* in, std::size_t n, std::uint32_t* code_point);

}  // namespace qm::text

#endif  // QM_TEXT_GB18030_H_
