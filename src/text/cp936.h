// The tables of code page 936, made by the compiler from the cells and
// mappings in cp936_table.inc, so that no conversion waits for them.
#ifndef QM_TEXT_CP936_H_
#define QM_TEXT_CP936_H_

#include <cstdint>

#include "platform/codepage.h"

namespace qm::text {

struct CodePageTables {
  // forward[(lead - 0x80) * 256 + trail]: the code unit of a double-byte
  // character, 0 for two bytes that are not one.
  std::uint16_t forward[codepage::kForwardEntries];
  // reverse[unit]: a double-byte character as first << 8 | second, a single
  // byte as its value, or "?"; reverse[0] is 0.
  std::uint16_t reverse[codepage::kReverseEntries];
};

extern const CodePageTables kCp936;

}  // namespace qm::text

#endif  // QM_TEXT_CP936_H_
