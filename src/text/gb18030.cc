#include "text/gb18030.h"

#include <climits>
#include <cstring>

#include "frame/export.h"

namespace qm::text {
namespace {

namespace cp936 {
#include "text/cp936_table.inc"
}

constexpr int kLeads = 126;                 // 81-FE
constexpr int kTrails = 191;                // 40-FE, 7F among them but never a trail
constexpr int kFourBmp = 39420;             // 81 30 81 30 to 84 31 A4 39
constexpr int kFourSupplementary = 189000;  // the linear index of 90 30 81 30
constexpr std::uint32_t kReplacement = 0xFFFD;

// The cells where the standard's first edition (2000) departs from code page
// 936, which gives them code points of the private use area: the euro sign,
// a pinyin letter, the ideographic description characters and the radicals
// and ideographs of row FE. The four-byte area was assigned from this table.
constexpr std::uint16_t kEdition2000[][2] = {
    {0xA2E3, 0x20AC}, {0xA8BF, 0x01F9}, {0xA989, 0x303E}, {0xA98A, 0x2FF0}, {0xA98B, 0x2FF1},
    {0xA98C, 0x2FF2}, {0xA98D, 0x2FF3}, {0xA98E, 0x2FF4}, {0xA98F, 0x2FF5}, {0xA990, 0x2FF6},
    {0xA991, 0x2FF7}, {0xA992, 0x2FF8}, {0xA993, 0x2FF9}, {0xA994, 0x2FFA}, {0xA995, 0x2FFB},
    {0xFE50, 0x2E81}, {0xFE54, 0x2E84}, {0xFE55, 0x3473}, {0xFE56, 0x3447}, {0xFE57, 0x2E88},
    {0xFE58, 0x2E8B}, {0xFE5A, 0x359E}, {0xFE5B, 0x361A}, {0xFE5C, 0x360E}, {0xFE5D, 0x2E8C},
    {0xFE5E, 0x2E97}, {0xFE5F, 0x396E}, {0xFE60, 0x3918}, {0xFE62, 0x39CF}, {0xFE63, 0x39DF},
    {0xFE64, 0x3A73}, {0xFE65, 0x39D0}, {0xFE68, 0x3B4E}, {0xFE69, 0x3C6E}, {0xFE6A, 0x3CE0},
    {0xFE6B, 0x2EA7}, {0xFE6E, 0x2EAA}, {0xFE6F, 0x4056}, {0xFE70, 0x415F}, {0xFE71, 0x2EAE},
    {0xFE72, 0x4337}, {0xFE73, 0x2EB3}, {0xFE74, 0x2EB6}, {0xFE75, 0x2EB7}, {0xFE77, 0x43B1},
    {0xFE78, 0x43AC}, {0xFE79, 0x2EBB}, {0xFE7A, 0x43DD}, {0xFE7B, 0x44D6}, {0xFE7C, 0x4661},
    {0xFE7D, 0x464C}, {0xFE80, 0x4723}, {0xFE81, 0x4729}, {0xFE82, 0x477C}, {0xFE83, 0x478D},
    {0xFE84, 0x2ECA}, {0xFE85, 0x4947}, {0xFE86, 0x497A}, {0xFE87, 0x497D}, {0xFE88, 0x4982},
    {0xFE89, 0x4983}, {0xFE8A, 0x4985}, {0xFE8B, 0x4986}, {0xFE8C, 0x499F}, {0xFE8D, 0x499B},
    {0xFE8E, 0x49B7}, {0xFE8F, 0x49B6}, {0xFE92, 0x4CA3}, {0xFE93, 0x4C9F}, {0xFE94, 0x4CA0},
    {0xFE95, 0x4CA1}, {0xFE96, 0x4C77}, {0xFE97, 0x4CA2}, {0xFE98, 0x4D13}, {0xFE99, 0x4D14},
    {0xFE9A, 0x4D15}, {0xFE9B, 0x4D16}, {0xFE9C, 0x4D17}, {0xFE9D, 0x4D18}, {0xFE9E, 0x4D19},
    {0xFE9F, 0x4DAE},
};

// Cells that later editions moved from a private-use code point to the
// standard one: 2005 the pinyin letter at A8BC, 2022 the vertical forms of
// row A6 and eight ideographs of row FE. The private-use code point takes
// the four-byte sequence that the standard code point had, so that each
// code point keeps exactly one form.
constexpr std::uint16_t kMoved[][2] = {
    {0xA8BC, 0x1E3F}, {0xA6D9, 0xFE10}, {0xA6DA, 0xFE12}, {0xA6DB, 0xFE11}, {0xA6DC, 0xFE13},
    {0xA6DD, 0xFE14}, {0xA6DE, 0xFE15}, {0xA6DF, 0xFE16}, {0xA6EC, 0xFE17}, {0xA6ED, 0xFE18},
    {0xA6F3, 0xFE19}, {0xFE59, 0x9FB4}, {0xFE61, 0x9FB5}, {0xFE66, 0x9FB6}, {0xFE67, 0x9FB7},
    {0xFE6D, 0x9FB8}, {0xFE7E, 0x9FB9}, {0xFE90, 0x9FBA}, {0xFEA0, 0x9FBB},
};

struct Tables {
  // two[(lead - 0x81) * kTrails + trail - 0x40]: the code point of a
  // two-byte character, 0 where the trail is 7F.
  std::uint16_t two[kLeads * kTrails];
  // four[linear index]: the code point of a four-byte sequence of the BMP.
  std::uint16_t four[kFourBmp];
  // bytes[code point] for the BMP: below 0x80 the byte, up to 0xFFFF two
  // bytes (first << 8 | second), above four bytes, first in the high byte;
  // 0 for the surrogates.
  std::uint32_t bytes[65536];
};

constexpr std::uint32_t FourBytes(int index) {
  std::uint32_t b4 = 0x30 + index % 10;
  index /= 10;
  std::uint32_t b3 = 0x81 + index % 126;
  index /= 126;
  std::uint32_t b2 = 0x30 + index % 10;
  std::uint32_t b1 = 0x81 + index / 10;
  return b1 << 24 | b2 << 16 | b3 << 8 | b4;
}

constexpr bool IsSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

constexpr int Cell(unsigned bytes) {
  return static_cast<int>(((bytes >> 8) - 0x81) * kTrails + (bytes & 0xFF) - 0x40);
}

// Made by the compiler, as the tables of code page 936 are: no conversion
// waits for them, and they are never written.
constexpr Tables Make() {
  Tables t{};
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      t.two[(lead - 0x81) * kTrails + trail - 0x40] =
          cp936::kCells[lead - 0x81][trail - 0x40 - (trail > 0x7F)];
    }
  }
  for (const auto& e : kEdition2000) t.two[Cell(e[0])] = e[1];
  // The four-byte area runs over what the one- and two-byte areas leave of
  // the BMP, less the surrogates, in order; `bytes` first marks what they
  // hold.
  for (std::uint32_t u = 0; u < 0x80; ++u) t.bytes[u] = 1;
  for (std::uint16_t u : t.two) t.bytes[u] = 1;
  int index = 0;
  for (std::uint32_t u = 0x80; u <= 0xFFFF && index < kFourBmp; ++u) {
    if (t.bytes[u] == 0 && !IsSurrogate(u)) t.four[index++] = static_cast<std::uint16_t>(u);
  }
  for (int i = 0; i < kFourBmp; ++i) t.bytes[t.four[i]] = static_cast<std::uint32_t>(i);
  for (const auto& m : kMoved) {
    std::uint16_t old = t.two[Cell(m[0])];
    t.four[t.bytes[m[1]]] = old;
    t.two[Cell(m[0])] = m[1];
  }
  for (std::uint32_t u = 0; u <= 0xFFFF; ++u) t.bytes[u] = 0;
  for (int i = 0; i < kFourBmp; ++i) t.bytes[t.four[i]] = FourBytes(i);
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      std::uint16_t u = t.two[(lead - 0x81) * kTrails + trail - 0x40];
      if (u != 0) t.bytes[u] = static_cast<std::uint32_t>(lead << 8 | trail);
    }
  }
  for (std::uint32_t u = 0; u < 0x80; ++u) t.bytes[u] = u;
  return t;
}

