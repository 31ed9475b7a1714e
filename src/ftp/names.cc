/*
 * Converts names and server texts between GB2312 and UTF-8.
 */
#include "ftp/names.h"

#include <cstring>
#include <vector>

#include "text/convert.h"

namespace qm::ftp {

std::string RemoteName(const FtpSession& s, const char* name) {
  if (name == nullptr) return std::string();
  if (!s.utf8) return name;
  // Two GB2312 bytes become at most three in UTF-8: a 4-byte name needs 6 and gets 10.
  std::vector<char> out(std::strlen(name) * 3 / 2 + 4);
  int n = text::Gb2312ToUtf8(out.data(), name);
  return std::string(out.data(), static_cast<std::size_t>(n));
}

int LocalText(const char* text, char* out) { return qm::text::Utf8ToGb2312(out, text); }

}  // namespace qm::ftp
