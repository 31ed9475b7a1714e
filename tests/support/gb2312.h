// GB2312 bytes of a UTF-8 text by a means other than the library's own
// conversion: glibc's iconv natively, the system's code page 936 on
// Windows. Tests write expected texts as UTF-8 and compare these bytes.
#ifndef QM_TESTS_SUPPORT_GB2312_H_
#define QM_TESTS_SUPPORT_GB2312_H_

#include <string>

namespace qmtest {

// The GB2312 bytes of `utf8`; empty when the text has a character that
// GB2312 lacks or the conversion is not available.
std::string Gb2312FromUtf8(const std::string& utf8);

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_GB2312_H_