constexpr Tables kTables = Make();

const Tables& TheTables() { return kTables; }

// The per-character steps are forced inline into the loops: called, they
// keep the output's place and the decoded character in memory, and the
// loop stalls on storing and reloading them (half the speed of iconv).
#if defined(__GNUC__)
#define QM_HOT_INLINE inline __attribute__((always_inline))
#else
#define QM_HOT_INLINE inline
#endif

// The output: a measure (kMeasure), or writes bounded by `end`.
template <bool kMeasure>
class Sink;

template <>
class Sink<true> {
 public:
  bool Fits(std::size_t n) {
    counted_ += n;
    return true;
  }
  void Put(unsigned char) {}
  std::uint64_t Length() const { return counted_; }

 private:
  std::uint64_t counted_ = 0;  // a measure may pass what size_t holds
};

template <>
class Sink<false> {
 public:
  Sink(char* out, std::size_t room) : start_(out), out_(out), end_(out + room) {}
  bool Fits(std::size_t n) const { return static_cast<std::size_t>(end_ - out_) >= n; }
  void Put(unsigned char b) { *out_++ = static_cast<char>(b); }
  std::uint64_t Length() const { return static_cast<std::uint64_t>(out_ - start_); }

 private:
  char* start_;
  char* out_;
  char* end_;
};

