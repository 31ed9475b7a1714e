// Linux has no ANSI code page: text is converted as on the Windows systems
// served, with the library's own tables of code page 936.
#include "platform/codepage.h"

namespace qm::codepage {

bool BuildSystemTables(std::uint16_t*, std::uint16_t*) { return false; }

}  // namespace qm::codepage
