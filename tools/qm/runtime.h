// How a qm command runs: in a thread of its own, while the main thread
// waits for its end, for Ctrl-C or SIGTERM (a console control event on
// Windows), or for the --deadline. A stop asks the command to halt and
// clean up; a command that cannot within the grace time is left behind
// and the process ends with the stop's status (the system closes its
// sockets and files).
#ifndef QM_TOOLS_QM_RUNTIME_H_
#define QM_TOOLS_QM_RUNTIME_H_

#include <cstdint>
#include <functional>
#include <string>

namespace qmcli {

enum class StopReason { kNone, kInterrupt, kTerminate, kDeadline, kOutputClosed };

// Blocks the stop signals in every thread the process will start; call
// before any thread exists (so that the library's threads inherit it).
void PrepareSignals();

// Runs `command` as described above. `deadline_ms` 0: none. Returns the
// exit status.
int RunCommand(const std::function<int()>& command, std::int64_t deadline_ms);

// Asks the command to stop because standard output's reader went away
// (qm ... | head): ends as a SIGPIPE would, with 141.
void StopForClosedOutput();

// Polled by commands between library calls.
bool StopRequested();
StopReason Stop();
// The exit status of a stop: 130, 143, kDeadlinePassed or 141.
int StopStatus(StopReason reason);

// Milliseconds until the deadline (-1: none). Commands bound their own
// waits with it.
std::int64_t DeadlineRemainingMs();

// Sleeps for up to `ms`, returning early (false) when a stop is requested.
bool SleepUnlessStopped(int ms);

// Temporary files that must go also when the process ends on a stop.
void RegisterTemporary(const std::string& path);
void RemoveTemporary(const std::string& path);

}  // namespace qmcli

#endif  // QM_TOOLS_QM_RUNTIME_H_
