/*
 * Reads the channels' trace files and rebuilds from their lines the exchanges that took place.
 * FindTraceFiles picks the files; ReadExchanges passes the bytes of each to ExchangesOfLines,
 * which splits them into lines, looks each line up in kKnown and feeds the resulting events in
 * order to a Grouper. The Grouper is a state machine driven by the event kinds that the table
 * assigns. ReadExchanges then sorts the exchanges of all files on one time scale, drops runs of
 * packets that are only a receiver's acknowledgements, and merges empty reads in a row.
 */
#include "trace_reader.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <tuple>

#include "text.h"

namespace qmcli {
namespace {

namespace fs = std::filesystem;

// Grouper::IsFileRound compares a meaning with these two texts, because the kinds "poll" and
// "packet" also occur on lines outside a file reception. The table rows must keep using the
// constants.
constexpr const char* kRoundMeaning = "a round of the file receiver";
constexpr const char* kPacketMeaning = "a packet arrived";

// `kind` selects the branch in Grouper::Add, so a new word there needs a look at that method.
// `meaning` is more than a caption: for a failure it becomes the exchange's result, and
// ExchangesOfLines compares it to find the checksum line.
struct Known {
  const char* trace;  // "send", "rev" or "" for both
  const char* text;   // UTF-8
  const char* kind;
  const char* meaning;
};

// The lines the channels write, as UTF-8 (each line is read as GB2312 and
// compared in UTF-8). A line not here is shown as it is.
const Known kKnown[] = {
    {"send", "发送:数据编码是ansi", "packet", "packet sent (binary form)"},
    {"send", "send:数据编码是utf8", "packet", "packet sent (text form)"},
    {"send", "start:----------", "start", "a message send begins"},
    {"send", "end:----------", "end", "the message send ends"},
    {"send", "send:发送失败!", "failure", "a packet could not be sent"},
    {"send", "ack:超时!", "timeout", "no acknowledgement within the time-out"},
    {"send", "ack:发送失败,对方crc校验失败", "failure", "the peer's checksum test failed"},
    {"send", "ack:没有读到数据!", "poll", "nothing yet while waiting for the acknowledgement"},
    {"send", "ack:接收到数据!", "ack", "a datagram arrived while waiting"},
    {"send", "ack:报文头不是ack标识!", "rejected", "it was not an acknowledgement"},
    {"send", "ack:IP/port不对!", "rejected", "it came from another address or port"},
    {"send", "ack:流水号/报文序号不正确!", "rejected", "it had another serial or packet number"},
    {"send", "ack:ack回复内容不是1是0", "failure", "the acknowledgement says the checksum failed"},
    {"send", "报文描述发送失败!", "failure", "the file description was not confirmed"},
    {"", "序号不对!", "rejected", "a block with a number out of turn (no answer)"},
    {"send", "重新初始化", "final", "the final state was reported; the channel is idle"},
    {"rev", "rev:没有读到消息", "poll", "a read found nothing"},
    {"rev", "<<<<下面为收到的数据：", "datagram", "a datagram arrived"},
    {"rev", "编码格式为ansi", "detail", "read in the binary form"},
    {"rev", "接收:编码格式为utf-8", "detail", "read in the text form"},
    {"rev", "获取字头不对", "rejected", "its text-form header cannot be read"},
    {"rev", "<<<<<<<<<<<<<<", "detail", "its data converted back to GB2312"},
    {"rev", "rev:crc为十二个0时,长度不一致!", "failure", "no checksum, and the length disagrees"},
    {"rev", "本方crc", "detail", "the checksum computed here"},
    {"rev", "清理循环跳出", "detail", "the reading between exchanges stopped"},
    {"rev", "start:----------", "start", "a message read begins"},
    {"rev", "rev:总时间超时,退出", "detail", "the read's wait is over"},
    {"rev", "缓冲区读完，跳出", "detail", "everything queued was read"},
    {"rev", "不是有效的短消息", "rejected", "not a new message"},
    {"rev", "rev:读到数据!", "packet", "a message was taken"},
    {"rev", "end:----------", "end", "the read found no message"},
    {"rev", "rev:长度比对失败!", "failure", "the length disagrees (no checksum)"},
    {"rev", "rev:crc校验失败!", "failure", "the message failed its checksum test"},
    {"rev", "ack:回复成功!", "acknowledged", "its acknowledgement went out"},
    {"rev", "ack:回复失败!", "failure", "its acknowledgement could not be sent"},
    {"rev", "状态正常", "poll", kRoundMeaning},
    {"rev", "接收成功", "success", "every byte of the file arrived"},
    {"rev", "检查是否超时", "poll", "the receiver looks at its idle time"},
    {"rev", "超时", "timeout", "no packet within the time-out"},
    {"rev", "无数据", "poll", "the round read nothing"},
    {"rev", "收到数据", "packet", kPacketMeaning},
    {"rev", "把数据放入缓冲区失败", "failure", "a block could not be written to the file"},
    {"rev", "开始回复", "detail", "its acknowledgement is being sent"},
    {"rev", "回复成功", "acknowledged", "its acknowledgement went out"},
};

// The whole line must match, not a prefix, and the first matching row wins. The same text can
// stand in the table once for each trace with another meaning, as "start:----------" does, so the
// trace must be passed too.
const Known* Find(const std::string& trace, const std::string& utf8) {
  for (const Known& k : kKnown) {
    if ((*k.trace == '\0' || trace == k.trace) && utf8 == k.text) return &k;
  }
  return nullptr;
}

// "12-18" -> days from the start of a year without 29 February: a scale on
// which the folders of one log sort and subtract.
long long DayNumber(const std::string& day) {
  // Days before each month: 12-18 gives 334 + 17 = 351. A file outside a day folder has an empty
  // day and gets 0, the same as 01-01.
  static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (day.size() != 5) return 0;
  int month = std::atoi(day.substr(0, 2).c_str());
  int date = std::atoi(day.substr(3, 2).c_str());
  if (month < 1 || month > 12) return 0;
  return kBefore[month - 1] + date - 1;
}

// Tests the form only: 02-31 passes, 13-01 does not.
bool IsDayFolder(const std::string& name) {
  static const std::regex day(R"(^(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])$)");
  return std::regex_match(name, day);
}

// `f` is written only when the name matches. "12-18/6000_send.txt" gives port 6000, trace "send"
// and day "12-18"; under a parent folder with another kind of name the day is empty.
bool ParseName(const fs::path& path, TraceFile* f) {
  static const std::regex name(R"(^([0-9]{1,5})_(send|rev)\.txt$)");
  std::smatch m;
  std::string file = path.filename().string();
  if (!std::regex_match(file, m, name)) return false;
  f->path = path.string();
  f->port = std::atoi(m.str(1).c_str());
  f->trace = m.str(2);
  std::string parent = path.parent_path().filename().string();
  f->day = IsDayFolder(parent) ? parent : "";
  return true;
}

// A line's time stamp: "HH:MM:SS " at its start.
bool Stamp(const std::string& line, int* seconds) {
  // The length test must come first, as the fixed positions are read without further checks. The
  // blank after the seconds is required, because the text is taken from position 9 on.
  if (line.size() < 9 || line[2] != ':' || line[5] != ':' || line[8] != ' ') return false;
  for (int i : {0, 1, 3, 4, 6, 7}) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  int h = (line[0] - '0') * 10 + (line[1] - '0');
  int m = (line[3] - '0') * 10 + (line[4] - '0');
  int s = (line[6] - '0') * 10 + (line[7] - '0');
  // Second 60 is let through, as a clock can show it in a leap second. 01:02:03 gives 3723.
  if (h > 23 || m > 59 || s > 60) return false;
  *seconds = h * 3600 + m * 60 + s;
  return true;
}

struct RawLine {
  bool stamped = false;
  int seconds = 0;
  std::string clock;
  std::string text;
};

// Empty lines are kept, since they can be part of a datagram's bytes. A line feed at the very end
// adds no empty line after it, and a last line without one still counts.
std::vector<RawLine> SplitLines(const std::string& bytes) {
  std::vector<RawLine> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    std::string line = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? bytes.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    RawLine r;
    if (Stamp(line, &r.seconds)) {
      r.stamped = true;
      r.clock = line.substr(0, 8);
      r.text = line.substr(9);
    } else {
      r.text = line;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Turns one file's events into exchanges.
class Grouper {
 public:
  explicit Grouper(const TraceFile& f) : file_(f) {}

  // Takes the events in file order. With no exchange open, an event opens one, is dropped, or
  // becomes an exchange of its own; with one open, it is stored there, and its kind decides
  // whether the exchange ends.
  void Add(TraceEvent e) {
    // `k` refers into `e`, so it must not be read once `e` has been moved; each branch that moves
    // `e` therefore returns.
    const std::string& k = e.kind;
    if (k == "start") {
      // Does nothing when no exchange is open. Otherwise the earlier exchange never reached its
      // end line and is recorded as failed and unfinished.
      Close("cut off by the next exchange", true, false);
      Open(file_.trace == "send" ? "message send" : "message read");
      Push(std::move(e));
      return;
    }
    if (!cur_) {
      if (file_.trace == "send" && k == "packet") {
        Open("file send");
      } else if (file_.trace == "rev" && (k == "poll" || k == "packet") && IsFileRound(e)) {
        Open("file receive");
      } else if (k == "poll" || k == "detail" || k == "final" || k == "end" || k == "ack" ||
                 k == "acknowledged" || k == "rejected") {
        // Between exchanges: the looks of the channel, the bookkeeping of a
        // status query, the datagrams a file sender reads while it waits
        // (its receive trace): nothing of an exchange of this trace.
        return;
      } else {
        // A failure, time-out, success or unknown line met on its own is kept as a one-event
        // exchange, so that it is not lost.
        Open("events");
        Push(std::move(e));
        Close("", false, true);
        return;
      }
    }
    // Close moves the exchange away and frees it, so `x` must not be used after that call.
    TraceExchange& x = *cur_;
    if (k == "poll") {
      ++x.polls;
      Push(std::move(e));
      return;
    }
    if (k == "packet") {
      if (file_.trace == "send") {
        // A packet after a time-out or a refused answer, with no answer
        // taken since, is the same packet again.
        bool again = awaiting_ && (timed_out_ || x.kind == "message send");
        // A datagram that no rejection followed counts as the answer only now that the next packet
        // goes out. So packet, ack, packet is two packets, while packet, time-out, packet is one
        // packet and one resend.
        if (PendingAccepted()) again = false;
        if (again) {
          e.kind = "resend";
          e.meaning = "the packet sent again";
          ++x.resends;
        }
        ++x.packets;
        awaiting_ = true;
        timed_out_ = false;
      } else {
        ++x.packets;
      }
      Push(std::move(e));
      return;
    }
    if (k == "ack") {
      pending_ack_ = true;
      Push(std::move(e));
      return;
    }
    if (k == "rejected") {
      // The datagram that came in was not the awaited answer, so the wait goes on and a later
      // packet can still count as a resend.
      pending_ack_ = false;
      Push(std::move(e));
      return;
    }
    if (k == "timeout") {
      ++x.timeouts;
      timed_out_ = true;
      pending_ack_ = false;
      Push(std::move(e));
      // Only a file reception ends on a time-out. A sender may send the packet again, so its
      // exchange stays open.
      if (x.kind == "file receive") Close("timed out: no packet within the time-out", true, true);
      return;
    }
    if (k == "failure") {
      // Copied before `e` is moved. After this close, an "end" or "final" line that follows finds
      // no exchange and is dropped.
      std::string why = e.meaning;
      Push(std::move(e));
      Close(why, true, true);
      return;
    }
    if (k == "acknowledged") {
      Push(std::move(e));
      // A message read is over with its acknowledgement, but a file reception acknowledges packet
      // after packet and stays open.
      if (x.kind == "message read") Close("delivered and acknowledged", false, true);
      return;
    }
    if (k == "success") {
      Push(std::move(e));
      Close("succeeded: every byte arrived", false, true);
      return;
    }
    if (k == "end") {
      // The last answer has no packet after it to settle it, so it is settled here, before
      // acknowledged_ is tested.
      PendingAccepted();
      Push(std::move(e));
      if (x.kind == "message send") {
        // Tested before the time-outs: a message that was answered after a resend counts as
        // acknowledged.
        if (acknowledged_) {
          Close("acknowledged", false, true);
        } else if (x.timeouts > 0) {
          Close("timed out: no acknowledgement after " + std::to_string(x.packets) + " sends", true,
                true);
        } else {
          Close("not acknowledged", true, true);
        }
      } else if (x.kind == "message read") {
        Close("no message within the wait", false, true);
      } else {
        Close("ended", false, true);
      }
      return;
    }
    if (k == "final") {
      PendingAccepted();
      Push(std::move(e));
      if (x.kind == "file send") {
        // Tested before acknowledged_, the other way round from a message send: earlier blocks may
        // have been acknowledged although the last wait timed out. An answer accepted just above
        // has already cleared timed_out_.
        if (timed_out_) {
          Close("timed out: no acknowledgement after " + std::to_string(x.resends + 1) + " sends",
                true, true);
        } else if (acknowledged_) {
          Close("every block acknowledged", false, true);
        } else {
          Close("ended", false, true);
        }
      }
      return;
    }
    Push(std::move(e));
  }

  // Hands over the list itself, so it is called once, after the last Add.
  std::vector<TraceExchange> Finish() {
    Close("the trace ends here", false, false);
    return std::move(done_);
  }

 private:
  // A file reception shows itself by the receiver's rounds and packets;
  // an empty read of the socket belongs to no exchange in particular.
  static bool IsFileRound(const TraceEvent& e) {
    return e.meaning == std::string(kRoundMeaning) || e.meaning == std::string(kPacketMeaning);
  }

  // Turns a datagram that was not refused into the awaited answer and clears the wait and its
  // time-out. Returns false and changes nothing when no such datagram is pending.
  bool PendingAccepted() {
    if (!pending_ack_) return false;
    pending_ack_ = false;
    acknowledged_ = true;
    awaiting_ = false;
    timed_out_ = false;
    return true;
  }

  // Replaces cur_ without storing it, so an exchange that is open must be closed first. The flags
  // start afresh, as they describe one exchange only.
  void Open(const std::string& kind) {
    cur_ = std::make_unique<TraceExchange>();
    cur_->port = file_.port;
    cur_->kind = kind;
    awaiting_ = pending_ack_ = timed_out_ = acknowledged_ = false;
  }

  // Needs an open exchange; cur_ is not tested here.
  void Push(TraceEvent e) { cur_->events.push_back(std::move(e)); }

  // `failed` says that the exchange went wrong, `finished` that the trace shows its end; one cut
  // off by the next start is failed and not finished.
  void Close(const std::string& result, bool failed, bool finished) {
    if (!cur_) return;
    if (cur_->result.empty()) {
      cur_->result = result;
      cur_->failed = failed;
    }
    cur_->finished = finished;
    // Only Finish closes with both flags false, so this is a file send still running at the end of
    // the trace with at least one block answered.
    if (cur_->kind == "file send" && !finished && acknowledged_ && !failed) {
      cur_->result = "the trace ends here (blocks acknowledged so far)";
    }
    done_.push_back(std::move(*cur_));
    cur_.reset();
  }

  TraceFile file_;
  // Null between exchanges; Add tests it to tell the two situations apart.
  std::unique_ptr<TraceExchange> cur_;
  std::vector<TraceExchange> done_;
  bool awaiting_ = false;      // a packet went out and no answer was taken
  bool pending_ack_ = false;   // a datagram came while waiting, not refused yet
  bool timed_out_ = false;     // the last wait timed out
  bool acknowledged_ = false;  // an answer was taken in this exchange
};

}  // namespace

// Appends to `files`, which must be empty on entry: the tests for empty below decide whether the
// "log" folder is tried and whether the search failed. `port` 0 takes every port. A path that
// names a file is taken whatever its port, and `why` is set only on failure.
bool FindTraceFiles(const std::string& path, int port, std::vector<TraceFile>* files,
                    std::string* why) {
  std::error_code ec;
  fs::path p = fs::u8path(path);
  if (fs::is_regular_file(p, ec)) {
    TraceFile f;
    if (!ParseName(p, &f)) {
      // Any name: read it as the trace its name suggests.
      f.path = p.string();
      // A name without "rev" is read as a send trace. The port keeps its default, as the name gave
      // none.
      f.trace = p.filename().string().find("rev") != std::string::npos ? "rev" : "send";
      std::string parent = p.parent_path().filename().string();
      f.day = IsDayFolder(parent) ? parent : "";
    }
    files->push_back(f);
    return true;
  }
  if (!fs::is_directory(p, ec)) {
    *why = path + ": no such file or folder";
    return false;
  }
  auto scan = [&](const fs::path& folder) {
    // With `ec`, a folder that cannot be opened gives an empty range instead of an exception.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      TraceFile f;
      if (entry.is_regular_file(ec) && ParseName(entry.path(), &f) &&
          (port == 0 || f.port == port)) {
        files->push_back(f);
      }
    }
  };
  // The log folder itself, a day folder, or the folder that holds "log"
  // (a host's own folder on Windows, quelmarn's state folder on Linux).
  auto scan_log = [&](const fs::path& log) {
    scan(log);
    for (const auto& entry : fs::directory_iterator(log, ec)) {
      if (entry.is_directory(ec) && IsDayFolder(entry.path().filename().string()))
        scan(entry.path());
    }
  };
  scan_log(p);
  // Tried only when the folder itself yielded nothing, so files found directly take precedence
  // over those in "log".
  if (files->empty() && fs::is_directory(p / "log", ec)) scan_log(p / "log");
  if (files->empty()) {
    *why = path + ": no trace files here (PORT_send.txt, PORT_rev.txt, or MM-DD folders of them)" +
           (port ? " for port " + std::to_string(port) : std::string());
    return false;
  }
  std::sort(files->begin(), files->end(), [](const TraceFile& a, const TraceFile& b) {
    // Named variables because std::tie binds references; false sorts before true. Days compare as
    // text, which for MM-DD is calendar order, with an empty day first.
    bool a_rev = a.trace == "rev", b_rev = b.trace == "rev";  // the send trace first
    return std::tie(a.day, a.port, a_rev) < std::tie(b.day, b.port, b_rev);
  });
  return true;
}

// Works in two passes: lines become events, then events become exchanges. The second waits for the
// first to end because an unstamped line can still add data to the event before it.
std::vector<TraceExchange> ExchangesOfLines(const TraceFile& file, const std::string& bytes) {
  std::vector<RawLine> lines = SplitLines(bytes);
  // Seconds on the scale of DayNumber. In folder 12-18 this is 351 * 86400 = 30326400, and a line
  // stamped 01:02:03 gets 30330123.
  long long day_s = DayNumber(file.day) * 86400;
  std::vector<TraceEvent> events;
  size_t i = 0;
  while (i < lines.size()) {
    RawLine& r = lines[i++];
    if (!r.stamped) {
      // Bytes of a datagram that held a line feed: they belong to the line
      // before (a file's first line without a stamp is shown as it is).
      if (!events.empty()) {
        events.back().data += "\n" + r.text;
      } else if (!r.text.empty()) {
        TraceEvent e;
        e.day = file.day;
        e.trace = file.trace;
        e.kind = "note";
        e.text = r.text;
        e.at_s = day_s;
        events.push_back(std::move(e));
      }
      continue;
    }
    TraceEvent e;
    e.at_s = day_s + r.seconds;
    e.day = file.day;
    e.clock = r.clock;
    e.trace = file.trace;
    e.text = r.text;
    const Known* k = Find(file.trace, Gb2312ToUtf8(r.text));
    if (k) {
      e.kind = k->kind;
      e.meaning = k->meaning;
    } else {
      e.kind = "note";
    }
    // What follows a marker up to its end marker (or the next line the
    // reader knows) is the datagram's bytes, on one or more lines.
    std::string end_marker;
    if (e.kind == "datagram") end_marker = ">>>>";
    // This marker has the kind "detail" like other lines, so it is recognised by its text.
    if (e.text == "<<<<<<<<<<<<<<") end_marker = ">>>>>>>>>>>>";
    if (!end_marker.empty()) {
      std::string data;
      size_t j = i;
      bool closed = false;
      // The limit keeps a marker whose end is missing from taking in the rest of the file: after
      // 256 lines, normal reading resumes.
      for (; j < lines.size() && j - i < 256; ++j) {
        if (lines[j].stamped && lines[j].text == end_marker) {
          closed = true;
          break;
        }
        // A line the reader knows ends the data and is not consumed, so it becomes an event of its
        // own.
        if (lines[j].stamped && Find(file.trace, Gb2312ToUtf8(lines[j].text))) break;
        if (j > i) data += "\n";
        data += lines[j].text;
      }
      e.data = data;
      i = closed ? j + 1 : j;
      // The kind "datagram" has served to choose the end marker. Left as it is, it would make the
      // Grouper open an exchange of its own between exchanges, where a "detail" is dropped.
      if (e.kind == "datagram") e.kind = "detail";
    } else if (e.meaning == std::string("the checksum computed here") && i < lines.size() &&
               lines[i].stamped && !Find(file.trace, Gb2312ToUtf8(lines[i].text))) {
      // The next stamped line that the reader does not know is taken as this line's data.
      // Consuming it here keeps it from becoming a separate note.
      e.data = lines[i++].text;
    }
    events.push_back(std::move(e));
  }
  Grouper grouper(file);
  for (TraceEvent& e : events) grouper.Add(std::move(e));
  return grouper.Finish();
}

// A file that cannot be opened adds a line to `why` and the others are still read, so a result and
// a message can come back together.
std::vector<TraceExchange> ReadExchanges(const std::vector<TraceFile>& files, std::string* why) {
  std::vector<TraceExchange> all;
  for (const TraceFile& f : files) {
    std::ifstream in(fs::u8path(f.path), std::ios::binary);
    if (!in) {
      *why += f.path + ": cannot be read\n";
      continue;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<TraceExchange> got = ExchangesOfLines(f, bytes);
    for (TraceExchange& x : got) all.push_back(std::move(x));
  }
  // Stable, so that exchanges with the same start and port keep the order of `files` and of the
  // lines within a file.
  std::stable_sort(all.begin(), all.end(), [](const TraceExchange& a, const TraceExchange& b) {
    if (a.Start() != b.Start()) return a.Start() < b.Start();
    return a.port < b.port;
  });
  // A receiver's acknowledgements go out through the channel's send trace
  // as packets of their own, outside any message send. A run of packets
  // that got no answer, no time-out and no final state, beside a message
  // read or a file reception of the same port, is that.
  auto receiving = [&](const TraceExchange& run) {
    for (const TraceExchange& r : all) {
      // Two spans overlap when each starts no later than the other ends. Equality has to count,
      // since the stamps are whole seconds: a run from 10 to 12 touches a read from 12 to 15.
      if (r.port == run.port && (r.kind == "message read" || r.kind == "file receive") &&
          run.Start() <= r.End() && r.Start() <= run.End()) {
        return true;
      }
    }
    return false;
  };
  // Decided for all exchanges before the loop below, which moves them out of `all` while
  // receiving() still needs them intact.
  std::vector<bool> acks(all.size(), false);
  for (size_t i = 0; i < all.size(); ++i) {
    const TraceExchange& x = all[i];
    acks[i] =
        x.kind == "file send" && x.resends == 0 && x.timeouts == 0 && !x.failed &&
        std::all_of(x.events.begin(), x.events.end(),
                    [](const TraceEvent& e) { return e.kind == "packet" || e.kind == "final"; }) &&
        receiving(x);
  }
  std::vector<TraceExchange> kept;
  std::map<int, size_t> waiting;  // port -> its wait in `kept` that may grow
  for (size_t i = 0; i < all.size(); ++i) {
    if (acks[i]) continue;
    TraceExchange& x = all[i];
    // A read cut off by the next one is marked failed, so it stays separate and ends the row.
    bool empty_read = x.kind == "message read" && x.packets == 0 && !x.failed;
    auto w = waiting.find(x.port);
    if (empty_read && w != waiting.end()) {
      // Reads in a row that found nothing: one wait.
      TraceExchange& into = kept[w->second];
      into.timeouts += x.timeouts;
      into.polls += x.polls;
      for (TraceEvent& e : x.events) into.events.push_back(std::move(e));
      // Starts at 1 with the first read, so three reads in a row end as "no message within 3
      // reads". A read that stays alone keeps the result the Grouper gave it.
      ++into.merged;
      into.result = "no message within " + std::to_string(into.merged) + " reads";
      continue;
    }
    if (empty_read) {
      x.merged = 1;
      waiting[x.port] = kept.size();
    } else {
      // Any other exchange kept for this port ends the row; exchanges of other ports, and the
      // acknowledgement runs skipped above, do not.
      waiting.erase(x.port);
    }
    kept.push_back(std::move(x));
  }
  return kept;
}

}  // namespace qmcli
