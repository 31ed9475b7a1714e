// qm serial, qm lpt: bytes on a serial or parallel port; qm info and
// qm errmsg: host identity and the meanings of codes.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "codes.h"
#include "files.h"
#include "quelmarn.h"
#include "report.h"
#include "runtime.h"
#include "system_reason.h"
#include "text.h"

namespace qmcli {
namespace {

struct Port {
  int(QM_CALL* open_serial)(const char*, int);
  int(QM_CALL* open_lpt)(const char*);
  int(QM_CALL* read)(int, char*);
  int(QM_CALL* write)(int, const char*, int);
  int(QM_CALL* close)(int);
  const char* family;
  const char* open_name;
  const char* read_name;
  const char* write_name;
  int read_room;
};

const Port kSerial = {OpenComm, nullptr,    ReadComm,   WriteComm,   CloseComm,
                      "serial", "OpenComm", "ReadComm", "WriteComm", 1025};
const Port kLpt = {nullptr,    OpenLpt,   ReadLpt,   WriteLpt,   CloseLpt,
                   "parallel", "OpenLpt", "ReadLpt", "WriteLpt", 101};

struct PortArgs {
  std::string device;
  int baud = 9600;
  std::string data;
  bool hex = false;
  long long count = 0;
  int timeout_ms = 3000;
  std::string output;
  // Serial line settings (OpenCommEx).
  int data_bits = 8;
  int parity = QM_PARITY_NONE;
  int stop_bits = QM_STOPBITS_1;
  int flow = QM_FLOW_NONE;
  int interval_ms = 1;
};

const std::map<std::string, int> kParities = {{"none", QM_PARITY_NONE},
                                              {"odd", QM_PARITY_ODD},
                                              {"even", QM_PARITY_EVEN},
                                              {"mark", QM_PARITY_MARK},
                                              {"space", QM_PARITY_SPACE}};
const std::map<std::string, int> kStopBits = {
    {"1", QM_STOPBITS_1}, {"1.5", QM_STOPBITS_1_5}, {"2", QM_STOPBITS_2}};
const std::map<std::string, int> kFlows = {
    {"none", QM_FLOW_NONE}, {"rtscts", QM_FLOW_RTSCTS}, {"xonxoff", QM_FLOW_XONXOFF}};

// The longest single read of a serial recv: short, so that Ctrl-C and the
// overall time-out are noticed soon.
constexpr int kSerialSliceMs = 200;

int OpenPort(const Port& p, const PortArgs& a, int* handle) {
  int h = p.open_serial ? OpenCommEx(a.device.c_str(), a.baud, a.data_bits, a.parity, a.stop_bits,
                                     a.flow, a.interval_ms, kSerialSliceMs)
                        : p.open_lpt(a.device.c_str());
  if (p.open_serial && h == QM_SERIAL_ERR_ARGUMENT) {
    return Failure("OpenCommEx", p.family, h, "", {{"device", a.device}});
  }
  if (h <= 0) {
    return Failure(p.open_serial ? "OpenCommEx" : p.open_name, p.family, h,
                   ReadFileReason(a.device), {{"device", a.device}});
  }
  *handle = h;
  return kOk;
}

int PortSend(const Port& p, const PortArgs& a) {
  std::string data = a.data == "-" ? ReadStdin() : a.data;
  if (a.hex && !FromHex(data, &data)) return UsageError("the data is not hexadecimal");
  int h = 0;
  if (int rc = OpenPort(p, a, &h); rc != kOk) return rc;
  int n = p.write(h, data.data(), static_cast<int>(data.size()));
  if (n < 0) {
    p.close(h);
    return Failure(p.write_name, p.family, n, "", {{"device", a.device}});
  }
  Event("wrote", {{"bytes", n}, {"of", data.size()}},
        "wrote " + std::to_string(n) + " of " + std::to_string(data.size()) + " bytes");
  if (n != static_cast<int>(data.size())) {
    p.close(h);
    return Problem("the port took " + std::to_string(n) + " of " + std::to_string(data.size()) +
                   " bytes within its write bound");
  }
  int status = kOk;
  if (p.open_serial && a.timeout_ms > 0) {
    // The device's answer: what comes within --timeout, until the line falls
    // quiet for the read interval.
    std::string answer;
    std::vector<char> buffer(4096);
    int rc = ReadCommEx(h, buffer.data(), static_cast<int>(buffer.size()), a.timeout_ms);
    while (rc > 0) {
      answer.append(buffer.data(), static_cast<size_t>(rc));
      rc = ReadCommEx(h, buffer.data(), static_cast<int>(buffer.size()), a.interval_ms);
    }
    if (rc == QM_SERIAL_ERR_GONE || (rc < 0 && rc != QM_SERIAL_ERR_TIMEOUT)) {
      status = Failure("ReadCommEx", p.family, rc, "", {{"device", a.device}});
    }
    if (Global().json) {
      Event("answer", {{"length", answer.size()}, {"hex", ToHex(answer)}}, "");
    } else {
      Data(a.hex ? ToHex(answer) + "\n" : answer);
    }
    Note(std::to_string(answer.size()) + " bytes answered");
  }
  p.close(h);
  return status;
}

int PortRecv(const Port& p, const PortArgs& a) {
  int h = 0;
  if (int rc = OpenPort(p, a, &h); rc != kOk) return rc;
  std::string received;
  std::vector<char> buffer(static_cast<size_t>(p.read_room));
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.timeout_ms);
  int status = kOk;
  while (!StopRequested() && std::chrono::steady_clock::now() < end &&
         (a.count == 0 || static_cast<long long>(received.size()) < a.count)) {
    int n = 0;
    if (p.open_serial) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      int want = a.count == 0 ? static_cast<int>(buffer.size())
                              : static_cast<int>(std::min<long long>(
                                    static_cast<long long>(buffer.size()),
                                    a.count - static_cast<long long>(received.size())));
      n = ReadCommEx(h, buffer.data(), want,
                     static_cast<int>(std::clamp<long long>(left, 0, kSerialSliceMs)));
      if (n == QM_SERIAL_ERR_TIMEOUT) continue;
      if (n < 0) {
        status = Failure("ReadCommEx", p.family, n, "", {{"device", a.device}});
        break;
      }
    } else {
      n = p.read(h, buffer.data());
      if (n < 0) {
        status = Failure(p.read_name, p.family, n, "", {{"device", a.device}});
        break;
      }
    }
    received.append(buffer.data(), static_cast<size_t>(n));
  }
  p.close(h);
  if (Global().json) {
    Event("data", {{"length", received.size()}, {"hex", ToHex(received)}}, "");
  } else if (!a.output.empty() && a.output != "-") {
    std::ofstream out(a.output, std::ios::binary | std::ios::trunc);
    out.write(received.data(), static_cast<std::streamsize>(received.size()));
    if (!out) status = Problem("cannot write " + a.output);
  } else {
    Data(a.hex ? ToHex(received) + "\n" : received);
  }
  Note(std::to_string(received.size()) + " bytes");
  if (status != kOk || StopRequested()) return status;
  if (a.count != 0 && static_cast<long long>(received.size()) < a.count) {
    return Problem(std::to_string(received.size()) + " of " + std::to_string(a.count) +
                   " bytes arrived within --timeout " + std::to_string(a.timeout_ms) + " ms");
  }
  return kOk;
}

