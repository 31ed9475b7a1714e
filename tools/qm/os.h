// qm's seam over the system: everything that differs between Linux and
// Windows, implemented in posix/os.cc and win32/os.cc (CMake builds one).
// The command files include this and no system header.
#ifndef QM_TOOLS_QM_OS_H_
#define QM_TOOLS_QM_OS_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime.h"
#include "system_reason.h"

namespace qmcli::os {

// Standard input and output carry bytes as they are (no CR LF translation).
void SetBinaryStdio();

// Whether standard error is a terminal (progress lines redraw in place).
bool StderrIsTerminal();

// Whether the terminal takes UTF-8 rather than the library's GB2312.
bool TerminalIsUtf8();

// Writes text to a console as characters, from UTF-8 (`utf8`) or GB2312,
// whatever the console's code page (Windows); false when `stream` is no
// console, and the caller writes the bytes.
bool WriteConsoleText(std::FILE* stream, const std::string& bytes, bool utf8);

// Stops. PrepareStops blocks the stop signals in every thread the process
// will start (call it before any thread exists) or installs the console
// handler; on Windows the handler calls `on_stop` on its own thread and,
// for a close or shutdown, holds the process for `terminate_grace_ms`.
// WaitForStop waits up to `ms` (-1: without limit) for a stop or a Wake,
// and returns the stop it took (POSIX), kNone otherwise. Wake ends the
// main thread's wait from any thread.
void PrepareStops(void (*on_stop)(StopReason), int terminate_grace_ms);
StopReason WaitForStop(std::int64_t ms);
void Wake();
[[noreturn]] void ExitProcessNow(int status);

// The system's own try of a step, for its words on failure.
struct Address {
  std::uint8_t a[4] = {0, 0, 0, 0};
};
// The host's first IPv4 address; false with the system's words in *why
// (when why is not null).
bool Resolve(const std::string& host, Address* out, std::string* why);
// "" when a socket binds to (connects within timeout_ms to) the address
// and port, else the system's words; *no_socket tells that the socket
// itself was refused.
std::string BindError(bool tcp, const Address& addr, int port, bool* no_socket);
std::string ConnectError(const Address& addr, int port, int timeout_ms, bool* no_socket);
// "" when the file can be created (it is removed again) or opened for
// writing, else the system's words.
std::string WriteError(const std::string& path);
PingRights CheckPingRights();
// Whether this machine ignores echo requests (a TS_ server then takes it
// for gone); false where that cannot be told.
bool IgnoresEcho();
// How long the system keeps retrying a connection request that gets no
// answer, in words ("2 minutes").
const char* ConnectGiveUp();

}  // namespace qmcli::os

#endif  // QM_TOOLS_QM_OS_H_
