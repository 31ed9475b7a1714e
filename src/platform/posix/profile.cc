// win.ini on Linux: the INI format of Windows profiles, read from the file
// that QUELMARN_WIN_INI names.
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ini_text.h"

namespace qm::profile {
namespace {

// The file is outside input: whatever the variable names (a directory, a
// FIFO, a device, a huge file), the read neither blocks nor grows without
// bound; anything but a regular file of at most kMaxWinIniBytes reads as
// missing, so every key takes its default.
bool ReadWinIniText(const char* path, std::string* text) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxWinIniBytes;
  if (ok) {
    // One byte more than the bound tells a file that grew past it.
    text->resize(static_cast<size_t>(kMaxWinIniBytes) + 1);
    size_t got = 0;
    while (got < text->size()) {
      ssize_t n = read(fd, &(*text)[got], text->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > static_cast<size_t>(kMaxWinIniBytes)) ok = false;
    text->resize(ok ? got : 0);
  }
  close(fd);
  return ok;
}

}  // namespace

void ReadWinIni(const char* section, const char* key, const char* default_value, char* out,
                int size) {
  const char* path = std::getenv(kWinIniVariable);
  if (path == nullptr || *path == '\0') path = kDefaultWinIni;
  std::string value = default_value ? default_value : "";
  std::string text;
  if (ReadWinIniText(path, &text)) FindIniValue(text, section, key, &value);
  size_t n =
      value.size() < static_cast<size_t>(size - 1) ? value.size() : static_cast<size_t>(size - 1);
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

bool WinIniMayBeUtf8() { return true; }

}  // namespace qm::profile
