#include "channel_options.h"

#include <chrono>

#include "console.h"
#include "quelmarn.h"

namespace qmcli {

std::vector<Option> ChannelOptions() {
  return {
      {"local", "HOST", "local address of the channel", "127.0.0.1"},
      {"port", "PORT", "local port, at most 32767", "a free one"},
      {"packet-size", "BYTES", "most data bytes per packet, 1 to 8000", "8000"},
      {"attempts", "N", "attempt setting: 0 to 2 as given, above that N+1 sends", "3"},
      {"timeout", "MS", "acknowledgement time-out", "1000"},
      {"crc", "16|32", "checksum width", "32"},
      {"encoding", "ansi|utf-8", "wire form: binary (ansi) or text (utf-8)", "ansi"},
  };
}

bool ReadChannelSettings(const Invocation& inv, ChannelSettings* s, bool need_port) {
  long long port, size, attempts, timeout, crc;
  if (!inv.GetInt("port", 0, &port) || !inv.GetInt("packet-size", s->packet_size, &size) ||
      !inv.GetInt("attempts", s->attempts, &attempts) ||
      !inv.GetInt("timeout", s->timeout_ms, &timeout) || !inv.GetInt("crc", s->crc, &crc))
    return false;
  if (need_port && port == 0) {
    UsageError("--port is needed: the sender must know where to send");
    return false;
  }
  if (port < 0 || port > 32767) {
    UsageError("--port must be 1 to 32767");
    return false;
  }
  if (crc != 16 && crc != 32) {
    UsageError("--crc must be 16 or 32");
    return false;
  }
  s->local = inv.Get("local", s->local);
  s->port = static_cast<int>(port);
  s->packet_size = static_cast<int>(size);
  s->attempts = static_cast<int>(attempts);
  s->timeout_ms = static_cast<int>(timeout);
  s->crc = static_cast<int>(crc);
  s->encoding = inv.Get("encoding", s->encoding);
  if (s->encoding != "ansi" && s->encoding != "utf-8") {
    UsageError("--encoding must be ansi or utf-8");
    return false;
  }
  return true;
}

int OpenChannel(ChannelSettings& s, int* channel) {
  auto open = [&](int port) {
    return TB_OpenSocket(s.local.c_str(), port, s.packet_size, s.attempts, s.timeout_ms, s.crc,
                         s.encoding.c_str());
  };
  if (s.port != 0) {
    int rc = open(s.port);
    if (rc <= 0) return Fail("TB_OpenSocket", "tb", rc);
    *channel = rc;
    return kOk;
  }
  // A free port: start where this run's clock points, so that two runs at
  // once rarely try the same ports.
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  int start = 20000 + static_cast<int>(static_cast<unsigned long long>(ticks) % 12000);
  int rc = 0;
  for (int i = 0; i < 200; ++i) {
    int port = 20000 + (start - 20000 + i * 37) % 12000;
    rc = open(port);
    if (rc > 0) {
      s.port = port;
      *channel = rc;
      return kOk;
    }
    if (rc != -22 && rc != -31) break;  // not a matter of the port
  }
  return Fail("TB_OpenSocket", "tb", rc);
}

}  // namespace qmcli
