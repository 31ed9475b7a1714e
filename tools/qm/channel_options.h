// Options that several commands share: the settings of a datagram
// channel, HOST:PORT values, the common ranges.
#ifndef QM_TOOLS_QM_CHANNEL_OPTIONS_H_
#define QM_TOOLS_QM_CHANNEL_OPTIONS_H_

#include <string>

#include <CLI/CLI.hpp>

namespace qmcli {

// Ranges of what the library accepts (and qm can keep to a deadline).
constexpr int kTbMaxPort = 32767;   // TB_OpenSocket refuses more (-35)
constexpr int kTcpMaxPort = 32767;  // TS_OpenTcpServer and TC_ConnToServer refuse more (-81)
constexpr int kMaxTimeoutMs = 600000;
constexpr int kMaxAttempts = 1000;

struct HostPort {
  std::string host;
  int port = 0;
  std::string Text() const { return host + ":" + std::to_string(port); }
};

// Adds an option (or positional) whose value is HOST:PORT with a port of
// 1 to max_port.
CLI::Option* AddHostPort(CLI::App* app, const std::string& name, HostPort* target, int max_port,
                         const std::string& help);

struct ChannelSettings {
  std::string local = "127.0.0.1";
  int port = 0;  // 0: the first free port from a start of this process's own
  int packet_size = 8000;
  int attempts = 3;
  int timeout_ms = 1000;
  int crc = 32;
  std::string encoding = "ansi";

  // How many times a packet is sent, as the library reads the setting.
  int Sends() const { return attempts <= 2 ? attempts : attempts + 1; }
};

// Adds the channel's options; `port_required`: the channel must be
// reachable at a port the user chose.
void AddChannelOptions(CLI::App* app, ChannelSettings* s, bool port_required);

// Opens the channel (on the first free port when none was chosen; the port
// is stored back). kOk, or kFailed after reporting the code.
int OpenChannel(ChannelSettings& s, int* channel);

}  // namespace qmcli

#endif  // QM_TOOLS_QM_CHANNEL_OPTIONS_H_
