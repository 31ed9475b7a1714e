// Connect and login, the directory and file commands, and close.
#ifndef QM_FTP_COMMANDS_H_
#define QM_FTP_COMMANDS_H_

#include <initializer_list>

namespace qm::ftp {

// Room of the host's buffer for the current directory, terminator included.
constexpr int kCurrentDirRoom = 994;

// How a session's data connections are made, and its options.
enum Mode : int {
  kModeActive = 0,   // PORT: the server connects to a listener of ours
  kModePassive = 1,  // EPSV, then PASV: we connect to the server
  kModeUtf8 = 2,     // names in UTF-8 when the server offers UTF8 in FEAT
  kModeKnown = kModePassive | kModeUtf8,
};

// Connects to port 21 of `host` in active mode and logs in. Returns the
// session's handle, or a code (minus the reply code of a refused step).
int Connect(const char* host, const char* user, const char* password);
// The same on `port` (1 to 65535, else kConnectFailed) with `mode`, a Mode
// (kBadCommandLine for other bits).
int Connect(const char* host, int port, const char* user, const char* password, int mode);

class Control;
// FEAT; when the server offers UTF8, OPTS UTF8 ON (whose refusal does not
// matter). Whether names now go in UTF-8.
bool NegotiateUtf8(Control& link);

// Halts the session's transfer, says QUIT, closes and forgets the session.
int Close(int handle);

// One command line and the reply code that it needs.
struct Step {
  const char* word;  // with its trailing blank where the line has one
  const char* argument;
  int expected;
};
// Sends the lines in order, each after the previous one's reply checked;
// every line is checked to fit before the first is sent. Returns 1, or the
// first failure.
int RunSteps(int handle, std::initializer_list<Step> steps);

// Copies the server's last reply, whole, into `out` of `size` bytes (at
// most size - 1 bytes and a terminator; nothing when size is 0 or out is
// null). Returns the reply's whole length, or kBadHandle. Handle 0 names
// the reply that ended the calling thread's last failed connect (empty
// when that connect failed before any reply, or succeeded).
int GetLastReply(int handle, char* out, int size);

// PWD: writes the current directory (at most kCurrentDirRoom - 1
// characters) to `out`. Returns 1 or the failure.
int GetCurrentDir(int handle, char* out);

// The directory that a 257 reply names: the text between its first pair of
// double quotes, a doubled quote inside standing for one; for a reply
// without a quoted path, the reply from its sixth character on without its
// last 25 (empty for replies of 30 characters or fewer). At most
// kCurrentDirRoom - 1 characters and a terminator are written.
void CurrentDirFromReply(const char* reply, char* out);

}  // namespace qm::ftp

#endif  // QM_FTP_COMMANDS_H_
