// GB2312 bytes of a UTF-8 text, converted by the system (iconv on Linux,
// the code-page functions on Windows), so that tests check the library's
// texts against a means independent of its own.
#ifndef QM_TESTS_SUPPORT_GB2312_H_
#define QM_TESTS_SUPPORT_GB2312_H_

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace qmtest {

// The text in GB2312; empty when the system cannot convert it.
inline std::string Gb2312(const char* utf8) {
  std::string in(utf8);
#if defined(_WIN32)
  int wide_len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(),
                                     static_cast<int>(in.size()), nullptr, 0);
  if (wide_len <= 0) return std::string();
  std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), &wide[0], wide_len);
  BOOL lossy = FALSE;
  int out_len = WideCharToMultiByte(936, 0, wide.data(), wide_len, nullptr, 0, nullptr, &lossy);
  if (out_len <= 0 || lossy) return std::string();
  std::string out(static_cast<std::size_t>(out_len), '\0');
  WideCharToMultiByte(936, 0, wide.data(), wide_len, &out[0], out_len, nullptr, nullptr);
  return out;
#else
  iconv_t cd = iconv_open("GB2312", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out(in.size() * 2 + 4, '\0');
  char* src = &in[0];
  std::size_t src_left = in.size();
  char* dst = &out[0];
  std::size_t dst_left = out.size();
  std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || src_left != 0) return std::string();
  out.resize(out.size() - dst_left);
  return out;
#endif
}

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_GB2312_H_
