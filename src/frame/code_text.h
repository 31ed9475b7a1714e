// The texts of result codes. Each family keeps its own table of GB2312
// texts; a code without a text is written as its decimal number.
#ifndef QM_FRAME_CODE_TEXT_H_
#define QM_FRAME_CODE_TEXT_H_

#include <cstddef>

namespace qm {

struct CodeText {
  int code;
  const char* text;  // GB2312, zero-terminated
};

// The text of `code` in the table, or null when it has none.
const char* FindCodeText(const CodeText* table, std::size_t count, int code);

template <std::size_t N>
const char* FindCodeText(const CodeText (&table)[N], int code) {
  return FindCodeText(table, N, code);
}

// Writes `text`, or when it is null the decimal digits of `code` (with a
// minus sign; at most 11 characters), zero-terminated, into `out`.
// REQUIRES: out holds the longest text of the table, and 12 bytes.
void WriteCodeText(const char* text, int code, char* out);

}  // namespace qm

#endif  // QM_FRAME_CODE_TEXT_H_
