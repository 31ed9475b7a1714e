// Benchmark: the library's kernels beside the best-known code for the same
// work, interleaved in one process run:
//   CRC-32 of an 8000-byte block          zlib's crc32
//   CRC-16/MODBUS of an 8000-byte block   zlib's crc32 (a CRC of the same size of input)
//   Encrypt / Decrypt of 1016 bytes       OpenSSL DES-ECB, key schedule on every call
//   tenpt_1106 / tdypt_1106 / tjm2_1106   RC4 with key set-up, hex text and one allocation
//     (1016 bytes)
//   first conversion in a fresh process   the first iconv in a fresh process
//   conversion of 8000 bytes              iconv, CP936 to UTF-8 and back
//   GB18030 / UTF-8 of 8000 bytes          iconv, GB18030 to UTF-8 and back
//     (Chinese, ASCII, a name with a character beyond the BMP)
//
//   qm_kernels_bench [ROUNDS]
//
// Prints one line per figure: case, our value, anchor, anchor value, unit,
// and whether lower or higher is better; "-" for an anchor that this build
// cannot run. Each figure is the median of ROUNDS rounds, and each round
// times both sides, in alternating order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quelmarn.h"
#include "os.h"
#include "tb/crc.h"

#if defined(QM_BENCH_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(QM_BENCH_HAVE_OPENSSL)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/rc4.h>
#endif
#if defined(QM_BENCH_HAVE_ICONV)
#include <iconv.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's runs in order. An empty list gives -1, which
// Print shows as "-". An even count gives the upper of the two middle values: of four runs, the
// third smallest.
double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per call of f, over `calls` calls.
double MicrosPerCall(const std::function<void()>& f, int calls) {
  // The clock is read once before and once after the whole loop, so its own cost is spread over
  // `calls`. The indirect call through std::function stays in the figure, on both sides alike.
  // `calls` must be above zero, as it is the divisor.
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

// Keeps results alive so that the compiler cannot drop the work.
volatile unsigned g_sink;

// Filled by position in Compare and in BenchFirstConversion, so the order of the fields matters. A
// negative `ours` means no measurement, as it does for `theirs`.
struct Figure {
  std::string name;
  double ours;
  std::string anchor;
  double theirs;  // < 0: the anchor cannot run here
  std::string unit;
  bool higher_is_better;
};

void Print(const Figure& f) {
  char ours[32], theirs[32];
  // For a negative value the format is a bare "-", which has no conversion; printf then ignores
  // the extra argument.
  std::snprintf(ours, sizeof ours, f.ours < 0 ? "-" : "%.3f", f.ours);
  std::snprintf(theirs, sizeof theirs, f.theirs < 0 ? "-" : "%.3f", f.theirs);
  std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", f.name.c_str(), ours, f.anchor.c_str(), theirs,
              f.unit.c_str(), f.higher_is_better ? "higher" : "lower");
  // Output into a pipe is buffered in blocks; the flush hands over each figure once it is
  // measured, also when a later one takes long.
  std::fflush(stdout);
}

// Times `ours` and `anchor` (null: none) over `rounds` rounds.
Figure Compare(const std::string& name, const std::string& anchor_name, int rounds, int calls,
               const std::function<void()>& ours, const std::function<void()>& anchor) {
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    // Even rounds time our side first, odd rounds the anchor, so that a drift in clock speed or a
    // warm cache does not favour one side. There is no warm-up round: the slow first one is
    // counted, and the median absorbs it once there are several rounds.
    if (r % 2 == 0) {
      a.push_back(MicrosPerCall(ours, calls));
      if (anchor) b.push_back(MicrosPerCall(anchor, calls));
    } else {
      if (anchor) b.push_back(MicrosPerCall(anchor, calls));
      a.push_back(MicrosPerCall(ours, calls));
    }
  }
  // An empty anchor was never timed, and its -1 becomes "-" in the output.
  return {name, Median(a), anchor_name, anchor ? Median(b) : -1, "us", false};
}

