// The process's ANSI code page. The library carries the tables of code page
// 936, the double-byte Chinese one of the systems served, and uses them on
// Linux (which has no ANSI code page) and on Windows when the code page is
// 936; only another code page is taken from the system's conversions.
#ifndef QM_PLATFORM_CODEPAGE_H_
#define QM_PLATFORM_CODEPAGE_H_

#include <cstdint>

namespace qm::codepage {

constexpr int kForwardEntries = 128 * 256;  // lead 0x80-0xFF, any trail
constexpr int kReverseEntries = 65536;      // every UTF-16 code unit

// When the ANSI code page is not 936: fills forward[(lead - 0x80) * 256 +
// trail] with the UTF-16 code unit of the two bytes lead, trail taken as
// one character of it (precomposed), or 0 when they are not exactly one
// character; fills reverse[unit] with its bytes for each code unit (a
// double-byte character as first << 8 | second, a single byte as its
// value, the system's default character for a unit it does not hold;
// reverse[0] is 0); and returns true. Returns false, touching nothing, when
// the library's own tables of 936 apply.
bool BuildSystemTables(std::uint16_t* forward, std::uint16_t* reverse);

}  // namespace qm::codepage

#endif  // QM_PLATFORM_CODEPAGE_H_
