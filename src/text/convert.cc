#include "text/convert.h"

#include <cstdint>

#include "frame/export.h"
#include "platform/codepage.h"
#include "text/cp936.h"

namespace qm::text {
namespace {

constexpr std::uint16_t kReplacement = 0xFFFD;
constexpr char kDefaultChar = '?';

using Tables = CodePageTables;

// The library's own tables of 936, unless the system's ANSI code page is
// another one (the system's tables then fill storage that is otherwise
// never touched).
const Tables& CodePage() {
  static Tables system;
  static const Tables* tables =
      codepage::BuildSystemTables(system.forward, system.reverse) ? &system : &kCp936;
  return *tables;
}

char* PutThreeBytes(char* out, std::uint16_t unit) {
  *out++ = static_cast<char>(0xE0 | unit >> 12);
  *out++ = static_cast<char>(0x80 | (unit >> 6 & 0x3F));
  *out++ = static_cast<char>(0x80 | (unit & 0x3F));
  return out;
}

// Appends the code page's bytes for a code unit. A unit of 0 (an overlong
// form of the terminator) becomes the default character rather than cut
// the text short.
char* PutAnsi(char* out, const Tables& t, std::uint32_t code_point) {
  if (code_point == 0 || code_point > 0xFFFF) {
    *out++ = kDefaultChar;
    return out;
  }
  std::uint16_t bytes = t.reverse[code_point];
  if (bytes > 0xFF) {
    *out++ = static_cast<char>(bytes >> 8);
    *out++ = static_cast<char>(bytes & 0xFF);
  } else {
    *out++ = static_cast<char>(bytes);
  }
  return out;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

int Gb2312ToUtf8(char* out, const char* in) {
  const Tables& t = CodePage();
  auto* p = reinterpret_cast<const unsigned char*>(in);
  char* start = out;
  while (*p != 0) {
    if (*p < 0x80) {
      *out++ = static_cast<char>(*p++);
      continue;
    }
    unsigned char lead = *p++;
    if (*p == 0) {  // a lead byte alone at the end: its trail is the terminator
      out = PutThreeBytes(out, kReplacement);
      break;
    }
    unsigned char trail = *p++;
    std::uint16_t unit = t.forward[(lead - 0x80) * 256 + trail];
    out = PutThreeBytes(out, unit != 0 ? unit : kReplacement);
  }
  *out = '\0';
  return static_cast<int>(out - start);
}

int Utf8ToGb2312(char* out, const char* in) {
  const Tables& t = CodePage();
  auto* p = reinterpret_cast<const unsigned char*>(in);
  char* start = out;
  while (*p != 0) {
    unsigned char b0 = *p;
    if (b0 < 0x80) {
      *out++ = static_cast<char>(b0);
      ++p;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      // The three-byte form: the low bits of each byte, marker bits unread.
      // (Whole words: a byte kept aside and read back as a word stalls the
      // 32-bit build.) The third byte is not read past a terminator.
      std::uint32_t b1 = p[1];
      std::uint32_t b2 = b1 == 0 ? 0 : p[2];
      if (b2 == 0) {
        *out++ = kDefaultChar;
        break;
      }
      std::uint32_t unit = (b0 & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (b2 & 0x3Fu);
      out = PutAnsi(out, t, unit);
      p += 3;
    } else if (b0 >= 0xC2 && b0 <= 0xDF && IsContinuation(p[1])) {
      out = PutAnsi(out, t, (b0 & 0x1Fu) << 6 | (p[1] & 0x3Fu));
      p += 2;
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && IsContinuation(p[1]) && IsContinuation(p[2]) &&
               IsContinuation(p[3])) {
      // Beyond the code units of the code page.
      *out++ = kDefaultChar;
      p += 4;
    } else {
      *out++ = kDefaultChar;  // a stray continuation byte or a broken lead
      ++p;
    }
  }
  *out = '\0';
  return static_cast<int>(out - start);
}

}  // namespace qm::text

extern "C" {

// A missing input reads as an empty text; without an output there is
// nothing to write.
QM_API int QM_CDECL GB2312ToUTF_8(char* output, const char* input) {
  if (output == nullptr) return 0;
  return qm::Guarded<int>(0, [&] { return qm::text::Gb2312ToUtf8(output, input ? input : ""); });
}

QM_API int QM_CALL UTF_8ToGB2312(char* output, const char* input) {
  if (output == nullptr) return 0;
  return qm::Guarded<int>(0, [&] { return qm::text::Utf8ToGb2312(output, input ? input : ""); });
}

}  // extern "C"