// Turns a time per call into a rate: 8000 bytes in 2 us become 4000 MB/s, with 1 MB as 10^6 bytes.
// A time of zero or below becomes -1, which keeps "not measured" intact and avoids a division by
// zero. The direction flips too, since a higher rate is better.
Figure AsThroughput(Figure f, double bytes) {
  f.ours = f.ours > 0 ? bytes / f.ours : -1;  // bytes per microsecond is MB/s
  f.theirs = f.theirs > 0 ? bytes / f.theirs : -1;
  f.unit = "MB/s";
  f.higher_is_better = true;
  return f;
}

// The bytes depend on the seed alone, so every run measures the same input. `no_zero` is for texts
// passed on as C strings, which a zero byte would cut short.
std::string RandomBytes(std::size_t n, unsigned seed, bool no_zero) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // The cast keeps bits 23 to 30. The low bits of such a generator repeat after short periods,
    // so they are left out.
    c = static_cast<char>(x >> 23);
    if (no_zero && c == '\0') c = '\x01';
  }
  return s;
}

// ---- checksums

void BenchChecksums(int rounds) {
  std::string block = RandomBytes(8000, 1, false);
  const auto* p = reinterpret_cast<const unsigned char*>(block.data());
  // Stays empty in a build without zlib; Compare then times our side alone.
  std::function<void()> anchor;
#if defined(QM_BENCH_HAVE_ZLIB)
  anchor = [&] { g_sink = static_cast<unsigned>(crc32(0, p, 8000)); };
#endif
  Print(AsThroughput(Compare(
                         "CRC-32, 8000-byte block", "zlib crc32", rounds, 2000,
                         [&] { g_sink = qm::tb::Crc32(p, 8000); }, anchor),
                     8000));
  Print(AsThroughput(Compare(
                         "CRC-16/MODBUS, 8000-byte block", "zlib crc32 (CRC-32)", rounds, 2000,
                         [&] { g_sink = qm::tb::Crc16Modbus(p, 8000); }, anchor),
                     8000));
}

// ---- DES

#if defined(QM_BENCH_HAVE_OPENSSL)
void OpenSslDes(const char* in, std::size_t n, const char* key, char* out, int direction) {
  // The block starts as zeros, so a short key is padded with them: "k3y!" fills four bytes and
  // leaves four zero. The key may have at most 8 characters, the size of the block.
  DES_cblock key_block = {};
  std::memcpy(key_block, key, std::strlen(key));
  DES_key_schedule schedule;
  // Runs on every call, so the anchor pays for the key schedule each time. This variant skips the
  // checks for parity and weak keys.
  DES_set_key_unchecked(&key_block, &schedule);
  // Whole blocks only: `n` must be a multiple of 8, as 1016 is (127 blocks).
  for (std::size_t i = 0; i < n; i += 8) {
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<char*>(in + i)),
                    reinterpret_cast<DES_cblock*>(out + i), &schedule, direction);
  }
}
#endif

// A 1016-byte text whose cipher bytes hold a zero byte (digit form) or not
// (list form): 98 % of such texts need the digit form.
std::string DesText(const char* key, bool digit_form) {
  std::vector<char> out(1016 + 3);
  // Tries seeds until one gives the wanted form, and has no other end. A text of 1016 cipher bytes
  // is free of zeros with a chance of (255/256)^1016, about 1.9 %, so the list form takes some 50
  // seeds on average. The seeds run in a fixed order, so the same text is found each time.
  for (unsigned seed = 1;; ++seed) {
    std::string text = RandomBytes(1016, seed, true);
    if (!Encrypt(text.c_str(), out.data(), key)) continue;
    // A first byte of 0xFF marks the digit form.
    bool digits = static_cast<unsigned char>(out[0]) == 0xFF;
    if (digits == digit_form) return text;
  }
}

