/*
 * Both versions of the scope save the old state, install the new one, record in ok_ whether that
 * worked, and undo it in the destructor. Callers should check Ok() before relying on the file.
 */
#include "support/win_ini.h"

#include <cstdio>
#include <cstdlib>

#include "support/testenv.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qmtest {

std::string WinIniWith(const std::string& section, const std::string& key,
                       const std::string& value) {
  return "[mail]\r\nmapi=1\r\n[" + section + "]\r\n" + key + "=" + value + "\r\n";
}

#if defined(_WIN32)

WinIniScope::WinIniScope(const std::string& bytes, const std::string& /*folder*/) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "qm-test-win-ini");
  if (!mutex) return;
  DWORD w = WaitForSingleObject(mutex, 180000);
  // An abandoned mutex still passes to this waiter, so the scope goes on. After any other result
  // lock_ stays 0 and the destructor leaves the file alone.
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return;
  }
  lock_ = reinterpret_cast<std::intptr_t>(mutex);
  path_ = "C:\\WINDOWS\\win.ini";
  had_file_ = FileExists(path_);
  if (had_file_) old_bytes_ = ReadFile(path_);
  ok_ = WriteFile(path_, bytes);
}

WinIniScope::~WinIniScope() {
  if (!lock_) return;
  // Restoring must come before ReleaseMutex, or the next scope would save this test's bytes as the
  // old ones.
  if (had_file_) {
    WriteFile(path_, old_bytes_);
  } else {
    DeleteFileA(path_.c_str());
  }
  HANDLE mutex = reinterpret_cast<HANDLE>(lock_);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

#else

constexpr const char* kVariable = "QUELMARN_WIN_INI";

WinIniScope::WinIniScope(const std::string& bytes, const std::string& folder) {
  path_ = folder + "/win.ini";
  const char* old = std::getenv(kVariable);
  had_variable_ = old != nullptr;
  if (old) old_variable_ = old;
  // If the write fails, the variable is not touched.
  ok_ = WriteFile(path_, bytes) && setenv(kVariable, path_.c_str(), 1) == 0;
}

WinIniScope::~WinIniScope() {
  if (had_variable_) {
    setenv(kVariable, old_variable_.c_str(), 1);
  } else {
    unsetenv(kVariable);
  }
  std::remove(path_.c_str());
}

#endif

}  // namespace qmtest
