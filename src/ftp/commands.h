// Connect and login, the directory and file commands, and close.
#ifndef QM_FTP_COMMANDS_H_
#define QM_FTP_COMMANDS_H_

#include <initializer_list>

namespace qm::ftp {

// Room of the host's buffer for the current directory, terminator included.
constexpr int kCurrentDirRoom = 994;

// Connects to port 21 of `host` and logs in. Returns the session's handle,
// or a code (minus the reply code of a refused step).
int Connect(const char* host, const char* user, const char* password);

// Halts the session's transfer, says QUIT, closes and forgets the session.
int Close(int handle);

// One command line and the reply code that it needs.
struct Step {
  const char* word;      // with its trailing blank where the line has one
  const char* argument;
  int expected;
};
// Sends the lines in order, each after the previous one's reply checked;
// every line is checked to fit before the first is sent. Returns 1, or the
// first failure.
int RunSteps(int handle, std::initializer_list<Step> steps);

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