template <typename Sink>
QM_HOT_INLINE bool PutUtf8(Sink& s, std::uint32_t u) {
  if (u < 0x80) {
    if (!s.Fits(1)) return false;
    s.Put(static_cast<unsigned char>(u));
  } else if (u < 0x800) {
    if (!s.Fits(2)) return false;
    s.Put(static_cast<unsigned char>(0xC0 | u >> 6));
    s.Put(static_cast<unsigned char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    if (!s.Fits(3)) return false;
    s.Put(static_cast<unsigned char>(0xE0 | u >> 12));
    s.Put(static_cast<unsigned char>(0x80 | (u >> 6 & 0x3F)));
    s.Put(static_cast<unsigned char>(0x80 | (u & 0x3F)));
  } else {
    if (!s.Fits(4)) return false;
    s.Put(static_cast<unsigned char>(0xF0 | u >> 18));
    s.Put(static_cast<unsigned char>(0x80 | (u >> 12 & 0x3F)));
    s.Put(static_cast<unsigned char>(0x80 | (u >> 6 & 0x3F)));
    s.Put(static_cast<unsigned char>(0x80 | (u & 0x3F)));
  }
  return true;
}

template <typename Sink>
QM_HOT_INLINE bool PutGb18030(Sink& s, const Tables& t, std::uint32_t u) {
  std::uint32_t b =
      u < 0x10000 ? t.bytes[u] : FourBytes(static_cast<int>(u - 0x10000) + kFourSupplementary);
  if (b < 0x80) {
    if (!s.Fits(1)) return false;
    s.Put(static_cast<unsigned char>(b));
  } else if (b <= 0xFFFF) {
    if (!s.Fits(2)) return false;
    s.Put(static_cast<unsigned char>(b >> 8));
    s.Put(static_cast<unsigned char>(b));
  } else {
    if (!s.Fits(4)) return false;
    s.Put(static_cast<unsigned char>(b >> 24));
    s.Put(static_cast<unsigned char>(b >> 16));
    s.Put(static_cast<unsigned char>(b >> 8));
    s.Put(static_cast<unsigned char>(b));
  }
  return true;
}

bool IsTrail(unsigned char b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }
bool IsDigit(unsigned char b) { return b >= 0x30 && b <= 0x39; }
bool IsLead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

// The character at p (not the terminator): returns its length, with its
// code point in *u, or minus the bytes that a replacement stands for.
// Never reads past a zero byte. (Scalars, not a struct: a small struct
// passed back through memory stalls the loop.)
QM_HOT_INLINE int DecodeGbAt(const Tables& t, const unsigned char* p, std::uint32_t* u) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *u = b0;
    return 1;
  }
  if (!IsLead(b0)) return -1;
  unsigned char b1 = p[1];
  if (IsTrail(b1)) {
    *u = t.two[(b0 - 0x81) * kTrails + b1 - 0x40];
    return 2;
  }
  if (!IsDigit(b1) || !IsLead(p[2]) || !IsDigit(p[3])) return -1;
  int index = (((b0 - 0x81) * 10 + (b1 - 0x30)) * 126 + (p[2] - 0x81)) * 10 + (p[3] - 0x30);
  if (index < kFourBmp) {
    *u = t.four[index];
    return 4;
  }
  if (index >= kFourSupplementary && index < kFourSupplementary + 0x100000) {
    *u = static_cast<std::uint32_t>(index - kFourSupplementary) + 0x10000;
    return 4;
  }
  return -4;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

