// The terminal side of qm: texts in the terminal's encoding, byte output,
// the progress bar, and Ctrl-C.
#ifndef QM_TOOLS_QM_CONSOLE_H_
#define QM_TOOLS_QM_CONSOLE_H_

#include <cstdint>
#include <string>

namespace qmcli {

// Prepares the standard streams (binary output, the interrupt handler).
void InitConsole();

// Whether standard output is a terminal.
bool OutputIsTerminal();

// A GB2312 text of the library (or of a peer) in the terminal's encoding:
// UTF-8 where the terminal speaks it, the bytes unchanged otherwise.
std::string ForTerminal(const std::string& gb2312);
// A text typed at the terminal in GB2312, for the library.
std::string FromTerminal(const std::string& typed);

// Bytes as upper-case hexadecimal, and back (false on a bad digit).
std::string ToHex(const std::string& bytes);
bool FromHex(const std::string& hex, std::string* bytes);

// The size of a file, or -1 when it cannot be read.
std::int64_t FileSize(const std::string& path);

// All of standard input.
std::string ReadStdin();
void WriteStdout(const std::string& bytes);

// Set by Ctrl-C; long-running commands poll it and halt cleanly.
bool Interrupted();

// The text of a result code of a family ("tb", "tcp", "ftp"), or the
// tool's own words for families without a text table.
std::string CodeText(const std::string& family, int code);
// Prints "qm: WHAT failed: CODE TEXT" to standard error; returns kFailed.
int Fail(const std::string& what, const std::string& family, int code);

// A progress display: a bar redrawn in place on a terminal, plain lines
// (at every tenth and at the end) otherwise.
class Progress {
 public:
  explicit Progress(std::string label);
  // bytes_total may be unknown (-1).
  void Update(int percent, std::int64_t bytes_done, std::int64_t bytes_total, std::int64_t elapsed_ms);
  void Finish();

 private:
  std::string label_;
  bool terminal_;
  int last_tenth_ = -1;
  std::int64_t last_draw_ms_ = -1000;
  bool drawn_ = false;
};

std::int64_t NowMs();
void SleepMs(int ms);

}  // namespace qmcli

#endif  // QM_TOOLS_QM_CONSOLE_H_
