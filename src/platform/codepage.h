// The process's ANSI code page, the double-byte Chinese one (936) on the
// systems served: on Windows the system's conversions (CP_ACP), on Linux
// glibc's CP936 through iconv.
#ifndef QM_PLATFORM_CODEPAGE_H_
#define QM_PLATFORM_CODEPAGE_H_

#include <cstdint>

namespace qm::codepage {

constexpr int kForwardEntries = 128 * 256;  // lead 0x80-0xFF, any trail
constexpr int kReverseEntries = 65536;      // every UTF-16 code unit

// Fills forward[(lead - 0x80) * 256 + trail] with the UTF-16 code unit of
// the two bytes lead, trail taken as one character of the code page
// (precomposed), or 0 when they are not exactly one character of it.
void BuildForwardTable(std::uint16_t* forward);

// Fills reverse[unit] with the code page's bytes for each code unit: a
// double-byte character as (first << 8 | second), a single byte as its
// value (below 0x100), and the system's default character for a unit that
// the code page does not hold. reverse[0] is 0.
void BuildReverseTable(std::uint16_t* reverse);

}  // namespace qm::codepage

#endif  // QM_PLATFORM_CODEPAGE_H_
