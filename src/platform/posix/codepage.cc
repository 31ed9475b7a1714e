// Code page 936 on Linux, through glibc's iconv.
#include "platform/codepage.h"

#include <iconv.h>

#include <cstring>
#include <vector>

namespace qm::codepage {
namespace {

constexpr char kCodePage[] = "CP936";
// Windows' code page 936 gives the cells that GBK leaves undefined (the
// user-defined areas and the gaps between the symbols) code points of the
// private use area, so that such characters survive a round trip. GB18030
// keeps that assignment for most of them; it gives the block FE50-FEA0
// characters of its own, which the code page numbers on from U+E815, and
// the few other cells it assigns continue the private run before them.
constexpr char kPrivateUseSource[] = "GB18030";
constexpr std::uint16_t kFe50BlockStart = 0xE815;

bool IsPrivateUse(std::uint32_t unit) { return unit >= 0xE000 && unit <= 0xF8FF; }
constexpr std::uint16_t kDefaultChar = '?';  // as the Windows code page has it

// Converts `in` with a fresh conversion state; the number of output bytes,
// or -1 when the whole input is not one valid sequence.
int Convert(iconv_t cd, const char* in, size_t in_len, char* out, size_t out_cap) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* ip = const_cast<char*>(in);
  char* op = out;
  size_t il = in_len;
  size_t ol = out_cap;
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return -1;
  return static_cast<int>(out_cap - ol);
}

}  // namespace

void BuildForwardTable(std::uint16_t* forward) {
  std::memset(forward, 0, sizeof(std::uint16_t) * kForwardEntries);
  iconv_t cd = iconv_open("UTF-16LE", kCodePage);
  if (cd == reinterpret_cast<iconv_t>(-1)) return;
  iconv_t pua = iconv_open("UTF-16LE", kPrivateUseSource);
  std::uint16_t last_private = 0;
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 1; trail <= 0xFF; ++trail) {
      char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      unsigned char unit[8];
      std::uint16_t value = 0;
      if (Convert(cd, pair, 2, reinterpret_cast<char*>(unit), sizeof unit) == 2) {
        value = static_cast<std::uint16_t>(unit[0] | unit[1] << 8);
      } else if (lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE && trail != 0x7F) {
        // A cell of the double-byte range that GBK leaves undefined.
        if (lead == 0xFE && trail >= 0x50 && trail <= 0xA0) {
          value = static_cast<std::uint16_t>(kFe50BlockStart + (trail - 0x50) - (trail > 0x7F));
        } else if (pua != reinterpret_cast<iconv_t>(-1) &&
                   Convert(pua, pair, 2, reinterpret_cast<char*>(unit), sizeof unit) == 2 &&
                   IsPrivateUse(static_cast<std::uint16_t>(unit[0] | unit[1] << 8))) {
          value = static_cast<std::uint16_t>(unit[0] | unit[1] << 8);
        } else if (last_private != 0) {
          value = static_cast<std::uint16_t>(last_private + 1);
        }
      }
      if (IsPrivateUse(value) && !(lead == 0xFE && trail >= 0x50 && trail <= 0xA0)) {
        last_private = value;
      }
      forward[(lead - 0x80) * 256 + trail] = value;
    }
  }
  if (pua != reinterpret_cast<iconv_t>(-1)) iconv_close(pua);
  iconv_close(cd);
}

void BuildReverseTable(std::uint16_t* reverse) {
  for (int u = 0; u < kReverseEntries; ++u) reverse[u] = kDefaultChar;
  reverse[0] = 0;
  iconv_t cd = iconv_open(kCodePage, "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return;
  for (int u = 1; u < kReverseEntries; ++u) {
    if (u >= 0xD800 && u < 0xE000) continue;  // surrogates alone are no characters
    unsigned char in[2] = {static_cast<unsigned char>(u & 0xFF), static_cast<unsigned char>(u >> 8)};
    unsigned char out[8];
    int n = Convert(cd, reinterpret_cast<char*>(in), 2, reinterpret_cast<char*>(out), sizeof out);
    if (n == 1) {
      reverse[u] = out[0];
    } else if (n == 2) {
      reverse[u] = static_cast<std::uint16_t>(out[0] << 8 | out[1]);
    }
  }
  iconv_close(cd);
  // The private-use code points of the undefined cells lead back to them.
  std::vector<std::uint16_t> forward(kForwardEntries);
  BuildForwardTable(forward.data());
  for (int i = 0; i < kForwardEntries; ++i) {
    if (IsPrivateUse(forward[i]) && reverse[forward[i]] == kDefaultChar) {
      reverse[forward[i]] = static_cast<std::uint16_t>((0x80 + i / 256) << 8 | (i % 256));
    }
  }
}

}  // namespace qm::codepage