void AddPortCommands(CLI::App& app, Commands* out, const Port& port, const char* group_name,
                     const char* help, const char* device_example) {
  CLI::App* group = app.add_subcommand(group_name, help);
  group->require_subcommand(1);
  bool serial = port.open_serial != nullptr;
  auto line_options = [](CLI::App* cmd, PortArgs* args) {
    cmd->add_option("--baud", args->baud, "baud rate")
        ->check(CLI::Range(50, 4000000))
        ->capture_default_str();
    cmd->add_option("--data-bits", args->data_bits, "data bits, 5 to 8")
        ->check(CLI::Range(5, 8))
        ->capture_default_str();
    cmd->add_option("--parity", args->parity, "none, odd, even, mark or space")
        ->transform(CLI::CheckedTransformer(kParities, CLI::ignore_case))
        ->default_str("none");
    cmd->add_option("--stop-bits", args->stop_bits, "1, 1.5 or 2")
        ->transform(CLI::CheckedTransformer(kStopBits))
        ->default_str("1");
    cmd->add_option("--flow", args->flow, "flow control: none, rtscts or xonxoff")
        ->transform(CLI::CheckedTransformer(kFlows, CLI::ignore_case))
        ->default_str("none");
    cmd->add_option("--interval", args->interval_ms,
                    "a read ends once the line is quiet this long, in ms")
        ->check(CLI::Range(0, 3600000))
        ->capture_default_str();
  };

  auto send_args = std::make_shared<PortArgs>();
  CLI::App* send = group->add_subcommand(
      "send", serial ? "write bytes to a serial port" : "write bytes to a parallel port");
  send->add_option("--device", send_args->device,
                   std::string("the device (") + device_example + ")")
      ->required();
  if (serial) {
    line_options(send, send_args.get());
    send_args->timeout_ms = 0;
    send->add_option("-t,--timeout", send_args->timeout_ms,
                     "then show the device's answer for up to this long, in ms (0: none)")
        ->check(CLI::Range(0, 3600000))
        ->capture_default_str();
  }
  send->add_flag("--hex", send_args->hex, "the data is hexadecimal");
  send->add_option("data", send_args->data, "the data, or - for standard input")->required();
  out->push_back({send, std::string(group_name) + " send",
                  [send_args, &port] { return PortSend(port, *send_args); }});

  auto recv_args = std::make_shared<PortArgs>();
  CLI::App* recv = group->add_subcommand(
      "recv", serial ? "read bytes from a serial port" : "read bytes from a parallel port");
  recv->add_option("--device", recv_args->device,
                   std::string("the device (") + device_example + ")")
      ->required();
  if (serial) line_options(recv, recv_args.get());
  recv->add_option("--count", recv_args->count,
                   "stop once this many bytes arrived (0: at --timeout)")
      ->check(CLI::Range(0LL, 1000000000LL))
      ->capture_default_str();
  recv->add_option("-t,--timeout", recv_args->timeout_ms, "how long to read, in ms")
      ->check(CLI::Range(1, 2000000000))
      ->capture_default_str();
  recv->add_flag("--hex", recv_args->hex, "write the bytes as hexadecimal");
  recv->add_option("-o,--output", recv_args->output, "write the bytes to this file");
  out->push_back({recv, std::string(group_name) + " recv",
                  [recv_args, &port] { return PortRecv(port, *recv_args); }});
}

