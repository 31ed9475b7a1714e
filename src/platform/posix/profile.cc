// win.ini on Linux: the INI format of Windows profiles, read from the file
// that QUELMARN_WIN_INI names.
#include "platform/profile.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace qm::profile {
namespace {

// Reads one setting from an INI file: ReadWinIni picks the path, loads the whole text and lets
// Find scan it line by line, then copies the value or the default into the caller's buffer.
// Nothing is kept between calls. Newline is not a blank here because Find splits at it, while the
// carriage return is, so CRLF files read the same.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The value of the first key of the first section of that name.
bool Find(const std::string& text, const char* section, const char* key, std::string* value) {
  size_t pos = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;  // a UTF-8 byte-order mark
  // Stays false until the wanted header is met, so keys above it are passed over.
  bool in_section = false;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.empty() && line[0] == '[') {
      if (in_section) return false;  // only the first section of the name counts
      size_t close = line.rfind(']');
      // Text after the last bracket is ignored, and a header without one takes the rest of the
      // line: "[abc" names abc.
      std::string name = close == std::string::npos ? line.substr(1) : line.substr(1, close - 1);
      in_section = EqualIgnoringAsciiCase(name, section);
      continue;
    }
    if (!in_section) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (!EqualIgnoringAsciiCase(Trim(line.substr(0, eq)), key)) continue;
    std::string v = Trim(line.substr(eq + 1));
    // Blanks inside the quotes survive, since trimming came first. The size test keeps a lone
    // quote from matching itself.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
      v = v.substr(1, v.size() - 2);
    }
    *value = v;
    return true;
  }
  return false;
}

}  // namespace

void ReadWinIni(const char* section, const char* key, const char* default_value, char* out,
                int size) {
  const char* path = std::getenv(kWinIniVariable);
  if (path == nullptr || *path == '\0') path = kDefaultWinIni;
  // Find writes here only on a match, so the default stands otherwise.
  std::string value = default_value ? default_value : "";
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Find(text, section, key, &value);
  }
  // One byte is kept for the terminator: with size 8, a value of 10 bytes is cut to 7.
  size_t n = value.size() < static_cast<size_t>(size - 1) ? value.size()
                                                           : static_cast<size_t>(size - 1);
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

bool WinIniMayBeUtf8() { return true; }

}  // namespace qm::profile
