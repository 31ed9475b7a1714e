// What the datagram benchmarks share: arguments, endpoints that are free,
// medians and the output line of the bench suite.
#ifndef QM_TOOLS_BENCH_BENCH_UTIL_H_
#define QM_TOOLS_BENCH_BENCH_UTIL_H_

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os.h"

#include "quelmarn.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// "--name value" pairs.
class Args {
 public:
  Args(int argc, char** argv) : argc_(argc), argv_(argv) {}
  const char* Text(const char* name, const char* fallback) const {
    for (int i = 1; i + 1 < argc_; ++i) {
      if (std::strcmp(argv_[i], name) == 0) return argv_[i + 1];
    }
    return fallback;
  }
  int Int(const char* name, int fallback) const {
    const char* v = Text(name, nullptr);
    return v ? std::atoi(v) : fallback;
  }
  bool Has(const char* name) const {
    for (int i = 1; i < argc_; ++i) {
      if (std::strcmp(argv_[i], name) == 0) return true;
    }
    return false;
  }

 private:
  int argc_;
  char** argv_;
};

// Loopback ports from `base` on, each taken once; a port that another
// program holds is passed over.
class Ports {
 public:
  explicit Ports(int base) : base_(base), next_(base) {}
  int base() const { return base_; }

  int OpenChannel(int* port, int packet_size, int attempts, int timeout_ms, int width,
                  const char* encoding) {
    for (int tries = 0; tries < 200; ++tries) {
      int p = Next();
      int s = TB_OpenSocket("127.0.0.1", p, packet_size, attempts, timeout_ms, width, encoding);
      if (s > 0) {
        *port = p;
        return s;
      }
    }
    return -1;
  }

  int OpenUdp(int* port) {
    for (int tries = 0; tries < 200; ++tries) {
      int p = Next();
      int s = OpenUdpSocket("127.0.0.1", p, 100);
      if (s > 0) {
        *port = p;
        return s;
      }
    }
    return -1;
  }

 private:
  // Within the channels' limit of 32767; 400 ports from the base.
  int Next() {
    int p = next_++;
    if (next_ >= base_ + 400 || next_ > 32767) next_ = base_;
    return p;
  }

  int base_;
  int next_;
};

// The median of the runs, or -1 when there were none or one failed (a
// negative value).
inline double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  for (double x : v) {
    if (x < 0) return -1;
  }
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of the runs that succeeded (an anchor's run may fail on a
// loaded machine without voiding its figure); -1 when none did. `failed`
// receives how many did not.
inline double MedianOfSuccesses(const std::vector<double>& v, int* failed) {
  std::vector<double> ok;
  for (double x : v) {
    if (x >= 0) ok.push_back(x);
  }
  *failed = static_cast<int>(v.size() - ok.size());
  return ok.empty() ? -1 : Median(ok);
}

inline std::string Value(double v) {
  if (v < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, v >= 100 ? "%.0f" : "%.2f", v);
  return text;
}

// One figure: case, quelmarn value, anchor name, anchor value, unit, and
// which direction is better. A value that could not be measured is "-".
inline void Line(const std::string& name, double ours, const std::string& anchor_name,
                 double anchor, const char* unit, const char* better) {
  if (ours < 0) std::printf("# %s: a run failed or could not start\n", name.c_str());
  std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", name.c_str(), Value(ours).c_str(), anchor_name.c_str(),
              Value(anchor).c_str(), unit, better);
  std::fflush(stdout);
}

// Which build runs: the figures of both appear in one table.
inline std::string Target() { return os::TargetName(); }

}  // namespace bench

#endif  // QM_TOOLS_BENCH_BENCH_UTIL_H_
