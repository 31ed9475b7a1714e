// A win.ini of the test's own for as long as the scope lives.
//
// Natively the library reads the file that QUELMARN_WIN_INI names: the
// scope writes one in the given folder and points the variable at it (peers
// started meanwhile inherit it). Under wine the library reads
// C:\WINDOWS\win.ini of the prefix, which every test program of the build
// tree shares: the scope takes a lock that all such scopes share, keeps the
// file's bytes, writes its own and puts the old bytes back when it ends.
#ifndef QM_TESTS_SUPPORT_WIN_INI_H_
#define QM_TESTS_SUPPORT_WIN_INI_H_

#include <cstdint>
#include <string>

namespace qmtest {

class WinIniScope {
 public:
  // bytes: the whole file (GB2312 with CR LF, as Windows programs write it).
  WinIniScope(const std::string& bytes, const std::string& folder);
  ~WinIniScope();
  WinIniScope(const WinIniScope&) = delete;
  WinIniScope& operator=(const WinIniScope&) = delete;

  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
  std::string path_;
  bool had_file_ = false;
  std::string old_bytes_;
  bool had_variable_ = false;
  std::string old_variable_;
  std::intptr_t lock_ = 0;
};

// The bytes of a win.ini with one key in section quelmarn.
std::string WinIniWith(const std::string& section, const std::string& key,
                       const std::string& value);

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_WIN_INI_H_
