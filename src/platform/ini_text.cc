/*
 * Scans the text once, line by line, and stops at the first matching key or at the next header
 * after the matching section. Lines and names are views into the caller's text, so bytes are
 * copied only when a value is found; otherwise *value stays untouched.
 */
#include "platform/ini_text.h"

#include <cstring>

namespace qm::profile {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(std::string_view a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool FindIniValue(std::string_view text, const char* section, const char* key, std::string* value) {
  size_t pos = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;  // a UTF-8 byte-order mark
  bool in_section = false;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    // For the last line end is text.size(), so pos passes the size and the loop ends.
    pos = end + 1;
    if (!line.empty() && line[0] == '[') {
      if (in_section) return false;  // only the first section of the name counts
      size_t close = line.rfind(']');
      // In "[ab]" close is 3, giving the two characters "ab"; blanks inside the brackets stay part
      // of the name.
      std::string_view name =
          close == std::string_view::npos ? line.substr(1) : line.substr(1, close - 1);
      in_section = EqualIgnoringAsciiCase(name, section);
      continue;
    }
    if (!in_section) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualIgnoringAsciiCase(Trim(line.substr(0, eq)), key)) continue;
    std::string_view v = Trim(line.substr(eq + 1));
    // The size check keeps a lone quote from matching itself as a pair. Blanks inside the quotes
    // survive, since trimming came first.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
      v = v.substr(1, v.size() - 2);
    }
    value->assign(v.data(), v.size());
    return true;
  }
  return false;
}

}  // namespace qm::profile
