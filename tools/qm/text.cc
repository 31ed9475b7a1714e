/*
 * Converts text between UTF-8 and the library's code page, and makes it fit to print. The
 * library's converters take zero-terminated strings, so each conversion goes through ByPieces,
 * which splits at zero bytes and puts them back. Two routes exist: the library's own three-byte
 * UTF-8, which Gb2312ToUtf8 and Utf8ToGb2312 normalise through DecodeUtf8 and PutUtf8, and the
 * bounded GB18030 calls, which can refuse bad input. For display, Shown first converts to the
 * terminal's encoding and then escapes.
 */
#include "text.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "cli.h"
#include "quelmarn.h"
#include "report.h"

#include "os.h"

namespace qmcli {
namespace {

// Decodes UTF-8 into code points; a byte that does not start a well-formed
// sequence decodes as 0xFFFFFFFF.
constexpr std::uint32_t kBad = 0xFFFFFFFFu;

// The lead byte gives the number of continuation bytes, and each of those adds six bits. A broken
// sequence costs one kBad for its lead byte alone, and decoding resumes at the very next byte: E4
// 41 gives kBad, then 'A'. Overlong three-byte forms have to pass, because the library writes the
// middle dot as E0 82 B7, which decodes here to U+00B7.
std::vector<std::uint32_t> DecodeUtf8(const std::string& in) {
  std::vector<std::uint32_t> out;
  size_t i = 0;
  // The bounds test makes a sequence cut short by the end of the input count as broken.
  auto cont = [&](size_t k) {
    return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80;
  };
  while (i < in.size()) {
    auto b0 = static_cast<unsigned char>(in[i]);
    int extra = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
      cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      cp = b0 & 0x07u;
    } else {
      out.push_back(kBad);
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) ok = ok && cont(i + static_cast<size_t>(k));
    if (!ok) {
      out.push_back(kBad);
      ++i;
      continue;
    }
    for (int k = 1; k <= extra; ++k) {
      cp = cp << 6 | (static_cast<unsigned char>(in[i + static_cast<size_t>(k)]) & 0x3Fu);
    }
    out.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

// Writes the shortest form of one to three bytes, U+00B7 as C2 B7. There is no four-byte form, so
// `cp` must not exceed 0xFFFF.
void PutUtf8(std::string* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | cp >> 6);
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The library's UTF-8 writes every character of the code page as three
// bytes; it reads the same form. Zero bytes end its texts, so each piece
// between them is converted on its own.
template <typename Piece>
std::string ByPieces(const std::string& in, Piece convert) {
  // The tail after the last zero byte is converted even when it is empty, so the result holds
  // every zero byte of the input, in order, besides whatever `convert` returns.
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t zero = in.find('\0', start);
    out += convert(in.substr(start, zero == std::string::npos ? std::string::npos : zero - start));
    if (zero == std::string::npos) break;
    out += '\0';
    start = zero + 1;
  }
  return out;
}

std::string LibraryGbToUtf8(const std::string& piece) {
  // Two bytes of the code page grow to three, hence the factor 3/2; the 8 leaves room for the
  // terminator and for rounding. Two double-byte characters (4 bytes) need 6 bytes and get 14.
  std::string out(piece.size() * 3 / 2 + 8, '\0');
  int n = GB2312ToUTF_8(&out[0], piece.c_str());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string LibraryUtf8ToGb(const std::string& piece) {
  // Three bytes shrink to two and ASCII keeps its size, so the input's length plus a terminator is
  // enough.
  std::string out(piece.size() + 1, '\0');
  int n = UTF_8ToGB2312(&out[0], piece.c_str());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// One piece (no zero byte) through a bounded conversion: its size, then the
// text.
bool Standard(int(QM_CALL* convert)(char*, int, const char*, int), const std::string& piece,
              bool replace, std::string* out) {
  int mode = replace ? QM_TEXT_REPLACE_INVALID : QM_TEXT_REFUSE_INVALID;
  // With no buffer the call only measures; a negative size means the piece was refused. The second
  // call gets one byte more than that size, for the terminator.
  int needed = convert(nullptr, 0, piece.c_str(), mode);
  if (needed < 0) return false;
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  int n = convert(&text[0], needed + 1, piece.c_str(), mode);
  if (n < 0) return false;
  text.resize(static_cast<size_t>(n));
  *out += text;
  return true;
}

bool StandardByPieces(int(QM_CALL* convert)(char*, int, const char*, int), const std::string& in,
                      bool replace, std::string* out) {
  bool ok = true;
  std::string result = ByPieces(in, [&](const std::string& piece) {
    std::string converted;
    // Standard stands before `&& ok` so that it runs for each piece even after a failure. One bad
    // piece still makes the whole result false, and `out` is then left alone.
    ok = Standard(convert, piece, replace, &converted) && ok;
    return converted;
  });
  if (ok) *out = result;
  return ok;
}

}  // namespace

std::string LibraryGb2312ToUtf8(const std::string& gb2312) {
  return ByPieces(gb2312, LibraryGbToUtf8);
}

std::string LibraryUtf8ToGb2312(const std::string& utf8) { return ByPieces(utf8, LibraryUtf8ToGb); }

bool Gb18030ToStandardUtf8(const std::string& gb18030, bool replace, std::string* out) {
  return StandardByPieces(GB18030ToUTF_8, gb18030, replace, out);
}

bool StandardUtf8ToGb18030(const std::string& utf8, bool replace, std::string* out) {
  return StandardByPieces(UTF_8ToGB18030, utf8, replace, out);
}

void WriteText(FILE* stream, const std::string& bytes) {
  // JSON output is passed on as UTF-8 whatever the terminal speaks. When WriteConsoleText returns
  // false, the bytes go out unchanged through fwrite.
  if (!bytes.empty() && os::WriteConsoleText(stream, bytes, TerminalIsUtf8() || Global().json))
    return;
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

bool TerminalIsUtf8() { return os::TerminalIsUtf8(); }

std::string Gb2312ToUtf8(const std::string& gb2312) {
  std::string library = ByPieces(gb2312, LibraryGbToUtf8);
  std::string out;
  // Decoding and encoding again turns the library's E0 82 B7 into C2 B7; a byte that did not
  // decode becomes U+FFFD.
  for (std::uint32_t cp : DecodeUtf8(library)) PutUtf8(&out, cp == kBad ? 0xFFFD : cp);
  return out;
}

// The loss is found by a round trip: the text goes to the code page and back, and is compared with
// `wanted` position by position. `lost` may be null; the converted text is returned either way.
std::string Utf8ToGb2312(const std::string& utf8, std::size_t* lost) {
  std::vector<std::uint32_t> points = DecodeUtf8(utf8);
  std::string library;
  std::vector<std::uint32_t> wanted;
  size_t missing = 0;
  for (std::uint32_t cp : points) {
    // Beyond the 16-bit units the code page is built on, or not UTF-8.
    if (cp == kBad || cp > 0xFFFF) {
      // Counted here and replaced by '?', which also goes into `wanted`; it therefore survives the
      // round trip and is not counted a second time.
      ++missing;
      cp = '?';
    }
    PutUtf8(&library, cp);
    if (cp >= 0x80 && cp < 0x800) {
      // The three-byte form, which every version of the library reads.
      library.pop_back();
      library.pop_back();
      library += static_cast<char>(0xE0);
      library += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      library += static_cast<char>(0x80 | (cp & 0x3F));
    }
    wanted.push_back(cp);
  }
  std::string gb = ByPieces(library, LibraryUtf8ToGb);
  // What came through: the characters that read back differently were not
  // in the code page.
  std::vector<std::uint32_t> back = DecodeUtf8(ByPieces(gb, LibraryGbToUtf8));
  size_t common = std::min(back.size(), wanted.size());
  for (size_t i = 0; i < common; ++i) {
    if (back[i] != wanted[i]) ++missing;
  }
  // A length that differs (a character that came back as two) says no
  // more than that the rest is uncertain: never more losses than characters.
  if (back.size() < wanted.size()) missing += wanted.size() - back.size();
  // One extra character coming back shifts all that follow it, so the comparison can count too
  // many; the cap keeps the number within the characters typed.
  if (lost) *lost = std::min(missing, points.size());
  return gb;
}

std::string ForTerminal(const std::string& gb2312) {
  return TerminalIsUtf8() ? Gb2312ToUtf8(gb2312) : gb2312;
}

std::string FromTerminal(const std::string& typed, const std::string& what) {
  // Such a terminal is taken to speak the code page already, so nothing is converted and no loss
  // can be reported.
  if (!TerminalIsUtf8()) return typed;
  size_t lost = 0;
  std::string gb = Utf8ToGb2312(typed, &lost);
  if (lost > 0) {
    Warn(what + ": " + std::to_string(lost) + " character" + (lost == 1 ? "" : "s") +
             " outside GB2312 became '?'",
         {{"characters_lost", lost}});
  }
  return gb;
}

// The backslash is doubled so that a received backslash followed by 'n' (shown as \\n) stays
// distinct from a real line feed (shown as \n). Byte 1B becomes \x1B.
std::string EscapeControls(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else if (c == 0xC2 && i + 1 < text.size() && TerminalIsUtf8() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control in UTF-8 (U+009B starts a terminal command, too).
      auto c1 = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += digits[c1 >> 4];
      out += digits[c1 & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Shown(const std::string& gb2312) {
  // Converted before escaping, because EscapeControls looks for C1 controls in the terminal's own
  // encoding.
  std::string text = ForTerminal(gb2312);
  return Global().raw ? text : EscapeControls(text);
}

std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// White space is dropped before the digits are paired, so "4 1" reads as the single byte 41.
// `bytes` is assigned only on success; empty input succeeds with no bytes.
bool FromHex(const std::string& hex, std::string* bytes) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') digits += c;
  }
  if (digits.size() % 2) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = value(digits[i]);
    int lo = value(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  *bytes = out;
  return true;
}

// A lead byte with nothing after it, or with a second byte out of range, makes the answer false.
// Empty input counts as text.
bool LooksLikeText(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F)) continue;
    // A double-byte character of the code page (GBK's range, which holds
    // GB2312's).
    if (c >= 0x81 && c <= 0xFE && i + 1 < bytes.size()) {
      auto t = static_cast<unsigned char>(bytes[i + 1]);
      if (t >= 0x40 && t <= 0xFE && t != 0x7F) {
        ++i;
        continue;
      }
    }
    return false;
  }
  return true;
}

}  // namespace qmcli