void BenchDes(int rounds) {
  const char* key = "k3y!";
  for (bool digit_form : {false, true}) {
    std::string text = DesText(key, digit_form);
    std::vector<char> cipher(1016 + 3), plain(1016 + 8), scratch(1016);
    // Decrypt needs this cipher text. The timed Encrypt calls below write into the same buffer
    // from the same text and key.
    Encrypt(text.c_str(), cipher.data(), key);
    std::string form = digit_form ? " (digit form)" : " (list form)";
    std::function<void()> enc_anchor, dec_anchor;
#if defined(QM_BENCH_HAVE_OPENSSL)
    enc_anchor = [&] { OpenSslDes(text.data(), 1016, key, scratch.data(), DES_ENCRYPT); };
    // Works on the plain text, not on a cipher text: the output is not looked at, and DES runs the
    // same rounds whatever the bytes are.
    dec_anchor = [&] { OpenSslDes(text.data(), 1016, key, scratch.data(), DES_DECRYPT); };
#endif
    Print(Compare(
        "Encrypt, 1016 bytes" + form, "OpenSSL DES-ECB with key schedule", rounds, 200,
        [&] { g_sink = Encrypt(text.c_str(), cipher.data(), key); }, enc_anchor));
    Print(Compare(
        "Decrypt, 1016 bytes" + form, "OpenSSL DES-ECB with key schedule", rounds, 200,
        [&] { g_sink = Decrypt(cipher.data(), plain.data(), key); }, dec_anchor));
    // `plain` holds the result of the last timed Decrypt. strcmp compares the whole text because
    // it has no zero byte. A mismatch prints a "#" line and leaves the figures as they are.
    if (std::strcmp(plain.data(), text.c_str()) != 0) {
      std::printf("# Decrypt did not give the text back%s\n", form.c_str());
    }
  }
}

// ---- stream cipher

#if defined(QM_BENCH_HAVE_OPENSSL)
char* Rc4ToHex(const std::string& text, const char* key) {
  static const char kDigits[] = "0123456789ABCDEF";
  RC4_KEY state;
  RC4_set_key(&state, static_cast<int>(std::strlen(key)),
              reinterpret_cast<const unsigned char*>(key));
  // Two digits a byte and the final zero: 2033 bytes for a text of 1016. The caller frees it.
  char* out = static_cast<char*>(std::malloc(2 * text.size() + 1));
  unsigned char buffer[1024];
  // `state` keeps its place in the key stream from one chunk to the next, so the chunks join
  // without a seam. A text of 1016 bytes fits in one chunk.
  for (std::size_t done = 0; done < text.size(); done += sizeof buffer) {
    std::size_t n = std::min(sizeof buffer, text.size() - done);
    RC4(&state, n, reinterpret_cast<const unsigned char*>(text.data() + done), buffer);
    for (std::size_t i = 0; i < n; ++i) {
      out[2 * (done + i)] = kDigits[buffer[i] >> 4];
      out[2 * (done + i) + 1] = kDigits[buffer[i] & 15];
    }
  }
  out[2 * text.size()] = '\0';
  return out;
}

char* Rc4FromHex(const std::string& hex, const char* key) {
  // Reads digits and upper-case letters: 'C' gives 67 - 65 + 10 = 12.
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  RC4_KEY state;
  RC4_set_key(&state, static_cast<int>(std::strlen(key)),
              reinterpret_cast<const unsigned char*>(key));
  std::size_t n = hex.size() / 2;
  char* out = static_cast<char*>(std::malloc(n + 1));
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(value(hex[2 * i]) << 4 | value(hex[2 * i + 1]));
  }
  // Decrypts in place, which RC4 allows because it combines each byte with the key stream on its
  // own; no second buffer is needed.
  RC4(&state, n, reinterpret_cast<unsigned char*>(out), reinterpret_cast<unsigned char*>(out));
  out[n] = '\0';
  return out;
}
#endif