QM_HOT_INLINE int DecodeUtf8At(const unsigned char* p, std::uint32_t* out) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  int n;
  std::uint32_t u;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    u = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    u = b0 & 0x0Fu;
    if (b0 == 0xE0) low = 0xA0;   // shorter forms
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    u = b0 & 0x07u;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return -1;
  }
  if (p[1] < low || p[1] > high) return -1;
  u = u << 6 | (p[1] & 0x3Fu);
  for (int k = 2; k < n; ++k) {
    if (!IsContinuation(p[k])) return -k;
    u = u << 6 | (p[k] & 0x3Fu);
  }
  *out = u;
  return n;
}

template <typename Sink, typename Decode, typename Put>
ConvertResult Run(const char* in, Sink& sink, bool replace, Decode decode, Put put) {
  auto* p = reinterpret_cast<const unsigned char*>(in);
  while (*p != 0) {
    if (*p < 0x80) {  // ASCII runs, the common case
      if (!sink.Fits(1)) return {ConvertStatus::kNoRoom, 0};
      sink.Put(*p++);
      continue;
    }
    std::uint32_t u = 0;
    int n = decode(p, &u);
    if (n < 0) {
      if (!replace) return {ConvertStatus::kInvalid, 0};
      u = kReplacement;
      n = -n;
    }
    p += n;
    if (!put(sink, u)) return {ConvertStatus::kNoRoom, 0};
  }
  return {ConvertStatus::kOk, sink.Length()};
}

template <typename Decode, typename Put>
ConvertResult Dispatch(const char* in, char* out, std::size_t room, bool replace, Decode decode,
                       Put put) {
  if (out == nullptr) {
    Sink<true> measure;
    return Run(in, measure, replace, decode, put);
  }
  Sink<false> write(out, room);
  return Run(in, write, replace, decode, put);
}

}  // namespace

ConvertResult Gb18030ToUtf8(const char* in, char* out, std::size_t room, bool replace) {
  const Tables& t = TheTables();
  return Dispatch(
      in, out, room, replace,
      [&t](const unsigned char* p, std::uint32_t* u) { return DecodeGbAt(t, p, u); },
      [](auto& s, std::uint32_t u) { return PutUtf8(s, u); });
}

ConvertResult Utf8ToGb18030(const char* in, char* out, std::size_t room, bool replace) {
  const Tables& t = TheTables();
  return Dispatch(
      in, out, room, replace,
      [](const unsigned char* p, std::uint32_t* u) { return DecodeUtf8At(p, u); },
      [&t](auto& s, std::uint32_t u) { return PutGb18030(s, t, u); });
}

