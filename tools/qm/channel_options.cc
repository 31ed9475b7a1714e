/*
 * Turns command-line text into checked network settings and opens a datagram channel from them.
 * The options are bound to the caller's structs by pointer, so those structs must outlive the
 * parse and hold the user's values only after it. OpenChannel therefore runs after parsing; it
 * takes the port the user chose or searches for a free one, and writes that port back into the
 * settings. Malformed HOST:PORT text ends in a BadValue exception, while a failed open is reported
 * and returned as an exit status.
 */
#include "channel_options.h"

#include <chrono>

#include "cli.h"
#include "quelmarn.h"
#include "report.h"
#include "system_reason.h"

namespace qmcli {

CLI::Option* AddHostPort(CLI::App* app, const std::string& name, HostPort* target, int max_port,
                         const std::string& help) {
  auto parse = [name, target, max_port](const CLI::results_t& values) {
    const std::string& text = values.front();
    // Always throws, in spite of its bool type, and the checks below rely on that: after "no port"
    // the code goes on to use colon as a valid position. Only names that begin with '-' are put in
    // front of the value, so a positional shows the value alone.
    auto refuse = [&](const std::string& why) -> bool {
      throw BadValue((name[0] == '-' ? name + " " : std::string()) + text + ": " + why +
                     " (expected HOST:PORT)");
    };
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) refuse("no port");
    const std::string host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    if (host.empty()) refuse("the host is missing");
    // The split is at the last colon, so "::1:80" leaves the host "::1" and is refused here.
    if (host.find(':') != std::string::npos) refuse("more than one ':'");
    if (digits.empty()) refuse("the port is missing");
    if (digits.find_first_not_of("0123456789") != std::string::npos)
      refuse("the port is not a number");
    // The length is tested first, so std::stoi sees at most six digits and cannot overflow an int.
    if (digits.size() > 6 || std::stoi(digits) > max_port)
      refuse("the port is above " + std::to_string(max_port));
    int port = std::stoi(digits);
    if (port < 1) refuse("the port is 0; ports start at 1");
    target->host = host;
    target->port = port;
    return true;
  };
  CLI::Option* o = app->add_option(name, CLI::callback_t(parse), help);
  // Exactly one value per use, which is what lets the callback take values.front() without a
  // check.
  o->type_name("HOST:PORT")->type_size(1)->expected(1);
  o->description(help + " (port 1 to " + std::to_string(max_port) + ")");
  return o;
}

void AddChannelOptions(CLI::App* app, ChannelSettings* s, bool port_required) {
  app->add_option("--local", s->local, "local address of the channel")->capture_default_str();
  CLI::Option* port =
      app->add_option("-p,--port", s->port,
                      port_required ? "local port" : "local port (default: a free one)")
          ->check(CLI::Range(1, kTbMaxPort));
  // Without this the port may stay 0, which the Range check refuses from a user, so in OpenChannel
  // 0 can only mean that none was given.
  if (port_required) port->required();
  app->add_option("--packet-size", s->packet_size, "most data bytes per packet")
      ->check(CLI::Range(1, 8000))
      ->capture_default_str();
  app->add_option("--attempts", s->attempts,
                  "the library's attempt setting: 1 or 2 sends as given, N above that N+1 sends")
      ->check(CLI::Range(1, kMaxAttempts))
      ->capture_default_str();
  app->add_option("-t,--timeout", s->timeout_ms,
                  "milliseconds to wait for each acknowledgement; also the receiver's idle limit")
      ->check(CLI::Range(1, kMaxTimeoutMs))
      ->capture_default_str();
  app->add_option("--crc", s->crc, "checksum width")
      ->check(CLI::IsMember({16, 32}))
      ->capture_default_str();
  app->add_option("--encoding", s->encoding,
                  "wire form: binary (ansi) or text (utf-8); both ends must use the same")
      ->check(CLI::IsMember({"ansi", "utf-8"}))
      ->capture_default_str();
}

int OpenChannel(ChannelSettings& s, int* channel) {
  auto open = [&](int port) {
    return TB_OpenSocket(s.local.c_str(), port, s.packet_size, s.attempts, s.timeout_ms, s.crc,
                         s.encoding.c_str());
  };
  auto fail = [&](int rc, int port) {
    std::string reason;
    if (rc == -31) reason = BindReason(false, s.local, port);
    if (rc == -61) reason = LookupReason(s.local);
    return Failure("TB_OpenSocket", "tb", rc, reason, {{"local", s.local}, {"port", port}});
  };
  // Reads s.port for the note, so the search below must store the port it found before calling
  // this.
  auto opened = [&](int rc) {
    *channel = rc;
    Note("channel " + s.local + ":" + std::to_string(s.port) + ": packets of up to " +
             std::to_string(s.packet_size) + " bytes, " + std::to_string(s.Sends()) + " sends of " +
             std::to_string(s.timeout_ms) + " ms, CRC-" + std::to_string(s.crc) + ", " +
             (s.encoding == "utf-8" ? "text" : "binary") + " form",
         1);
    return kOk;
  };
  if (s.port != 0) {
    // A port the user chose is tried once, with no move to another one.
    int rc = open(s.port);
    if (rc <= 0) return fail(rc, s.port);
    return opened(rc);
  }
  // A free port: start where this run's clock points, so that two runs at
  // once rarely try the same ports.
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  // The cast to unsigned comes before the remainder, so start is between 0 and 11999.
  int start = static_cast<int>(static_cast<unsigned long long>(ticks) % 12000);
  int rc = 0;
  int port = 0;
  for (int i = 0; i < 200; ++i) {
    // Ports stay within 20000 to 31999, below kTbMaxPort. As 37 and 12000 share no factor, the 200
    // tries are 200 different ports: from start 11990 they begin 31990, 20027, 20064.
    port = 20000 + (start + i * 37) % 12000;
    rc = open(port);
    if (rc > 0) {
      s.port = port;
      return opened(rc);
    }
    if (rc != -22 && rc != -31) break;  // not a matter of the port
  }
  // Reports the code and port of the last try, whether the loop stopped early or ran out.
  return fail(rc, port);
}

}  // namespace qmcli
