/*
 * Puts what the commands have to say on the two output streams, as text or, with --json, as one
 * object per line on stdout. Messages pass through Line, payload through Data and the progress bar
 * through WriteProgress; these share one mutex and a flag that tells whether a bar's line is still
 * open. Failure and Problem also return the failure status, so that a command can report and
 * return in one statement.
 */
#include "report.h"

#include <cstdio>
#include <mutex>

#include "cli.h"
#include "codes.h"
#include "text.h"

namespace qmcli {
namespace {

// The command's thread and the main thread both write.
std::mutex& OutputMutex() {
  // Never deleted, so a thread that still writes while the process ends does not meet a destroyed
  // mutex.
  static auto* m = new std::mutex();
  return *m;
}

// A write to stdout that fails has lost its reader: the command stops.
void Checked(FILE* stream) {
  // Called with OutputMutex held, after the flush that brings a write error to light. The mutex is
  // not recursive, so StopForClosedOutput must not write through Line or Data on this thread.
  if (stream == stdout && std::ferror(stdout)) StopForClosedOutput();
}

bool g_progress_open = false;  // under OutputMutex

void Line(FILE* stream, const std::string& line) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  // A message on stderr would otherwise continue the bar's line. Lines for stdout leave the flag
  // alone.
  if (g_progress_open && stream == stderr) {
    std::fputc('\n', stderr);
    g_progress_open = false;
  }
  WriteText(stream, line + "\n");
  std::fflush(stream);
  Checked(stream);
}

void EmitJson(const std::string& kind, Json fields) {
  // Callers may pass no fields, which arrive as null; update needs an object.
  if (!fields.is_object()) fields = Json::object();
  Json event = {{"event", kind}};
  // update overwrites equal keys, so a field named "event" would replace the kind.
  event.update(fields);
  // Texts from peers may hold bytes that are not UTF-8: they are replaced
  // rather than make the line invalid.
  Line(stdout, event.dump(-1, ' ', false, Json::error_handler_t::replace));
}

const char* SignalName(StopReason reason) {
  switch (reason) {
    case StopReason::kInterrupt:
      return "SIGINT";
    case StopReason::kTerminate:
      return "SIGTERM";
    default:
      return "";
  }
}

}  // namespace

// Writes no newline of its own, and --quiet does not hold it back: this is the command's result,
// not a diagnostic.
void Data(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  WriteText(stdout, bytes);
  std::fflush(stdout);
  Checked(stdout);
}

void Note(const std::string& line, int verbosity) {
  const GlobalOptions& g = Global();
  // A note of verbosity 1 needs one -v, a note of 2 needs two; with --json stderr gets none of
  // them.
  if (g.json || g.quiet || verbosity > g.verbose) return;
  Line(stderr, line);
}

void Event(const std::string& kind, Json fields, const std::string& line) {
  if (Global().json) {
    // An empty line means that the event exists for --json only, as with the version and progress
    // events.
    EmitJson(kind, std::move(fields));
  } else if (!line.empty()) {
    Note(line);
  }
}

void DataEvent(const std::string& kind, Json fields, const std::string& data_line) {
  if (Global().json) {
    EmitJson(kind, std::move(fields));
  } else {
    // Unlike Event, the text form goes to stdout and ignores --quiet.
    Data(data_line + "\n");
  }
}

void Warn(const std::string& line, Json fields) {
  if (Global().json) {
    fields["message"] = line;
    EmitJson("warning", std::move(fields));
  } else {
    Line(stderr, "qm: warning: " + line);
  }
}

int Failure(const std::string& call, const std::string& family, int code, const std::string& reason,
            Json fields) {
  CodeInfo info = DescribeCode(family, code);
  if (Global().json) {
    // What is not known about the code is sent as null rather than left out. The text is converted
    // to UTF-8 here, whatever the terminal takes.
    Json f = {{"call", call},
              {"family", family},
              {"code", code},
              {"name", info.name.empty() ? Json() : Json(info.name)},
              {"text", info.has_text ? Json(Gb2312ToUtf8(info.text)) : Json()},
              {"meaning", info.meaning.empty() ? Json() : Json(info.meaning)}};
    if (!reason.empty()) f["reason"] = reason;
    // Comes last, so a caller's field replaces a standard one of the same name.
    if (fields.is_object()) f.update(fields);
    EmitJson("error", std::move(f));
    return kFailed;
  }
  // Builds, for example, qm: CALL failed: -3 "text" NAME: meaning, with the name left out when
  // there is none.
  std::string line = "qm: " + call + " failed: " + std::to_string(code);
  if (info.has_text) {
    line += " \"" + ForTerminal(info.text) + "\"";
  } else if (HasTextExport(family)) {
    // Keeps apart a family that has texts but none for this code from a family without any.
    line += " (the library has no text for this code)";
  } else {
    line += " (this family's codes have no text)";
  }
  if (!info.name.empty()) line += " " + info.name;
  line += ": " + (info.meaning.empty() ? std::string("no meaning is recorded for this code.")
                                       : info.meaning);
  Line(stderr, line);
  if (!reason.empty()) Line(stderr, "qm:   " + reason);
  return kFailed;
}

int Problem(const std::string& message, Json fields) {
  // Uses the same "error" event as Failure, but with a message in place of call, family and code.
  if (Global().json) {
    fields["message"] = message;
    EmitJson("error", std::move(fields));
  } else {
    Line(stderr, "qm: " + message);
  }
  return kFailed;
}

void ReportUsageError(const std::string& message) {
  if (Global().json) EmitJson("usage_error", {{"message", message}});
  // Printed in both modes, so with --json the message appears on stdout as an event and on stderr
  // as text.
  Line(stderr, "qm: " + message);
}

void ReportStop(StopReason reason, double deadline_s) {
  // Writing would fail again on the closed stream.
  if (reason == StopReason::kOutputClosed) return;  // nobody reads any more
  if (reason == StopReason::kDeadline) {
    char seconds[32];
    // %g drops needless zeros: 10 prints as "10" and 2.5 as "2.5".
    std::snprintf(seconds, sizeof seconds, "%g", deadline_s);
    if (Global().json) {
      EmitJson("deadline", {{"seconds", deadline_s}});
    } else {
      Line(stderr, std::string("qm: the deadline of ") + seconds + " s passed; stopping");
    }
    return;
  }
  if (Global().json) {
    EmitJson("stop", {{"signal", SignalName(reason)}});
  } else {
    Line(stderr, std::string("qm: ") +
                     (reason == StopReason::kInterrupt ? "interrupted" : "terminated") +
                     "; stopping");
  }
}

// Only reports; ending the process is left to the caller. The warning comes first so that "exit"
// follows it.
void ReportAbandoned(StopReason reason) {
  Warn(
      "the library call under way did not return in time; ending without it "
      "(the system closes its sockets and files)");
  ReportExit(StopStatus(reason));
}

void ReportExit(int status) {
  // In text mode nothing is printed, as the process status already says it.
  if (Global().json) EmitJson("exit", {{"status", status}});
}

void SetProgressLineOpen(bool open) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  g_progress_open = open;
}

void WriteProgress(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  // Bypasses Line, which would end the open bar and add a newline at each redraw. The flag set
  // below makes the next stderr message start on a fresh line.
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
  g_progress_open = true;
}

void FlushOutput() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace qmcli
