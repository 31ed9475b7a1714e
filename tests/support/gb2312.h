// GB2312 bytes of UTF-8 texts, converted by the system (iconv natively,
// the Win32 code page 936 under wine), independently of the library: tests
// write expected texts as UTF-8 literals.
#ifndef QM_TESTS_SUPPORT_GB2312_H_
#define QM_TESTS_SUPPORT_GB2312_H_

#include <string>

namespace qmtest {

// The GB2312 (code page 936) bytes of a UTF-8 text; empty when the text
// cannot be converted.
std::string Gb2312(const std::string& utf8);

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_GB2312_H_
