// qm trace: the trace files of the datagram channels as a timeline of
// exchanges, for people (lines), scripts (--json) and a browser (--html).
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "cli.h"
#include "report.h"
#include "text.h"
#include "trace_reader.h"

namespace qmcli {
namespace {

struct TraceArgs {
  std::string path;
  int port = 0;
  std::string html;
};

std::string Plural(long long n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The packet count is printed in every case, the other counts only when they are not zero: 12
// packets, 1 resend and no time-out give "12 packets, 1 resend". Empty looks also need -v.
std::string Figures(const TraceExchange& x) {
  std::string out = Plural(x.packets, "packet", "packets");
  if (x.resends) out += ", " + Plural(x.resends, "resend", "resends");
  if (x.timeouts) out += ", " + Plural(x.timeouts, "time-out", "time-outs");
  if (Global().verbose && x.polls) out += ", " + Plural(x.polls, "empty look", "empty looks");
  return out;
}

// The pointer leads into x.events and holds only while that vector is unchanged; it is null when
// the exchange has no packet.
const TraceEvent* FirstPacket(const TraceExchange& x) {
  for (const TraceEvent& e : x.events) {
    if (e.kind == "packet") return &e;
  }
  return nullptr;
}

// A trace without a day shows the clock alone, with no space in front.
std::string When(const TraceEvent& e) { return (e.day.empty() ? "" : e.day + " ") + e.clock; }

// Shown by default: what tells the story of the exchange. The looks while
// waiting and the reader's own details come with -v.
bool Listed(const TraceExchange& x, const TraceEvent& e) {
  if (Global().verbose) return true;
  if (e.kind == "poll" || e.kind == "detail") return false;
  // A file's blocks and their answers, one pair per block: the first
  // packet (the description) and what went wrong tell the story.
  if (x.kind == "file send" || x.kind == "file receive") {
    // Resends, time-outs and failures match neither test here and fall through to the final
    // return, so they stay listed.
    if (e.kind == "ack" || e.kind == "acknowledged") return false;
    // Compares addresses, not contents, so a later packet with the same text is still left out.
    // This works only if e is the element inside x.events itself; a caller that loops over copies
    // would lose the first packet too.
    if (e.kind == "packet") return &e == FirstPacket(x);
  }
  return true;
}

// start is the second in which the exchange began, so t_s counts from there. A line without a
// known meaning gets a JSON null, which a script can tell from an empty text.
Json EventJson(const TraceEvent& e, long long start) {
  Json j = {{"t_s", e.at_s - start},
            {"clock", e.clock},
            {"trace", e.trace},
            {"kind", e.kind},
            {"meaning", e.meaning.empty() ? Json() : Json(e.meaning)},
            {"text", Gb2312ToUtf8(e.text)}};
  // The key is left out when there is no data, so a reader has to test for its presence.
  if (!e.data.empty()) j["data"] = Gb2312ToUtf8(e.data);
  return j;
}

// Takes in each event without asking Listed, so scripts and the page get polls and details even
// without -v. The script in kPageTail reads these keys by name (start_s, duration_s, finished,
// events and others): renaming one here needs the same change there.
Json ExchangeJson(const TraceExchange& x) {
  Json events = Json::array();
  for (const TraceEvent& e : x.events) events.push_back(EventJson(e, x.Start()));
  // Null for an exchange without events, whose day and start then become empty strings.
  const TraceEvent* first = x.events.empty() ? nullptr : &x.events.front();
  return {{"port", x.port},
          {"kind", x.kind},
          {"day", first ? first->day : ""},
          {"start", first ? first->clock : ""},
          {"start_s", x.Start()},
          {"duration_s", x.End() - x.Start()},
          {"result", x.result},
          {"failed", x.failed},
          {"finished", x.finished},
          {"packets", x.packets},
          {"resends", x.resends},
          {"timeouts", x.timeouts},
          {"polls", x.polls},
          {"events", events}};
}

void PrintExchange(const TraceExchange& x) {
  // Needs at least one event, since front() of an empty vector is undefined; Trace skips empty
  // exchanges before it calls this.
  const TraceEvent& first = x.events.front();
  std::string head = When(first) + "  port " + std::to_string(x.port) + "  " + x.kind;
  // An exchange of the kind "events" gets only its time, port and kind in the head line, without
  // result, figures or duration.
  if (x.kind != "events") {
    head +=
        ": " + x.result + " (" + Figures(x) + ") in " + std::to_string(x.End() - x.Start()) + " s";
  }
  Data(head + "\n");
  for (const TraceEvent& e : x.events) {
    if (!Listed(x, e)) continue;
    std::string mark = e.kind == "resend"    ? "  [resend]"
                       : e.kind == "timeout" ? "  [time-out]"
                       : e.kind == "failure" ? "  [failed]"
                                             : "";
    // Seconds since the start of the exchange: an event at second 3605 of an exchange that began
    // at 3600 shows as +5s.
    std::string line = "  +" + std::to_string(e.at_s - x.Start()) + "s  " + e.trace + "  ";
    std::string what =
        e.meaning.empty() ? std::string("(a line this reader does not know)") : e.meaning;
    line += what + mark + "  " + Shown(e.text);
    Data(line + "\n");
    // The data gets a line of its own under the event, and only with -v.
    if (!e.data.empty() && Global().verbose) Data("        " + Shown(e.data) + "\n");
  }
}

// A page that draws the timeline by itself: the exchanges are in it as
// JSON, the drawing is its own script; nothing is fetched.
constexpr const char* kPageHead = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>quelmarn trace: TITLE</title>
<style>
body{font-family:sans-serif;margin:1em}
svg{border:1px solid #ccc;background:#fff}
.exchange{fill:#7fb3e6;stroke:#2a6aa8}
.exchange.failed{fill:#f2a0a0;stroke:#b00000;stroke-width:2}
.exchange.unfinished{stroke-dasharray:4 2}
.resend{fill:#e68a00}
.timeout{stroke:#b00000;stroke-width:2}
.axis text,.label{font-size:12px}
table{border-collapse:collapse;margin-top:1em}
td,th{border:1px solid #ccc;padding:2px 6px;font-size:13px;text-align:left}
tr.failed td{background:#fde8e8}
</style></head>
<body>
<h1>Trace of TITLE</h1>
<p>One row per port; each bar is an exchange from its first line to its last (seconds, as the trace
stamps them). <span style="color:#e68a00">&#9650;</span> a resend,
<span style="color:#b00000">|</span> a time-out, a red bar a failure.</p>
<div id="timeline"></div>
<table id="exchanges"><thead><tr><th>start</th><th>port</th><th>exchange</th><th>result</th>
<th>packets</th><th>resends</th><th>time-outs</th><th>seconds</th></tr></thead><tbody></tbody></table>
<script id="trace-data" type="application/json">)HTML";

// Continues directly after the JSON, whose script element kPageHead leaves open. A span is at
// least 1 second and a bar at least 6 units wide, so an exchange within one second can still be
// seen. The axis aims at about ten steps of 1, 2 or 5 times a power of ten: a span of 300 gives
// raw 30, mag 10 and a step of 20. Trace texts are set through textContent, so they show as
// characters and are not read as markup.
constexpr const char* kPageTail = R"HTML(</script>
<script>
(function () {
  var data = JSON.parse(document.getElementById("trace-data").textContent);
  var ns = "http://www.w3.org/2000/svg";
  function el(name, attrs, parent) {
    var e = document.createElementNS(ns, name);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  var ports = [];
  data.exchanges.forEach(function (x) { if (ports.indexOf(x.port) < 0) ports.push(x.port); });
  ports.sort(function (a, b) { return a - b; });
  var t0 = Infinity, t1 = -Infinity;
  data.exchanges.forEach(function (x) {
    t0 = Math.min(t0, x.start_s); t1 = Math.max(t1, x.start_s + x.duration_s);
  });
  if (!isFinite(t0)) { t0 = 0; t1 = 1; }
  var span = Math.max(1, t1 - t0);
  var left = 110, width = 900, rowH = 34, top = 30;
  var svg = el("svg", {width: left + width + 30, height: top + rowH * ports.length + 10,
                       id: "timeline-svg"}, document.getElementById("timeline"));
  function x(t) { return left + (t - t0) / span * width; }
  var axis = el("g", {"class": "axis"}, svg);
  el("line", {x1: left, y1: top - 8, x2: left + width, y2: top - 8, stroke: "#000"}, axis);
  var raw = span / 10, mag = Math.pow(10, Math.floor(Math.log10(raw)));
  var step = Math.max(1, mag * (raw / mag >= 5 ? 5 : raw / mag >= 2 ? 2 : 1));
  for (var t = 0; t <= span + 1e-9; t += step) {
    el("line", {x1: x(t0 + t), y1: top - 12, x2: x(t0 + t), y2: top - 4, stroke: "#000"}, axis);
    var label = el("text", {x: x(t0 + t), y: top - 16, "text-anchor": "middle"}, axis);
    label.textContent = "+" + t + " s";
  }
  ports.forEach(function (port, i) {
    var y = top + i * rowH;
    var row = el("g", {"class": "row", "data-port": port}, svg);
    var name = el("text", {x: 8, y: y + rowH / 2 + 4, "class": "label"}, row);
    name.textContent = "port " + port;
    var count = 0;
    data.exchanges.forEach(function (xc) {
      if (xc.port !== port) return;
      count++;
      var x0 = x(xc.start_s), w = Math.max(6, x(xc.start_s + xc.duration_s) - x0);
      var cls = "exchange" + (xc.failed ? " failed" : "") + (xc.finished ? "" : " unfinished");
      var bar = el("rect", {x: x0, y: y + 6, width: w, height: rowH - 14, "class": cls,
                            "data-kind": xc.kind}, row);
      var tip = el("title", {}, bar);
      tip.textContent = xc.day + " " + xc.start + " " + xc.kind + ": " + xc.result;
      xc.events.forEach(function (ev) {
        var ex = x(xc.start_s + ev.t_s);
        if (ev.kind === "resend") {
          el("path", {d: "M" + (ex - 4) + " " + (y + 5) + " l4 -6 l4 6 z", "class": "resend"}, row);
        } else if (ev.kind === "timeout") {
          el("line", {x1: ex, y1: y + 4, x2: ex, y2: y + rowH - 6, "class": "timeout"}, row);
        }
      });
    });
    row.setAttribute("data-exchanges", count);
  });
  var body = document.querySelector("#exchanges tbody");
  data.exchanges.forEach(function (xc) {
    var tr = document.createElement("tr");
    if (xc.failed) tr.className = "failed";
    [xc.day + " " + xc.start, xc.port, xc.kind, xc.result, xc.packets, xc.resends, xc.timeouts,
     xc.duration_s].forEach(function (v) {
      var td = document.createElement("td"); td.textContent = v; tr.appendChild(td);
    });
    body.appendChild(tr);
  });
  document.body.setAttribute("data-drawn", ports.length);
})();
</script>
</body></html>
)HTML";

// Meant for text between tags: quotes pass unchanged, so the result does not fit into an attribute
// value. Going byte by byte does not harm UTF-8, whose multi-byte characters contain none of the
// three bytes replaced.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

// Builds the page in memory and writes it in one go. The replace handler given to dump turns bytes
// that are not valid UTF-8 into the replacement character, where the default would throw.
int WritePage(const std::string& file, const std::string& title, const Json& exchanges) {
  std::string head = kPageHead;
  std::string shown = Escaped(title);
  for (size_t at; (at = head.find("TITLE")) != std::string::npos;) head.replace(at, 5, shown);
  // "</" inside the data would end its script element.
  std::string data =
      Json({{"exchanges", exchanges}}).dump(-1, ' ', false, Json::error_handler_t::replace);
  // To a JSON parser an escaped slash is the same as a plain one, so the data reads back
  // unchanged. The step of 3 moves past the three characters just written.
  for (size_t at = 0; (at = data.find("</", at)) != std::string::npos; at += 3)
    data.replace(at, 2, "<\\/");
  // Binary mode keeps the line ends as they are in the strings on each platform.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << head << data << kPageTail;
  // Closed before the test, because buffered bytes may reach the disk only now and a write error
  // would show up no earlier. A file that could not be opened is caught by the same test.
  out.close();
  if (!out) return Problem("cannot write " + file, {{"file", file}});
  return kOk;
}

// Finds the files, reads them into exchanges and passes each one on. --json reports them as events
// and --html collects them for the page, and the two can be combined; the plain lines appear only
// when neither is given.
int Trace(const TraceArgs& a) {
  std::vector<TraceFile> files;
  std::string why;
  if (!FindTraceFiles(a.path, a.port, &files, &why)) return Problem(why, {{"path", a.path}});
  std::vector<TraceExchange> exchanges = ReadExchanges(files, &why);
  // A text left by ReadExchanges is only a warning, and the exchanges that were read are still
  // shown. Its last character is cut off, so that text has to end in a separator.
  if (!why.empty()) Warn(why.substr(0, why.size() - 1));
  // A set, because one port can have both a send and a receive file: the two files of port 5000
  // count as 2 files of 1 port.
  std::set<int> ports;
  for (const TraceFile& f : files) ports.insert(f.port);
  Event("files", {{"files", files.size()}, {"exchanges", exchanges.size()}},
        "read " + Plural(static_cast<long long>(files.size()), "trace file", "trace files") +
            " of " + Plural(static_cast<long long>(ports.size()), "port", "ports") + ": " +
            Plural(static_cast<long long>(exchanges.size()), "exchange", "exchanges"));
  Json all = Json::array();
  for (const TraceExchange& x : exchanges) {
    // PrintExchange relies on a first event. The totals reported above still include the exchanges
    // skipped here.
    if (x.events.empty()) continue;
    Json j = ExchangeJson(x);
    if (Global().json)
      Event("exchange", j, "");
    else if (a.html.empty())
      PrintExchange(x);
    // Moved from last, after the JSON event has used j.
    if (!a.html.empty()) all.push_back(std::move(j));
  }
  // The page needs the complete list, so it is written after the loop. An empty list still gives a
  // page, whose script then falls back to a span of 1 second.
  if (!a.html.empty()) {
    if (int rc = WritePage(a.html, a.path, all); rc != kOk) return rc;
    Event("page", {{"file", a.html}}, "wrote the timeline to " + a.html);
  }
  return kOk;
}

}  // namespace

void RegisterTrace(CLI::App& app, Commands* out) {
  // The options write into this object through references when the command line is parsed, after
  // this function has returned; the pointer captured by the callback keeps it alive until then.
  auto args = std::make_shared<TraceArgs>();
  CLI::App* trace = app.add_subcommand(
      "trace", "show the trace files of datagram channels as a timeline of exchanges");
  trace
      ->add_option(
          "path", args->path,
          "a trace file (PORT_send.txt, PORT_rev.txt), a day folder (MM-DD), the log folder or "
          "the folder that holds it")
      ->type_name("FOLDER|FILE")
      ->required();
  // The range starts at 1, so a port of 0 can only mean that the option was not given.
  trace->add_option("--port", args->port, "only this port's files")
      ->type_name("PORT")
      ->check(CLI::Range(1, 65535));
  trace
      ->add_option("--html", args->html,
                   "write a page that draws the timeline (one row per port) to this file, "
                   "instead of the lines")
      ->type_name("FILE");
  out->push_back({trace, "trace", [args] { return Trace(*args); }});
}

}  // namespace qmcli
