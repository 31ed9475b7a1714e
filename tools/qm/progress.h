// The progress of a transfer on stderr (a bar redrawn in place on a
// terminal, a line at each tenth otherwise) or as "progress" events with
// --json. Sizes and rates are in decimal units (kB, MB, MB/s) on every
// side, so that a sender's and a receiver's figures compare.
#ifndef QM_TOOLS_QM_PROGRESS_H_
#define QM_TOOLS_QM_PROGRESS_H_

#include <cstdint>
#include <string>

namespace qmcli {

std::string Size(std::int64_t bytes);
std::string Rate(double bytes_per_second);

class Progress {
 public:
  explicit Progress(std::string label);
  // `total` -1: unknown; `estimated`: the total is an estimate (shown with
  // '~'). `elapsed_ms` counts from the transfer's first block.
  void Update(std::int64_t done, std::int64_t total, bool estimated, std::int64_t elapsed_ms);
  // Ends the bar's line (a final Update should come first).
  void Finish();

 private:
  std::string label_;
  bool terminal_;
  int last_tenth_ = -1;
  std::int64_t last_draw_ms_ = -1000000;
  bool drawn_ = false;
  size_t last_width_ = 0;
};

// The total of a file that arrives, from what the receiving channel
// reports: the percent done (rounded down) and the bytes on disk. Each
// reading bounds the total: 100 * done / (percent + 1) < total <=
// 100 * done / percent; the readings together narrow it.
class TotalEstimate {
 public:
  void Observe(std::int64_t done, int percent);
  bool Known() const { return hi_ > 0; }
  // The middle of the range the readings leave.
  std::int64_t Value() const;

 private:
  std::int64_t lo_ = 0;  // exclusive
  std::int64_t hi_ = 0;  // inclusive; 0 until a reading bounds it
};

}  // namespace qmcli

#endif  // QM_TOOLS_QM_PROGRESS_H_