// --- info ---

int Info(int drive) {
  Json f;
  // What the host is: data, on stdout.
  auto Line = [](const std::string& line) {
    if (!Global().json) Data(line + "\n");
  };
  char cpu[25] = {0};
  GetCPUID(cpu);
  f["cpu_id"] = std::string(cpu, 24);
  Line("cpu id:        " + std::string(cpu, 24));
  char ip[16] = "";
  int rc = GetLocalIP(ip);
  f["local_ip"] = rc == 0 ? Json(ip) : Json();
  Line(rc == 0 ? "local ip:      " + std::string(ip)
               : "local ip:      failed: " + std::to_string(rc) + " " +
                     DescribeCode("local_ip", rc).meaning);
  std::string all(10001, '\0');
  rc = GetLocalIPAddress(&all[0]);
  f["addresses"] = rc > 0 ? Json(all.c_str()) : Json();
  Line(rc > 0 ? "all addresses: " + std::string(all.c_str())
              : "all addresses: failed: " + std::to_string(rc) + " " +
                    DescribeCode("local_ip", rc).meaning);
  // The adapter list carries no terminator: the buffer is cleared first.
  std::string macs(18 * 256 + 1, '\0');
  rc = GetLocalMac(&macs[0]);
  f["adapters"] = rc >= 0 ? Json(macs.c_str()) : Json();
  Line(rc >= 0
           ? "adapters:      " + std::to_string(rc) + (rc ? "  " + std::string(macs.c_str()) : "")
           : "adapters:      failed: " + std::to_string(rc) + " " +
                 DescribeCode("local_mac", rc).meaning);
  char serial[21] = {0};
  rc = GetLocalSerialID(drive, serial);
  f["disk_serial"] = rc == 1 ? Json(std::string(serial, 20)) : Json();
  f["disk_result"] = rc;
  Line(rc == 1 ? "disk " + std::to_string(drive) + " serial: '" + std::string(serial, 20) + "'"
               : "disk " + std::to_string(drive) + " serial: failed: " + std::to_string(rc) + " " +
                     DescribeCode("disk", rc).meaning);
  if (Global().json) Event("info", f, "");
  return kOk;
}

// --- errmsg ---

struct ErrMsgArgs {
  std::string family;
  int code = 0;
  bool hex = false;
};

