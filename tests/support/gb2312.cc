/*
 * Converts UTF-8 to GB2312 bytes with the system's own converter, picked at compile time: two
 * code-page steps by way of UTF-16 on Windows, one iconv call elsewhere. Text that fails to
 * convert gives an empty string, the same result as empty input.
 */
#include "support/gb2312.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace qmtest {

#if defined(_WIN32)

std::string Gb2312FromUtf8(const std::string& utf8) {
  if (utf8.empty()) return std::string();
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                  static_cast<int>(utf8.size()), nullptr, 0);
  if (units <= 0) return std::string();
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      &wide[0], units);
  BOOL lossy = FALSE;
  int bytes = WideCharToMultiByte(936, 0, wide.data(), units, nullptr, 0, nullptr, &lossy);
  if (bytes <= 0 || lossy) return std::string();
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(936, 0, wide.data(), units, &out[0], bytes, nullptr, nullptr);
  return out;
}

#else

std::string Gb2312FromUtf8(const std::string& utf8) {
  iconv_t cd = iconv_open("GB2312", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string in = utf8;
  // Ample room, since no character grows beyond two bytes: a three-byte Chinese character gets 10
  // bytes, uses 2, and the resize below drops the 8 left in ol.
  std::string out(in.size() * 2 + 4, '\0');
  char* ip = &in[0];
  size_t il = in.size();
  char* op = &out[0];
  size_t ol = out.size();
  size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return std::string();
  out.resize(out.size() - ol);
  return out;
}

#endif

}  // namespace qmtest
