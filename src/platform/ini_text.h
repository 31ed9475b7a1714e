// The INI text of Windows profiles, read as GetPrivateProfileStringA reads
// it: the parser behind win.ini on systems without that call.
//
// Thread-safe: a pure function.
#ifndef QM_PLATFORM_INI_TEXT_H_
#define QM_PLATFORM_INI_TEXT_H_

#include <string>
#include <string_view>

namespace qm::profile {

// The value of `key` in the first section named `section` of `text`, into
// *value; false when that section or key is missing. Sections and keys
// match ignoring the case of ASCII letters, other bytes exactly; blanks
// around keys and values and a pair of quotes around a value are dropped;
// a UTF-8 byte-order mark at the start is skipped. Lines end at LF (a CR
// before it is a blank).
bool FindIniValue(std::string_view text, const char* section, const char* key, std::string* value);

}  // namespace qm::profile

#endif  // QM_PLATFORM_INI_TEXT_H_
