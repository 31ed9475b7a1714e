// The trace files of the datagram channels, read back into exchanges: a
// message send or read, a file send or reception, each with its packets,
// resends, time-outs and result. The files are GB2312 lines
// "HH:MM:SS text" ending in CR LF, in <log>/MM-DD/<port>_send.txt and
// _rev.txt; a datagram's bytes may span several physical lines.
#ifndef QM_TOOLS_QM_TRACE_READER_H_
#define QM_TOOLS_QM_TRACE_READER_H_

#include <string>
#include <vector>

namespace qmcli {

struct TraceEvent {
  long long at_s = 0;   // seconds on one scale for every file (day folder and time)
  std::string day;      // "12-18", or "" when the file is in no day folder
  std::string clock;    // "09:05:07"
  std::string trace;    // "send" or "rev"
  std::string text;     // the line's text as written (GB2312)
  std::string kind;     // packet, resend, ack, acknowledged, rejected, timeout,
                        // failure, success, start, end, poll, detail, data, note
  std::string meaning;  // in English; empty for a line this reader does not know
  std::string data;     // the bytes that followed (a datagram, a checksum)
};

struct TraceExchange {
  int port = 0;
  std::string kind;    // "message send", "message read", "file send",
                       // "file receive", or "events" (lines outside any)
  std::string result;  // in English
  bool failed = false;
  bool finished = false;  // its last line was seen (not cut off by the file's end)
  int packets = 0;
  int resends = 0;
  int timeouts = 0;
  int polls = 0;   // empty looks while waiting
  int merged = 0;  // reads in a row that found nothing, shown as one
  std::vector<TraceEvent> events;
  long long Start() const { return events.empty() ? 0 : events.front().at_s; }
  long long End() const { return events.empty() ? 0 : events.back().at_s; }
};

struct TraceFile {
  std::string path;
  int port = 0;
  std::string trace;  // "send" or "rev"
  std::string day;
};

// The trace files of PATH: the file itself, or the files in a log folder
// or a day folder (one level of day folders). `port` 0: every port.
// Returns false with `why` when PATH holds none.
bool FindTraceFiles(const std::string& path, int port, std::vector<TraceFile>* files,
                    std::string* why);

// Reads the files into exchanges, ordered by start (ties: by port, then
// the send trace first).
std::vector<TraceExchange> ReadExchanges(const std::vector<TraceFile>& files, std::string* why);

// Reads one file's bytes (for tests and the reader above).
std::vector<TraceExchange> ExchangesOfLines(const TraceFile& file, const std::string& bytes);

}  // namespace qmcli

#endif  // QM_TOOLS_QM_TRACE_READER_H_
