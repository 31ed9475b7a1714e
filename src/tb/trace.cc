/*
 * Appends time-stamped lines to text files, one folder per day and one file per port and
 * direction. OpenTraceLog reads the switch from win.ini and fixes the log folder in the target;
 * until it succeeds, TraceLog drops what it is given. Each line written works out its day folder
 * anew, so a long-running channel moves to the next folder at midnight.
 */
#include "tb/trace.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "frame/session_table.h"
#include "platform/file.h"
#include "platform/profile.h"

namespace qm::tb {
namespace {

std::mutex& TraceLock() { return ProcessWide<std::mutex>(); }

void WriteLine(TraceTarget& target, Which which, const char* text) {
  LocalTime now = NowLocal();
  std::string line = FormatTraceLine(now, text ? text : "");
  // Covers the target's date_folder as well as the file, as threads may trace through the same
  // target at once.
  std::lock_guard<std::mutex> lock(TraceLock());
  // The remainders keep each number to two digits: 7 March gives "03-07". The year is not part of
  // the name.
  const unsigned month = static_cast<unsigned>(now.month) % 100;
  const unsigned day_of_month = static_cast<unsigned>(now.day) % 100;
  target.date_folder[0] = static_cast<char>('0' + month / 10);
  target.date_folder[1] = static_cast<char>('0' + month % 10);
  target.date_folder[2] = '-';
  target.date_folder[3] = static_cast<char>('0' + day_of_month / 10);
  target.date_folder[4] = static_cast<char>('0' + day_of_month % 10);
  target.date_folder[5] = '\0';
  std::string day = std::string(target.log_dir) + target.date_folder;
  if (!file::IsDirectory(day.c_str())) file::MakeDirectory(day.c_str());
  std::string path = day + file::Separator() + target.port_text +
                     (which == Which::kSend ? "_send.txt" : "_rev.txt");
  file::AppendBytes(path.c_str(), line.data(), line.size());
}

}  // namespace

bool TraceSwitchOn() {
  char value[setting::kValueRoom];
  profile::ReadWinIni(setting::kSection, setting::kKey, setting::kNo, value, sizeof value);
  if (std::strcmp(value, setting::kYes) == 0) return true;
  if (!profile::WinIniMayBeUtf8()) return false;
  // A win.ini written in UTF-8 spells the key, the value or both so.
  if (std::strcmp(value, setting::kYesUtf8) == 0) return true;
  // The first read used the usual key with either spelling of the value; this one tries the UTF-8
  // key, again with both.
  profile::ReadWinIni(setting::kSection, setting::kKeyUtf8, setting::kNo, value, sizeof value);
  return std::strcmp(value, setting::kYes) == 0 || std::strcmp(value, setting::kYesUtf8) == 0;
}

bool OpenTraceLog(TraceTarget* target) {
  // Cleared first, so every early return leaves the trace off; it is set only once log_dir is
  // complete.
  target->on = false;
  if (!TraceSwitchOn()) return false;
  std::string dir;
  if (!file::TraceLogFolder(&dir)) return false;
  // Leaves room for the separator and the terminator: in an array of N bytes, a folder of N - 2
  // characters still fits and one of N - 1 is refused.
  if (dir.size() + 1 >= sizeof target->log_dir) return false;
  dir += file::Separator();
  std::memcpy(target->log_dir, dir.c_str(), dir.size() + 1);
  target->on = true;
  return true;
}

std::string FormatTraceLine(const LocalTime& time, const char* text) {
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", time.hour % 100, time.minute % 100,
                time.second % 100);
  std::string line = stamp;
  for (const char* p = text; *p; ++p) {
    // Text "a\nb" comes out as "a\r\nb\r\n"; only the first of its lines carries the stamp.
    if (*p == '\n') line += '\r';
    line += *p;
  }
  line += "\r\n";
  return line;
}

void TraceLog(TraceTarget& target, Which which, const char* text) {
  if (!target.on) return;
  try {
    WriteLine(target, which, text);
  } catch (...) {
    // Out of memory: the line is lost, the operation goes on.
  }
}

}  // namespace qm::tb
