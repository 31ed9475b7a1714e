/*
 * Scans a table for a code's text; a null result, passed on, prints the number.
 */
#include "frame/code_text.h"

#include <cstdio>
#include <cstring>

namespace qm {

const char* FindCodeText(const CodeText* table, std::size_t count, int code) {
  for (std::size_t i = 0; i < count; ++i) {
    // Of duplicate codes the first entry wins.
    if (table[i].code == code) return table[i].text;
  }
  return nullptr;
}

void WriteCodeText(const char* text, int code, char* out) {
  if (text != nullptr) {
    std::memcpy(out, text, std::strlen(text) + 1);
  } else {
    // The longest int, -2147483648, fills 12 bytes with its terminator.
    std::snprintf(out, 12, "%d", code);
  }
}

}  // namespace qm
