// Settings of the machine's win.ini, the one configuration file the library
// reads.
//
// Windows: "C:\WINDOWS\win.ini" through GetPrivateProfileStringA.
// Linux: the same INI format from the file named by the environment
// variable QUELMARN_WIN_INI, or /etc/quelmarn/win.ini when it is unset or
// empty. Sections and keys match ignoring the case of ASCII letters, other
// bytes exactly; blanks around keys and values and a pair of quotes around
// a value are dropped, as Windows does (platform/ini_text.h). Only a
// regular file of at most kMaxWinIniBytes is read, without blocking;
// anything else counts as missing.
//
// Thread-safe: reads the file on every call.
#ifndef QM_PLATFORM_PROFILE_H_
#define QM_PLATFORM_PROFILE_H_

namespace qm::profile {

// The environment variable that names the file on Linux, and its default.
constexpr const char* kWinIniVariable = "QUELMARN_WIN_INI";
constexpr const char* kDefaultWinIni = "/etc/quelmarn/win.ini";
// The largest win.ini that Linux reads.
constexpr long kMaxWinIniBytes = 64 * 1024;

// Copies the value of key in section into out (size bytes: at most size - 1
// bytes and a terminator), or default_value when the file, the section or
// the key is missing.
// REQUIRES: size >= 1.
void ReadWinIni(const char* section, const char* key, const char* default_value, char* out,
                int size);

// Whether the file may be written in UTF-8 rather than the ANSI code page
// (Linux, where text files usually are), so that a caller also looks for
// the UTF-8 spelling of its GB2312 keys and values.
bool WinIniMayBeUtf8();

}  // namespace qm::profile

#endif  // QM_PLATFORM_PROFILE_H_
