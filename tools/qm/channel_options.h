// The settings of a datagram channel as qm's options.
#ifndef QM_TOOLS_QM_CHANNEL_OPTIONS_H_
#define QM_TOOLS_QM_CHANNEL_OPTIONS_H_

#include <string>
#include <vector>

#include "cli.h"

namespace qmcli {

struct ChannelSettings {
  std::string local = "127.0.0.1";
  int port = 0;  // 0: the first free port from a start of this process's own
  int packet_size = 8000;
  int attempts = 3;
  int timeout_ms = 1000;
  int crc = 32;
  std::string encoding = "ansi";
};

std::vector<Option> ChannelOptions();

// Reads the options; `need_port`: the channel must be reachable at a port
// the user chose. False after printing a usage error.
bool ReadChannelSettings(const Invocation& inv, ChannelSettings* s, bool need_port);

// Opens the channel (on the first free port when none was chosen; the port
// is stored back). kOk, or kFailed after printing the code and its text.
int OpenChannel(ChannelSettings& s, int* channel);

}  // namespace qmcli

#endif  // QM_TOOLS_QM_CHANNEL_OPTIONS_H_