void BenchStreamCipher(int rounds) {
  const char* key = "stream key";
  std::string text = RandomBytes(1016, 9, true);
  // The library's own output is the input for both sides of the decrypting comparisons.
  std::string hex = tenpt_1106(text.c_str(), key);
  std::function<void()> enc_anchor, dec_anchor;
#if defined(QM_BENCH_HAVE_OPENSSL)
  enc_anchor = [&] {
    char* r = Rc4ToHex(text, key);
    g_sink = static_cast<unsigned char>(r[0]);
    // Within the timed call, so the anchor's figure covers malloc and free.
    std::free(r);
  };
  dec_anchor = [&] {
    char* r = Rc4FromHex(hex, key);
    g_sink = static_cast<unsigned char>(r[0]);
    std::free(r);
  };
#endif
  // The library never frees its results: few calls, so that the process
  // stays small.
  Print(Compare(
      "tenpt_1106, 1016 bytes", "RC4, key set-up, hex out, one allocation", rounds, 100,
      [&] { g_sink = static_cast<unsigned char>(tenpt_1106(text.c_str(), key)[0]); }, enc_anchor));
  Print(Compare(
      "tdypt_1106, 2032 hex characters", "RC4, key set-up, hex in, one allocation", rounds, 100,
      [&] { g_sink = static_cast<unsigned char>(tdypt_1106(hex.c_str(), key)[0]); }, dec_anchor));
  Print(Compare(
      "tjm2_1106, 2032 hex characters", "RC4, key set-up, hex in, one allocation", rounds, 100,
      [&] { g_sink = static_cast<unsigned char>(tjm2_1106(hex.c_str(), key)[0]); }, dec_anchor));
}

// ---- text conversion

// Chinese text with some ASCII, as a datagram channel carries it.
std::string ChineseText(std::size_t bytes) {
  static const char kSample[] =
      "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4 test \xCE\xC4\xB1\xBE\xA3\xAC\xCA\xFD\xBE\xDD 123 "
      "\xB4\xAB\xCA\xE4\xA1\xA3";
  // Whole samples, then 'x' up to the exact size, so no two-byte character is cut. The sample has
  // 35 bytes: 8000 bytes are 228 samples and 20 fillers.
  std::string s;
  while (s.size() + sizeof kSample - 1 <= bytes) s += kSample;
  while (s.size() < bytes) s += 'x';
  return s;
}

