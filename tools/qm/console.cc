/*
 * Handles the command line's contact with its surroundings: interrupt signals, text encoding,
 * hexadecimal, standard streams, error texts and a progress display. Text inside the program is
 * GB2312 and is converted at the edge, by FromTerminal on the way in and ForTerminal on the way
 * out, unless the terminal itself uses that encoding. InitConsole has to run before Interrupted
 * can report a signal.
 */
#include "console.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "cli.h"
#include "quelmarn.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>
#endif

namespace qmcli {
namespace {

// Set by the signal handler and never cleared, so once an interrupt has come, Interrupted stays
// true for the rest of the process.
std::atomic<bool> g_interrupted{false};

// Does nothing but set the flag, since little else is permitted in a signal handler. Long loops
// must therefore poll Interrupted themselves.
void OnInterrupt(int) { g_interrupted = true; }

// What the terminal speaks: UTF-8, or the library's own code page.
bool TerminalIsUtf8() {
#if defined(_WIN32)
  return GetConsoleOutputCP() == CP_UTF8;
#else
  // Worked out once, on the first call, and kept. setlocale adopts the environment's character
  // type for the whole process, which nl_langinfo needs to report the user's codeset.
  static const bool utf8 = [] {
    setlocale(LC_CTYPE, "");
    std::string codeset = nl_langinfo(CODESET);
    for (char& c : codeset) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A terminal that speaks GB2312 takes the bytes as they are; any other
    // (UTF-8, or no locale at all) is given UTF-8.
    return codeset.find("GB") == std::string::npos;
  }();
  return utf8;
#endif
}

// The library writes every non-ASCII character as three bytes, also those
// below U+0800; terminals want the shortest form.
std::string ShortestUtf8(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    auto b0 = static_cast<unsigned char>(in[i]);
    // A lead byte with fewer than two bytes after it is copied as it stands, so a cut-off sequence
    // is never read past its end.
    if (b0 >= 0xE0 && b0 <= 0xEF && i + 2 < in.size()) {
      unsigned unit = (b0 & 0x0Fu) << 12 | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu) << 6 |
                      (static_cast<unsigned char>(in[i + 2]) & 0x3Fu);
      if (unit < 0x80) {
        out += static_cast<char>(unit);
      } else if (unit < 0x800) {
        // For example, E0 82 A4 holds the unit 0xA4 and becomes the two bytes C2 A4.
        out += static_cast<char>(0xC0 | unit >> 6);
        out += static_cast<char>(0x80 | (unit & 0x3F));
      } else {
        out.append(in, i, 3);
      }
      i += 3;
    } else {
      out += in[i++];
    }
  }
  return out;
}

}  // namespace

// On Windows the standard streams are switched to binary, because text mode would alter line ends
// and damage raw data. Elsewhere SIGTERM is treated like Ctrl-C, giving loops the same chance to
// end in order.
void InitConsole() {
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::signal(SIGINT, OnInterrupt);
#if !defined(_WIN32)
  std::signal(SIGTERM, OnInterrupt);
#endif
}

bool OutputIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(fileno(stdout)) != 0;
#endif
}

std::string ForTerminal(const std::string& gb2312) {
  if (!TerminalIsUtf8()) return gb2312;
  // A two-byte GB2312 character grows to three bytes, hence the factor of 3/2; the spare bytes
  // cover rounding and the terminator. Four bytes of Chinese text get 4 * 3 / 2 + 4 = 10 bytes,
  // cut afterwards to the length returned.
  std::string out(gb2312.size() * 3 / 2 + 4, '\0');
  int n = GB2312ToUTF_8(&out[0], gb2312.c_str());
  out.resize(static_cast<size_t>(n));
  return ShortestUtf8(out);
}

