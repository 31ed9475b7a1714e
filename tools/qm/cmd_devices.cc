// qm serial, qm lpt: bytes on a serial or parallel port; qm info and
// qm errmsg: host identity and the texts of codes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "console.h"
#include "quelmarn.h"

namespace qmcli {
namespace {

struct Port {
  int (QM_CALL* open_serial)(const char*, int);
  int (QM_CALL* open_lpt)(const char*);
  int (QM_CALL* read)(int, char*);
  int (QM_CALL* write)(int, const char*, int);
  int (QM_CALL* close)(int);
  const char* family;
  int read_room;
};

const Port kSerial = {OpenComm, nullptr, ReadComm, WriteComm, CloseComm, "serial", 1025};
const Port kLpt = {nullptr, OpenLpt, ReadLpt, WriteLpt, CloseLpt, "lpt", 101};

int OpenPort(const Port& p, const Invocation& inv, int* handle) {
  std::string device = inv.Get("device");
  if (device.empty()) return UsageError("--device is needed");
  long long baud = 9600;
  if (!inv.GetInt("baud", 9600, &baud)) return kUsage;
  int h = p.open_serial ? p.open_serial(device.c_str(), static_cast<int>(baud))
                        : p.open_lpt(device.c_str());
  if (h <= 0) return Fail(p.open_serial ? "OpenComm" : "OpenLpt", p.family, h);
  *handle = h;
  return kOk;
}

int PortSend(const Port& p, const Invocation& inv) {
  std::string data = inv.Positional()[0];
  if (data == "-") data = ReadStdin();
  if (inv.Has("hex") && !FromHex(data, &data)) return UsageError("the data is not hexadecimal");
  int h = 0;
  if (int rc = OpenPort(p, inv, &h); rc != kOk) return rc;
  int n = p.write(h, data.data(), static_cast<int>(data.size()));
  p.close(h);
  if (n < 0) return Fail(p.open_serial ? "WriteComm" : "WriteLpt", p.family, n);
  std::printf("wrote %d of %zu bytes\n", n, data.size());
  return n == static_cast<int>(data.size()) ? kOk : kFailed;
}

int PortRecv(const Port& p, const Invocation& inv) {
  long long count = 0, timeout = 3000;
  if (!inv.GetInt("count", 0, &count) || !inv.GetInt("timeout", 3000, &timeout)) return kUsage;
  int h = 0;
  if (int rc = OpenPort(p, inv, &h); rc != kOk) return rc;
  std::string received;
  std::vector<char> buffer(static_cast<size_t>(p.read_room));
  std::int64_t deadline = NowMs() + timeout;
  int status = kOk;
  while (!Interrupted() && NowMs() < deadline && (count == 0 || static_cast<long long>(received.size()) < count)) {
    int n = p.read(h, buffer.data());
    if (n < 0) {
      status = Fail(p.open_serial ? "ReadComm" : "ReadLpt", p.family, n);
      break;
    }
    received.append(buffer.data(), static_cast<size_t>(n));
  }
  p.close(h);
  if (inv.Has("hex")) {
    WriteStdout(ToHex(received) + "\n");
  } else {
    WriteStdout(received);
  }
  std::fprintf(stderr, "%zu bytes\n", received.size());
  if (status != kOk) return status;
  return count == 0 || static_cast<long long>(received.size()) >= count ? kOk : kFailed;
}

int SerialSend(const Invocation& inv) { return PortSend(kSerial, inv); }
int SerialRecv(const Invocation& inv) { return PortRecv(kSerial, inv); }
int LptSend(const Invocation& inv) { return PortSend(kLpt, inv); }
int LptRecv(const Invocation& inv) { return PortRecv(kLpt, inv); }

int Info(const Invocation& inv) {
  long long drive = 0;
  if (!inv.GetInt("drive", 0, &drive)) return kUsage;
  char cpu[25] = {0};
  GetCPUID(cpu);
  std::printf("cpu id:        %.24s\n", cpu);
  char ip[16] = "";
  int rc = GetLocalIP(ip);
  std::printf("local ip:      %s\n", rc == 0 ? ip : ("failed: " + std::to_string(rc)).c_str());
  std::string all(10001, '\0');
  rc = GetLocalIPAddress(&all[0]);
  std::printf("all addresses: %s\n", rc > 0 ? all.c_str() : ("failed: " + std::to_string(rc)).c_str());
  // The adapter list carries no terminator: the buffer is cleared first.
  std::string macs(18 * 256 + 1, '\0');
  rc = GetLocalMac(&macs[0]);
  if (rc >= 0) {
    std::printf("adapters:      %d%s%s\n", rc, rc ? "  " : "", macs.c_str());
  } else {
    std::printf("adapters:      failed: %d %s\n", rc, CodeText("hostinfo", rc).c_str());
  }
  char serial[21] = {0};
  rc = GetLocalSerialID(static_cast<int>(drive), serial);
  if (rc == 1) {
    std::printf("disk %lld serial: '%.20s'\n", drive, serial);
  } else {
    std::printf("disk %lld serial: failed: %d %s\n", drive, rc, CodeText("disk", rc).c_str());
  }
  return kOk;
}

int ErrMsg(const Invocation& inv) {
  const std::string& family = inv.Positional()[0];
  const std::string& code_text = inv.Positional()[1];
  char* end = nullptr;
  long code = std::strtol(code_text.c_str(), &end, 10);
  if (code_text.empty() || *end != '\0') return UsageError("CODE must be a number");
  char text[64] = "";
  if (family == "tb") {
    TB_GetErrMsg(static_cast<int>(code), text);
  } else if (family == "tcp") {
    TCP_GetErrMsg(static_cast<int>(code), text);
  } else if (family == "ftp") {
    FTP_GetErrMsg(static_cast<int>(code), text);
  } else {
    return UsageError("FAMILY is tb, tcp or ftp");
  }
  if (inv.Has("hex")) {
    WriteStdout(ToHex(text) + "\n");
  } else if (inv.Has("raw")) {
    WriteStdout(std::string(text) + "\n");
  } else {
    WriteStdout(ForTerminal(text) + "\n");
  }
  return kOk;
}

}  // namespace

void RegisterDevices(std::vector<Command>* out) {
  const Option device = {"device", "NAME", "the device (COM1, /dev/ttyS0, ...)", nullptr};
  const Option hex = {"hex", nullptr, "data as hexadecimal", nullptr};
  const Option baud = {"baud", "RATE", "baud rate", "9600"};
  const Option count = {"count", "BYTES", "stop once this many bytes arrived (0: at the time-out)", "0"};
  const Option timeout = {"timeout", "MS", "how long to read", "3000"};
  out->push_back({"serial", "send", "DATA|-", "write bytes to a serial port (8N1)",
                  {device, baud, hex}, 1, 1, SerialSend});
  out->push_back({"serial", "recv", "", "read bytes from a serial port",
                  {device, baud, count, timeout, hex}, 0, 0, SerialRecv});
  out->push_back({"lpt", "send", "DATA|-", "write bytes to a parallel port", {device, hex}, 1, 1,
                  LptSend});
  out->push_back({"lpt", "recv", "", "read bytes from a parallel port", {device, count, timeout, hex},
                  0, 0, LptRecv});
}

void RegisterInfo(std::vector<Command>* out) {
  out->push_back({"info", "", "", "show the CPU id, local addresses, adapter addresses, disk serial",
                  {{"drive", "N", "drive number of the disk serial", "0"}}, 0, 0, Info});
  out->push_back({"errmsg", "", "FAMILY CODE",
                  "show the text of a result code of tb, tcp or ftp",
                  {{"raw", nullptr, "write the GB2312 bytes unchanged", nullptr},
                   {"hex", nullptr, "write the GB2312 bytes as hexadecimal", nullptr}},
                  2, 2, ErrMsg});
}

}  // namespace qmcli