int EncodeGb18030(std::uint32_t code_point, unsigned char* out) {
  if (code_point > 0x10FFFF || IsSurrogate(code_point)) return 0;
  char buffer[4];
  Sink<false> sink(buffer, sizeof buffer);
  PutGb18030(sink, TheTables(), code_point);
  auto n = static_cast<std::size_t>(sink.Length());
  std::memcpy(out, buffer, n);
  return static_cast<int>(n);
}

int DecodeGb18030(const unsigned char* in, std::size_t n, std::uint32_t* code_point) {
  if (n == 0) return 0;
  // Zero bytes past the end read as a cut sequence, which is refused.
  unsigned char p[4] = {};
  std::memcpy(p, in, n < 4 ? n : 4);
  if (p[0] == 0) {
    *code_point = 0;
    return 1;
  }
  std::uint32_t u = 0;
  int length = DecodeGbAt(TheTables(), p, &u);
  if (length < 0 || static_cast<std::size_t>(length) > n) return 0;
  *code_point = u;
  return length;
}

}  // namespace qm::text

namespace {

// The exports' common frame: arguments, the size-only call, and the result.
int Export(qm::text::ConvertResult (*convert)(const char*, char*, std::size_t, bool), char* output,
           int output_size, const char* input, int on_invalid) {
  if (input == nullptr || output_size < 0 ||
      (on_invalid != QM_TEXT_REFUSE_INVALID && on_invalid != QM_TEXT_REPLACE_INVALID)) {
    return QM_TEXT_ERR_BAD_ARGUMENT;
  }
  bool replace = on_invalid == QM_TEXT_REPLACE_INVALID;
  if (output == nullptr) {
    qm::text::ConvertResult r = convert(input, nullptr, 0, replace);
    if (r.status == qm::text::ConvertStatus::kInvalid) return QM_TEXT_ERR_INVALID_INPUT;
    // A text whose size and terminator an int cannot give.
    if (r.length >= static_cast<std::uint64_t>(INT_MAX)) return QM_TEXT_ERR_OUTPUT_TOO_SMALL;
    return static_cast<int>(r.length);
  }
  if (output_size == 0) {
    // No room even for the terminator; the input is still judged first.
    if (convert(input, nullptr, 0, replace).status == qm::text::ConvertStatus::kInvalid) {
      return QM_TEXT_ERR_INVALID_INPUT;
    }
    return QM_TEXT_ERR_OUTPUT_TOO_SMALL;
  }
  qm::text::ConvertResult r =
      convert(input, output, static_cast<std::size_t>(output_size) - 1, replace);
  if (r.status == qm::text::ConvertStatus::kOk) {
    output[r.length] = '\0';
    return static_cast<int>(r.length);
  }
  output[0] = '\0';
  if (r.status == qm::text::ConvertStatus::kInvalid) return QM_TEXT_ERR_INVALID_INPUT;
  // Out of room: an invalid input further on still says so.
  if (convert(input, nullptr, 0, replace).status == qm::text::ConvertStatus::kInvalid) {
    return QM_TEXT_ERR_INVALID_INPUT;
  }
  return QM_TEXT_ERR_OUTPUT_TOO_SMALL;
}

}  // namespace

extern "C" {

QM_API int QM_CALL GB18030ToUTF_8(char* output, int output_size, const char* input,
                                  int on_invalid) {
  return qm::Guarded<int>(QM_TEXT_ERR_BAD_ARGUMENT, [&] {
    return Export(qm::text::Gb18030ToUtf8, output, output_size, input, on_invalid);
  });
}

QM_API int QM_CALL UTF_8ToGB18030(char* output, int output_size, const char* input,
                                  int on_invalid) {
  return qm::Guarded<int>(QM_TEXT_ERR_BAD_ARGUMENT, [&] {
    return Export(qm::text::Utf8ToGb18030, output, output_size, input, on_invalid);
  });
}

}  // extern "C"