std::string FromTerminal(const std::string& typed) {
  if (!TerminalIsUtf8()) return typed;
  // GB2312 text takes no more bytes than the same text in UTF-8, so the input length plus a
  // terminator is enough.
  std::string out(typed.size() + 1, '\0');
  int n = UTF_8ToGB2312(&out[0], typed.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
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

// Accepts both cases and ignores blanks and line breaks, so "4a 4B" gives the bytes 4A 4B. The
// digits are copied out first, which lets hex and *bytes be the same string. An odd digit count
// fails with *bytes untouched, but a bad digit fails after it was cleared and perhaps partly
// filled. Empty input succeeds with no bytes.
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
  bytes->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = value(digits[i]);
    int lo = value(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *bytes += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Opening at the end makes the read position equal to the size. A file that cannot be opened gives
// -1, which keeps it distinct from an empty one at 0.
std::int64_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::int64_t>(in.tellg()) : -1;
}

std::string ReadStdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void WriteStdout(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  // Flushed at once so that a reader on a pipe sees each piece without waiting for the buffer to
  // fill.
  std::fflush(stdout);
}

bool Interrupted() { return g_interrupted.load(); }

// The three families with a library export get its text, converted for the terminal. The rest use
// the local table, whose plain ASCII needs no conversion. A code without a row comes back as its
// number.
std::string CodeText(const std::string& family, int code) {
  char text[64] = "";
  if (family == "tb") {
    TB_GetErrMsg(code, text);
  } else if (family == "tcp") {
    TCP_GetErrMsg(code, text);
  } else if (family == "ftp") {
    FTP_GetErrMsg(code, text);
  } else {
    struct Row {
      const char* family;
      int code;
      const char* text;
    };
    // The families without a text table of their own.
    static const Row rows[] = {
        {"udp", -1, "port is 0, or the handle is not a socket"},
        {"udp", -2, "no socket, or length 0 or less"},
        {"udp", -3, "bind failed"},
        {"udp", -4, "send failed"},
        {"udp", -9, "sent, more than 10000 bytes in one datagram"},
        {"udp", -11, "no host given"},
        {"udp", -12, "host name lookup failed"},
        {"udp", -13, "host has no address"},
        {"udp", -14, "address cannot be written"},
        {"plain-tcp", -1, "socket not created / length out of range / peer closed"},
        {"plain-tcp", -2, "connection failed / send or receive failed"},
        {"plain-tcp", -11, "no host given"},
        {"plain-tcp", -12, "host name lookup failed"},
        {"plain-tcp", -13, "host has no address"},
        {"serial", -1, "port cannot be opened, or handle 0"},
        {"serial", -2, "read failed"},
        {"lpt", -1, "port cannot be opened, or the write moved no byte"},
        {"hostinfo", -1, "cannot be read or enumerated"},
        {"hostinfo", -2, "does not resolve, or an adapter cannot be queried"},
        {"disk", -1, "device cannot be opened"},
        {"disk", -2, "SMART version request failed"},
        {"disk", -3, "drive does not support IDENTIFY"},
        {"disk", -4, "drive refused before IDENTIFY"},
        {"disk", -5, "IDENTIFY request failed"},
        {"disk", -9, "the platform is Win32s"},
        {"disk", 0, "platform not supported"},
    };
    for (const Row& r : rows) {
      if (family == r.family && code == r.code) return r.text;
    }
    return std::to_string(code);
  }
  return ForTerminal(text);
}

int Fail(const std::string& what, const std::string& family, int code) {
  std::fprintf(stderr, "qm: %s failed: %d %s\n", what.c_str(), code, CodeText(family, code).c_str());
  return kFailed;
}

Progress::Progress(std::string label) : label_(std::move(label)), terminal_(OutputIsTerminal()) {}

namespace {

// Units step by 1024: 1536 bytes print as "1.5 KiB", and 1023 as "1023 B".
std::string Size(std::int64_t bytes) {
  char text[32];
  if (bytes >= 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else if (bytes >= 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  }
  return text;
}

}  // namespace

// Draws one line that overwrites itself on a terminal, or prints separate lines when output is
// redirected. A negative total means unknown and is left out, and percent is clamped so that the
// bar's arithmetic stays in range.
void Progress::Update(int percent, std::int64_t done, std::int64_t total, std::int64_t elapsed_ms) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  std::string bytes = Size(done < 0 ? 0 : done);
  if (total >= 0) bytes += " / " + Size(total);
  char rate[32] = "";
  if (elapsed_ms > 0 && done > 0) {
    // Decimal megabytes per second: 5000000 bytes in 2000 ms print as "2.50 MB/s". The guard above
    // avoids dividing by zero and leaves the rate blank at the start.
    std::snprintf(rate, sizeof rate, "%.2f MB/s",
                  static_cast<double>(done) / 1e6 / (static_cast<double>(elapsed_ms) / 1000.0));
  }
  if (terminal_) {
    std::int64_t now = NowMs();
    // Redraws are held to one per 100 ms, except at 100 percent, so the finished bar is not
    // skipped.
    if (now - last_draw_ms_ < 100 && percent < 100) return;
    last_draw_ms_ = now;
    const int width = 30;
    // At 45 percent this is 45 * 30 / 100 = 13 marks, followed by 17 dots.
    int filled = percent * width / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    // The carriage return restarts the same line, and the trailing blanks cover leftovers of a
    // slightly longer earlier one.
    std::fprintf(stdout, "\r%s [%s] %3d%%  %s  %s   ", label_.c_str(), bar.c_str(), percent,
                 bytes.c_str(), rate);
    std::fflush(stdout);
    drawn_ = true;
  } else {
    int tenth = percent / 10;
    // Redirected output gets a line only when the tens digit changes: 37 and 39 percent both give
    // 3, so the second prints nothing.
    if (tenth == last_tenth_) return;
    last_tenth_ = tenth;
    std::fprintf(stdout, "%s %3d%%  %s  %s\n", label_.c_str(), percent, bytes.c_str(), rate);
    std::fflush(stdout);
  }
}

void Progress::Finish() {
  // Ends the redrawn line so that later output starts on a fresh one. Redirected lines already end
  // in a newline.
  if (terminal_ && drawn_) std::fprintf(stdout, "\n");
  std::fflush(stdout);
}

// The steady clock does not jump when the system time is set, but its start is arbitrary, so only
// differences between two calls mean anything.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace qmcli
