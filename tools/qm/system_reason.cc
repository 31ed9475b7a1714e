/*
 * Repeats a failed step through os.h or the C library and words the error it meets as a sentence
 * for the user. The bind and connect paths resolve the host first and hand a failed lookup to
 * LookupReason. Each function that returns a string leaves it empty when the repeated step
 * succeeds, so callers must read empty as no reason found.
 */
#include "system_reason.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "os.h"

namespace qmcli {
namespace {

std::string Endpoint(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

}  // namespace

std::string LookupReason(const std::string& host) {
  os::Address a;
  std::string why;
  if (os::Resolve(host, &a, &why)) return "";
  return "the system's name lookup of '" + host + "' says: " + why;
}

std::string BindReason(bool tcp, const std::string& host, int port) {
  os::Address a;
  // This lookup drops its error text; LookupReason looks the name up again to get it, and gives an
  // empty string if that second try succeeds.
  if (!os::Resolve(host, &a, nullptr)) return LookupReason(host);
  bool no_socket = false;
  std::string error = os::BindError(tcp, a, port, &no_socket);
  if (error.empty()) return "";
  if (no_socket) return "the system refuses a socket: " + error;
  return "the system says: " + error + " (binding " + Endpoint(host, port) + ")";
}

std::string ConnectReason(const std::string& host, int port) {
  os::Address a;
  if (!os::Resolve(host, &a, nullptr)) return LookupReason(host);
  bool no_socket = false;
  std::string error = os::ConnectError(a, port, 3000, &no_socket);
  if (error.empty()) return "";
  if (no_socket) return "the system refuses a socket: " + error;
  return "the system says: " + error + " (connecting to " + Endpoint(host, port) + ")";
}

std::string ReadFileReason(const std::string& path) {
  // Cleared so that strerror below cannot report an error left over from an earlier call.
  errno = 0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) {
    std::fclose(f);
    return "";
  }
  return "the system says: " + std::string(std::strerror(errno)) + " (" + path + ")";
}

std::string WriteFileReason(const std::string& path) {
  std::string error = os::WriteError(path);
  if (error.empty()) return "";
  return "the system says: " + error + " (" + path + ")";
}

PingRights CheckPingRights() { return os::CheckPingRights(); }

}  // namespace qmcli
