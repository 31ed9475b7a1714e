/*
 * Turns byte counts and elapsed time into progress reports: JSON events, a bar redrawn on a
 * terminal, or plain lines elsewhere. Each Update works out percent, rate and time left afresh,
 * then the chosen output drops updates that come too soon or change too little. The bar goes out
 * through WriteProgress, which marks its line as open, so Finish must follow the last Update to
 * close it. TotalEstimate is separate: it narrows a range for an unknown total, and its Value can
 * be passed to Update as an estimated total.
 */
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cli.h"
#include "report.h"

#include "os.h"

namespace qmcli {
namespace {

// A steady clock does not jump when the system time is set; the values serve only to be compared
// with each other.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 9.5 gives "9.5s", 42 gives "42s", 75.4 gives "1:15" and 3725 gives "1:02:05".
std::string Duration(double seconds) {
  char text[32];
  if (seconds < 10) {
    std::snprintf(text, sizeof text, "%.1fs", seconds);
    return text;
  }
  auto s = static_cast<long long>(seconds + 0.5);
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else if (s >= 60) {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%llds", s);
  }
  return text;
}

}  // namespace

// Units step by 1000, not 1024: 1500 gives "1.5 kB" and 2500000 gives "2.5 MB".
std::string Size(std::int64_t bytes) {
  char text[32];
  double b = static_cast<double>(bytes);
  if (bytes >= 1000LL * 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.2f GB", b / 1e9);
  } else if (bytes >= 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f MB", b / 1e6);
  } else if (bytes >= 1000) {
    std::snprintf(text, sizeof text, "%.1f kB", b / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  }
  return text;
}

std::string Rate(double bytes_per_second) {
  return Size(static_cast<std::int64_t>(bytes_per_second)) + "/s";
}

Progress::Progress(std::string label)
    : label_(std::move(label)), terminal_(os::StderrIsTerminal()) {}

void Progress::Update(std::int64_t done, std::int64_t total, bool estimated,
                      std::int64_t elapsed_ms) {
  const GlobalOptions& g = Global();
  if (g.quiet) return;
  if (done < 0) done = 0;
  // A total that falls behind the bytes done, as an estimate may, is raised to them, which keeps
  // percent at 100 or less and the time left from going negative.
  if (total >= 0 && done > total) total = done;
  // -1 stands for an unknown total; an empty transfer counts as complete, which also avoids
  // dividing by zero.
  int percent = total > 0 ? static_cast<int>(done * 100 / total) : (total == 0 ? 100 : -1);
  // Reaching an estimated total proves nothing, as more bytes may come, so only a known total can
  // be final.
  bool final = total >= 0 && done == total && !estimated;
  double seconds = static_cast<double>(elapsed_ms) / 1000.0;
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  // With 3000000 of 12000000 bytes done in 2 s, the rate is 1500000 bytes/s and 6 s are left.
  double eta = rate > 0 && total >= 0 ? static_cast<double>(total - done) / rate : -1;

  std::int64_t now = NowMs();
  if (g.json) {
    // At most two events a second, but the final one is not held back.
    if (!final && now - last_draw_ms_ < 500) return;
    last_draw_ms_ = now;
    Json f = {{"direction", label_}, {"bytes", done}, {"elapsed_ms", elapsed_ms}};
    // Unknown figures are sent as null, so the keys stay the same in each event.
    f["total"] = total >= 0 ? Json(total) : Json();
    f["total_estimated"] = estimated;
    f["percent"] = percent >= 0 ? Json(percent) : Json();
    f["rate_bytes_per_s"] = static_cast<std::int64_t>(rate);
    f["eta_s"] = eta >= 0 ? Json(static_cast<std::int64_t>(eta + 0.5)) : Json();
    Event("progress", f, "");
    return;
  }

  std::string figures = Size(done);
  if (total >= 0) figures += std::string(" / ") + (estimated ? "~" : "") + Size(total);
  if (rate > 0) figures += "  " + Rate(rate);
  if (eta >= 0 && !final) figures += "  ETA " + Duration(eta);
  if (final && seconds > 0) figures += "  in " + Duration(seconds);

  if (terminal_) {
    if (!final && now - last_draw_ms_ < 100) return;
    last_draw_ms_ = now;
    const int width = 24;
    int p = percent < 0 ? 0 : std::min(percent, 100);
    // 50 percent fills 12 of the 24 places.
    int filled = p * width / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    char head[64];
    if (percent >= 0) {
      std::snprintf(head, sizeof head, "%s [%s] %3d%%", label_.c_str(), bar.c_str(), p);
    } else {
      std::snprintf(head, sizeof head, "%s [%s]  ?%%", label_.c_str(), bar.c_str());
    }
    std::string line = std::string("\r") + head + "  " + figures;
    // Spaces over what a longer line left: a Windows console (and wine's)
    // shows an escape sequence as its letters.
    size_t drawn = line.size();
    // After a line of 60 characters, one of 55 gets 5 spaces. The width kept is the one before
    // padding, or lines would never get shorter again.
    if (drawn < last_width_) line.append(last_width_ - drawn, ' ');
    last_width_ = drawn;
    WriteProgress(line);
    drawn_ = true;
  } else {
    int tenth = percent < 0 ? -1 : percent / 10;
    // After a line at 42 percent (tenth 4), 47 prints nothing and 51 does. An estimated total may
    // have used up tenth 10 already; the final update still gets its line.
    if (tenth == last_tenth_ && !(final && last_tenth_ != 100)) return;
    if (percent < 0 && now - last_draw_ms_ < 5000) return;
    last_tenth_ = final ? 100 : tenth;
    last_draw_ms_ = now;
    char head[64];
    if (percent >= 0) {
      std::snprintf(head, sizeof head, "%s %3d%%", label_.c_str(), std::min(percent, 100));
    } else {
      std::snprintf(head, sizeof head, "%s", label_.c_str());
    }
    Note(std::string(head) + "  " + figures);
  }
}

void Progress::Finish() {
  if (terminal_ && drawn_) {
    WriteProgress("\n");
    // WriteProgress has just marked the line as open again, so this must come after it; otherwise
    // the next message would start with an empty line.
    SetProgressLineOpen(false);
    drawn_ = false;
  }
}

void TotalEstimate::Observe(std::int64_t done, int percent) {
  // At 0 percent there is no upper bound to compute, and 100 or more narrows nothing useful.
  if (done <= 0 || percent <= 0 || percent >= 100) return;
  // 5000 bytes at 33 percent give 14705 to 15151; 8000 at 53 then give 14814 to 15094, and Value
  // returns 14954.
  std::int64_t lo = done * 100 / (percent + 1);  // the total is above this
  std::int64_t hi = done * 100 / percent;
  if (hi_ == 0) {
    lo_ = lo;
    hi_ = hi;
    return;
  }
  std::int64_t new_lo = std::max(lo_, lo);
  std::int64_t new_hi = std::min(hi_, hi);
  if (new_lo >= new_hi) {
    // Readings that disagree (the file grew between the two reads): the
    // latest one holds.
    new_lo = lo;
    new_hi = hi;
  }
  lo_ = new_lo;
  hi_ = new_hi;
}

// Rounding up keeps the result above lo_, which is itself excluded: 10 and 11 give 11.
std::int64_t TotalEstimate::Value() const { return lo_ + (hi_ - lo_ + 1) / 2; }

}  // namespace qmcli
