// Serial ports from sysfs: /sys/class/tty/NAME/device is there for a tty
// that a driver of real hardware made (not for consoles and ptys); USB
// identities sit in the USB device's folder, a few levels above it.
#include "platform/posix/serial_ports.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qm::comm {
namespace {

constexpr std::size_t kAttributeBytes = 256;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A sysfs attribute's first line, bounded; empty when there is none.
std::string Attribute(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::string();
  char buf[kAttributeBytes] = {0};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  std::size_t end = s.find_first_of("\r\n");
  if (end != std::string::npos) s.resize(end);
  // Printable text only: a description is handed on in a line of its own.
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return s;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return std::string();
  return buf;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int Hex4(const std::string& text) {
  if (text.size() != 4) return -1;
  int v = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

std::string DriverOf(const std::string& device_dir) {
  std::string target = RealPath(device_dir + "/driver");
  std::size_t slash = target.find_last_of('/');
  return slash == std::string::npos ? std::string() : target.substr(slash + 1);
}

// The driver that names the hardware: newer kernels hang a UART's tty on
// the serial core's own "port" and "ctrl" devices, whose drivers say
// nothing; the one above them does (serial8250, serial, ...).
std::string HardwareDriver(const std::string& device_dir, const std::string& sys) {
  std::string dir = RealPath(device_dir);
  std::string root = RealPath(sys);
  for (int up = 0; up < 4 && !dir.empty() && dir.size() > root.size(); ++up) {
    std::string driver = DriverOf(dir);
    if (!driver.empty() && driver != "port" && driver != "ctrl") return driver;
    std::size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
  }
  return std::string();
}

// Fills the USB identity from the nearest folder above `device_dir` that
// has idVendor (the USB device of the interface the tty hangs on).
void UsbIdentity(const std::string& device_dir, const std::string& sys, PortInfo* port) {
  std::string dir = RealPath(device_dir);
  std::string root = RealPath(sys);
  for (int up = 0; up < 8 && !dir.empty() && dir.size() > root.size(); ++up) {
    if (Exists(dir + "/idVendor")) {
      port->usb_vendor = Hex4(Attribute(dir + "/idVendor"));
      port->usb_product = Hex4(Attribute(dir + "/idProduct"));
      std::string maker = Attribute(dir + "/manufacturer");
      std::string product = Attribute(dir + "/product");
      std::string both = maker.empty() ? product : product.empty() ? maker : maker + " " + product;
      if (!both.empty()) port->description = both;
      return;
    }
    std::size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return;
    dir.resize(slash);
  }
}

}  // namespace

std::vector<PortInfo> ListPortsUnder(const std::string& sys, const std::string& dev) {
  // by-id links, by the device node they lead to.
  std::vector<std::pair<std::string, std::string>> by_id;
  const std::string by_id_dir = dev + "/serial/by-id";
  for (const std::string& link : Entries(by_id_dir)) {
    std::string target = RealPath(by_id_dir + "/" + link);
    if (!target.empty()) by_id.emplace_back(target, by_id_dir + "/" + link);
  }

  std::vector<PortInfo> ports;
  const std::string tty_dir = sys + "/class/tty";
  for (const std::string& name : Entries(tty_dir)) {
    const std::string device_dir = tty_dir + "/" + name + "/device";
    if (!Exists(device_dir)) continue;  // virtual: consoles, ptys
    // The serial core makes a tty for every UART slot it was told of; one
    // that found no UART has type 0 (PORT_UNKNOWN).
    if (Attribute(tty_dir + "/" + name + "/type") == "0") continue;
    std::string driver = HardwareDriver(device_dir, sys);
    PortInfo port;
    port.name = dev + "/" + name;
    port.description = driver.empty() ? name : driver;
    UsbIdentity(device_dir, sys, &port);
    std::string node = RealPath(port.name);
    for (const auto& [target, link] : by_id) {
      if (!node.empty() && target == node) {
        port.stable_name = link;
        break;
      }
    }
    ports.push_back(port);
  }
  return ports;
}

std::vector<PortInfo> ListPorts() { return ListPortsUnder("/sys", "/dev"); }

}  // namespace qm::comm
