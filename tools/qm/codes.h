// The result codes of the library as qm explains them: the library's own
// text (where its family has a text export) and the English meaning of
// the project's code table.
#ifndef QM_TOOLS_QM_CODES_H_
#define QM_TOOLS_QM_CODES_H_

#include <string>
#include <vector>

namespace qmcli {

struct CodeInfo {
  std::string family;  // the table the code was looked up in
  int code = 0;
  std::string name;  // the constant's name; empty when the table has no row
  std::string text;  // the library's text in GB2312; empty when it has none
  bool has_text = false;
  std::string meaning;  // English; empty when the table has no row
};

// `family`: tb, tcp, ftp (which have text exports) or another family of
// the code table (udp_open, serial, disk, ...).
CodeInfo DescribeCode(const std::string& family, int code);

// The families with a text export, for `qm errmsg`.
bool HasTextExport(const std::string& family);
// Every family of the code table.
std::vector<std::string> CodeFamilies();

}  // namespace qmcli

#endif  // QM_TOOLS_QM_CODES_H_
