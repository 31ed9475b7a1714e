// win.ini on Windows: the system's profile functions on the fixed path.
#include <windows.h>

#include "platform/profile.h"

namespace qm::profile {

void ReadWinIni(const char* section, const char* key, const char* default_value, char* out,
                int size) {
  GetPrivateProfileStringA(section, key, default_value, out, static_cast<DWORD>(size),
                           "C:\\WINDOWS\\win.ini");
}

bool WinIniMayBeUtf8() { return false; }

}  // namespace qm::profile
