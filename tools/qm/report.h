// What qm tells its user, in one of two forms: lines for people (data on
// stdout, diagnostics and progress on stderr) or, with --json, one JSON
// object per line on stdout for each event and result.
#ifndef QM_TOOLS_QM_REPORT_H_
#define QM_TOOLS_QM_REPORT_H_

#include <string>

#include <nlohmann/json.hpp>

#include "runtime.h"

namespace qmcli {

using Json = nlohmann::ordered_json;

// Data (a received message, a listing, a result): stdout, as given. Not
// used in JSON mode, where the data goes into the events.
void Data(const std::string& bytes);

// A diagnostic line on stderr, not shown with -q; `verbosity` 1 is shown
// only with -v.
void Note(const std::string& line, int verbosity = 0);

// An event: in JSON mode the object (with "event": `kind`), else `line` as
// a diagnostic (when not empty).
void Event(const std::string& kind, Json fields, const std::string& line);
// An event whose human form is data on stdout.
void DataEvent(const std::string& kind, Json fields, const std::string& data_line);

// A warning: on stderr (also with -q), or a "warning" event.
void Warn(const std::string& line, Json fields = Json::object());

// A failure of a library call: its code, the code's text (or that it has
// none), the English meaning, and the system's reason when qm learned it.
// `family` names the code table (tb, tcp, ftp, udp_open, ...). Returns
// kFailed.
int Failure(const std::string& call, const std::string& family, int code,
            const std::string& reason = "", Json fields = Json::object());
// A failure that has no library code (a file qm cannot read, a check of
// its own). Returns kFailed.
int Problem(const std::string& message, Json fields = Json::object());

// The usage error line (and, in JSON mode, its event).
void ReportUsageError(const std::string& message);

// The stop of a command: when it was asked for, and, if the command could
// not finish its clean-up in time, that it was left behind.
void ReportStop(StopReason reason, double deadline_s);
void ReportAbandoned(StopReason reason);

// The last JSON event of every run: {"event":"exit","status":N}.
void ReportExit(int status);

void FlushOutput();

// The progress bar's line on stderr is open (drawn without its end): a
// line written to stderr meanwhile (a stop, a warning) ends it first, so
// that it starts on a line of its own.
void SetProgressLineOpen(bool open);
// Writes to stderr at once, under the lock the lines share.
void WriteProgress(const std::string& bytes);

}  // namespace qmcli

#endif  // QM_TOOLS_QM_REPORT_H_
