/*
 * Explains a result code from two sources: the library's text exports and a table compiled in from
 * code_meanings.inc. DescribeCode asks both: the text exists only for tb, tcp and ftp, while name
 * and meaning come from the table. Where a family has no row for a code, certain ranges are looked
 * up under another family.
 */
#include "codes.h"

#include <algorithm>
#include <cstring>

#include "quelmarn.h"

namespace qmcli {
namespace {

struct Row {
  const char* family;
  int code;
  const char* name;
  const char* meaning;
};

// Generated from the project's code table (api/codes.tsv).
#define QM_CODE(family, code, name, meaning) {#family, code, name, meaning},
const Row kRows[] = {
#include "code_meanings.inc"
};
#undef QM_CODE

const Row* Find(const std::string& family, int code) {
  for (const Row& r : kRows) {
    // A row with an empty name counts as absent, so it cannot hide a later one that has a name.
    if (family == r.family && code == r.code && *r.name) return &r;
  }
  return nullptr;
}

// The library's text of a code, or "" when it writes the bare number.
std::string LibraryText(const std::string& family, int code) {
  char text[128] = "";
  if (family == "tb") {
    TB_GetErrMsg(code, text);
  } else if (family == "tcp") {
    TCP_GetErrMsg(code, text);
  } else if (family == "ftp") {
    FTP_GetErrMsg(code, text);
  } else {
    return "";
  }
  std::string s(text);
  return s == std::to_string(code) ? "" : s;
}

}  // namespace

bool HasTextExport(const std::string& family) {
  return family == "tb" || family == "tcp" || family == "ftp";
}

std::vector<std::string> CodeFamilies() {
  std::vector<std::string> out;
  for (const Row& r : kRows) {
    if (*r.family && std::find(out.begin(), out.end(), r.family) == out.end()) {
      out.push_back(r.family);
    }
  }
  // Added even if the table has no row for them, since their text exports work without it.
  for (const char* f : {"tb", "tcp", "ftp"}) {
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

CodeInfo DescribeCode(const std::string& family, int code) {
  CodeInfo info;
  info.family = family;
  info.code = code;
  info.text = LibraryText(family, code);
  info.has_text = !info.text.empty();
  const Row* row = Find(family, code);
  // Codes a family passes through from another table: the host-name
  // lookup's, and minus a socket error.
  if (!row && code <= -11 && code >= -14 &&
      (family.rfind("udp_", 0) == 0 || family == "plain_connect")) {
    row = Find("resolve", code);
  }
  // The code is looked up with its sign, -10060 for instance, so the wsa rows have to hold
  // negative codes.
  if (!row && code <= -10000) row = Find("wsa", code);
  if (row) {
    info.name = row->name;
    info.meaning = row->meaning;
  } else if (family == "ftp" && code <= -100 && code >= -599) {
    // For -550 the sentence names 550; info.name stays empty.
    info.meaning =
        "The server answered " + std::to_string(-code) + " where the command needed another reply.";
  }
  return info;
}

}  // namespace qmcli