int ErrMsg(const ErrMsgArgs& a) {
  std::vector<std::string> families = CodeFamilies();
  if (std::find(families.begin(), families.end(), a.family) == families.end()) {
    std::string list;
    for (const std::string& f : families) list += (list.empty() ? "" : ", ") + f;
    return UsageError("FAMILY is one of " + list);
  }
  CodeInfo info = DescribeCode(a.family, a.code);
  // The text as the library writes it: a code without one as its number.
  std::string text = info.has_text ? info.text : std::to_string(a.code);
  if (Global().json) {
    Event("code",
          {{"family", a.family},
           {"code", a.code},
           {"name", info.name.empty() ? Json() : Json(info.name)},
           {"text", info.has_text ? Json(Gb2312ToUtf8(info.text)) : Json()},
           {"meaning", info.meaning.empty() ? Json() : Json(info.meaning)}},
          "");
    return kOk;
  }
  if (a.hex) {
    Data(ToHex(text) + "\n");
  } else {
    Data((Global().raw ? text : ForTerminal(text)) + "\n");
  }
  std::string about = info.name.empty() ? "" : info.name + ": ";
  if (!info.has_text)
    about += HasTextExport(a.family) ? "(no text) " : "(this family has no texts) ";
  Note(about + (info.meaning.empty() ? "no meaning is recorded for this code" : info.meaning));
  return kOk;
}

int SerialList() {
  int length = ListComm(nullptr, 0);
  std::string list;
  // A port may appear between the two calls: ask again with more room.
  for (int tries = 0; length >= 0 && tries < 3; ++tries) {
    list.assign(static_cast<size_t>(length) + 4096, '\0');
    int rc = ListComm(&list[0], static_cast<int>(list.size()));
    if (rc != QM_SERIAL_ERR_BUFFER_TOO_SMALL) {
      length = rc;
      break;
    }
    length = ListComm(nullptr, 0);
  }
  if (length < 0) return Failure("ListComm", "serial", length, "", {});
  list.resize(static_cast<size_t>(length));
  Json ports = Json::array();
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find("\r\n", at);
    if (end == std::string::npos) end = list.size();
    std::vector<std::string> f;
    size_t from = at;
    for (;;) {
      size_t tab = list.find('\t', from);
      if (tab == std::string::npos || tab > end) {
        f.push_back(list.substr(from, end - from));
        break;
      }
      f.push_back(list.substr(from, tab - from));
      from = tab + 1;
    }
    f.resize(4);
    Json port = {{"name", f[0]}, {"stable_name", f[1]}, {"description", f[2]}, {"usb_ids", f[3]}};
    ports.push_back(port);
    if (!Global().json) {
      std::string line = f[0];
      if (!f[2].empty()) line += "  " + f[2];
      if (!f[3].empty()) line += "  [" + f[3] + "]";
      if (!f[1].empty()) line += "\n    " + f[1];
      Data(line + "\n");
    }
    at = end + 2;
  }
  if (Global().json) Event("ports", {{"ports", ports}}, "");
  Note(std::to_string(ports.size()) + (ports.size() == 1 ? " port" : " ports"));
  return kOk;
}

}  // namespace

void RegisterDevices(CLI::App& app, Commands* out) {
  AddPortCommands(app, out, kSerial, "serial", "bytes on a serial port", "COM1, /dev/ttyS0, ...");
  CLI::App* serial = app.get_subcommand("serial");
  CLI::App* list = serial->add_subcommand("list", "list the serial ports the system knows");
  out->push_back({list, "serial list", [] { return SerialList(); }});
  AddPortCommands(app, out, kLpt, "lpt", "bytes on a parallel port", "LPT1, /dev/lp0, ...");
}

void RegisterInfo(CLI::App& app, Commands* out) {
  // Heap storage shared with the lambda: the parser fills the integer after this function has
  // returned.
  auto drive = std::make_shared<int>(0);
  CLI::App* info = app.add_subcommand(
      "info", "show the CPU id, local addresses, adapter addresses and a disk's serial number");
  info->add_option("--drive", *drive, "drive number of the disk serial")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  out->push_back({info, "info", [drive] { return Info(*drive); }});

  auto args = std::make_shared<ErrMsgArgs>();
  CLI::App* errmsg = app.add_subcommand(
      "errmsg", "show the library's text of a code (stdout) and its English meaning (stderr)");
  errmsg->add_option("family", args->family, "tb, tcp, ftp, or another family of the code table")
      ->required();
  errmsg->add_option("code", args->code, "the code")->required();
  errmsg->add_flag("--hex", args->hex, "write the text's GB2312 bytes as hexadecimal");
  out->push_back({errmsg, "errmsg", [args] { return ErrMsg(*args); }});
}

}  // namespace qmcli
