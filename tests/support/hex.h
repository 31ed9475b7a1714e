// Bytes as upper-case hexadecimal and back, for expectations that name
// exact bytes.
#ifndef QM_TESTS_SUPPORT_HEX_H_
#define QM_TESTS_SUPPORT_HEX_H_

#include <string>

namespace qmtest {

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// REQUIRES: `hex` holds pairs of hexadecimal digits.
inline std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_HEX_H_