// In a child process: the duration of its first conversion, in microseconds.
int FirstConversion(const char* which) {
  std::string text = ChineseText(64);
  char out[256];
  // The text is ready before the clock starts, so only the conversion and whatever it sets up on
  // first use are timed.
  auto start = Clock::now();
  if (std::strcmp(which, "ours") == 0) {
    g_sink = static_cast<unsigned>(GB2312ToUTF_8(out, text.c_str()));
  } else {
#if defined(QM_BENCH_HAVE_ICONV)
    // Opening and closing the descriptor count as part of a first conversion, unlike in
    // BenchConversion, where they lie outside the timing.
    iconv_t cd = iconv_open("UTF-8", "CP936");
    char* in = &text[0];
    char* o = out;
    size_t il = text.size(), ol = sizeof out;
    iconv(cd, &in, &il, &o, &ol);
    iconv_close(cd);
#else
    // Ends the child with status 1 and no output, which RunChild reports as -1.
    return 1;
#endif
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  // The number must be the first thing on the child's standard output, since RunChild reads it
  // from there.
  std::printf("%.3f\n", us);
  return 0;
}

double RunChild(const std::string& self, const char* which) {
  // The quotes keep a program path with spaces in one piece.
  std::string command = "\"" + self + "\" --first " + which;
  FILE* child = bench::os::ReadFromCommand(command);
  if (child == nullptr) return -1;
  double us = -1;
  if (std::fscanf(child, "%lf", &us) != 1) us = -1;
  // Called even when no number could be read. A number counts only if the child also ended with
  // status 0.
  if (bench::os::EndCommand(child) != 0) return -1;
  return us;
}

// Starts two new processes a round, because a process has just one first conversion. A failed run
// of ours is left out of the median, while a single failed iconv run voids the anchor's figure.
void BenchFirstConversion(const std::string& self, int rounds) {
  std::vector<double> ours, theirs;
  bool have_anchor = true;
  for (int r = 0; r < rounds; ++r) {
    double a = RunChild(self, "ours");
    if (a >= 0) ours.push_back(a);
    double b = RunChild(self, "iconv");
    if (b >= 0)
      theirs.push_back(b);
    else
      have_anchor = false;
  }
  Print({"first GB2312ToUTF_8 in a process", Median(ours), "first iconv in a process",
         have_anchor ? Median(theirs) : -1, "us", false});
}

void BenchConversion(int rounds) {
  std::string gb = ChineseText(8000);
  // A two-byte character becomes three bytes in UTF-8, hence the factor 3/2; the 4 extra bytes
  // leave room for the final zero.
  std::vector<char> utf8(gb.size() * 3 / 2 + 4), back(gb.size() * 3 / 2 + 4);
  // Must come before the reverse direction, which reads `utf8`.
  int utf8_length = GB2312ToUTF_8(utf8.data(), gb.c_str());
  std::function<void()> to_anchor, from_anchor;
  (void)utf8_length;
#if defined(QM_BENCH_HAVE_ICONV)
  iconv_t to = iconv_open("UTF-8", "CP936");
  iconv_t from = iconv_open("CP936", "UTF-8");
  std::string standard_utf8(utf8.data(), static_cast<std::size_t>(utf8_length));
  to_anchor = [&] {
    char* in = &gb[0];
    char* o = back.data();
    size_t il = gb.size(), ol = back.size();
    // The null arguments put the descriptor back to its initial state. The pointers and counts
    // above are set anew on every call because iconv advances them.
    iconv(to, nullptr, nullptr, nullptr, nullptr);
    iconv(to, &in, &il, &o, &ol);
  };
  from_anchor = [&] {
    char* in = &standard_utf8[0];
    char* o = back.data();
    size_t il = standard_utf8.size(), ol = back.size();
    iconv(from, nullptr, nullptr, nullptr, nullptr);
    iconv(from, &in, &il, &o, &ol);
  };
#endif
  Print(AsThroughput(
      Compare(
          "GB2312ToUTF_8, 8000 bytes", "iconv CP936 to UTF-8", rounds, 200,
          [&] { g_sink = static_cast<unsigned>(GB2312ToUTF_8(back.data(), gb.c_str())); },
          to_anchor),
      8000));
  // The rate counts the 8000 bytes of GB2312 text, not the 10736 bytes of UTF-8 read, so that both
  // directions share one scale.
  Print(AsThroughput(
      Compare(
          "UTF_8ToGB2312, 8000 bytes of GB2312 text", "iconv UTF-8 to CP936", rounds, 200,
          [&] { g_sink = static_cast<unsigned>(UTF_8ToGB2312(back.data(), utf8.data())); },
          from_anchor),
      8000));
#if defined(QM_BENCH_HAVE_ICONV)
  iconv_close(to);
  iconv_close(from);
#endif
}

// Mixed text with a four-byte character: 达科塔·芬妮 and U+20BB7 among Chinese
// and ASCII.
std::string Gb18030Text(std::size_t bytes) {
  // The second and fourth bytes of the four-byte character, 0x34 and 0x35, are also ASCII digits,
  // so a converter must follow the sequence and cannot take every byte below 0x80 as a character.
  static const char kSample[] =
      "\xB4\xEF\xBF\xC6\xCB\xFE\xA1\xA4\xB7\xD2\xC4\xDD test \x95\x34\xB2\x35\xD2\xB0"
      "\xBC\xD2 \xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4 123 \xB4\xAB\xCA\xE4\xA1\xA3";
  std::string s;
  while (s.size() + sizeof kSample - 1 <= bytes) s += kSample;
  while (s.size() < bytes) s += 'x';
  return s;
}

void BenchGb18030Conversion(int rounds) {
  std::string gb = Gb18030Text(8000);
  // With no buffer and no room, the call only reports the length, without the final zero; a
  // negative result means that the text was refused.
  int utf8_length = GB18030ToUTF_8(nullptr, 0, gb.c_str(), QM_TEXT_REFUSE_INVALID);
  if (utf8_length < 0) {
    std::printf("# the GB18030 sample is refused (%d)\n", utf8_length);
    return;
  }
  // `utf8` has exactly the reported length plus the zero. `out` takes the results of both
  // directions and of both sides.
  std::vector<char> utf8(static_cast<std::size_t>(utf8_length) + 1), out(2 * gb.size() + 1);
  GB18030ToUTF_8(utf8.data(), static_cast<int>(utf8.size()), gb.c_str(), QM_TEXT_REFUSE_INVALID);
  std::function<void()> to_anchor, from_anchor;
#if defined(QM_BENCH_HAVE_ICONV)
  iconv_t to = iconv_open("UTF-8", "GB18030");
  iconv_t from = iconv_open("GB18030", "UTF-8");
  to_anchor = [&] {
    char* in = &gb[0];
    char* o = out.data();
    size_t il = gb.size(), ol = out.size();
    iconv(to, nullptr, nullptr, nullptr, nullptr);
    iconv(to, &in, &il, &o, &ol);
  };
  from_anchor = [&] {
    char* in = utf8.data();
    char* o = out.data();
    // The length leaves out the final zero, so iconv converts the same text as the library.
    size_t il = static_cast<std::size_t>(utf8_length), ol = out.size();
    iconv(from, nullptr, nullptr, nullptr, nullptr);
    iconv(from, &in, &il, &o, &ol);
  };
#endif
  int room = static_cast<int>(out.size());
  Print(AsThroughput(Compare(
                         "GB18030ToUTF_8, 8000 bytes", "iconv GB18030 to UTF-8", rounds, 200,
                         [&] {
                           g_sink = static_cast<unsigned>(GB18030ToUTF_8(
                               out.data(), room, gb.c_str(), QM_TEXT_REFUSE_INVALID));
                         },
                         to_anchor),
                     8000));
  Print(AsThroughput(Compare(
                         "UTF_8ToGB18030, the same text", "iconv UTF-8 to GB18030", rounds, 200,
                         [&] {
                           g_sink = static_cast<unsigned>(UTF_8ToGB18030(
                               out.data(), room, utf8.data(), QM_TEXT_REFUSE_INVALID));
                         },
                         from_anchor),
                     8000));
#if defined(QM_BENCH_HAVE_ICONV)
  // Only after the last Compare, as the anchors use the descriptors through references.
  iconv_close(to);
  iconv_close(from);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any output: the "#" line below would otherwise stand where RunChild expects the
  // number.
  if (argc == 3 && std::strcmp(argv[1], "--first") == 0) return FirstConversion(argv[2]);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
  // atoi gives 0 for a text that is no number, so such an argument means one round.
  if (rounds < 1) rounds = 1;
  std::printf("# checksum path: %s\n",
              qm::tb::crc_detail::Folds() ? "carry-less multiply" : "tables");
  BenchChecksums(rounds);
  BenchDes(rounds);
  BenchStreamCipher(rounds);
  // Capped because every round starts two processes: the default of 31 becomes 15 rounds, or 30
  // processes.
  BenchFirstConversion(argv[0], std::min(rounds, 15));
  BenchConversion(rounds);
  BenchGb18030Conversion(rounds);
  return 0;
}
