// The serial port list: its line format, and on Linux the reading of a
// sysfs tree (a fake one of the test's own, laid out as the kernel does).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/comm.h"
#include "ports/serial.h"
#include "support/testenv.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/posix/serial_ports.h"
#endif

namespace {

using qm::comm::PortInfo;

// Checks the text that lists serial ports and, on Linux, how the ports are gathered from a sysfs
// tree. PortList turns PortInfo records into lines of tab-separated fields ending in CR LF.
// ListPortsUnder takes the sysfs and device roots as arguments, so FakeSystem can build both under
// a temporary directory and the test can state exactly which ports must come out.
TEST(SerialPortList, LinesCarryFourFieldsThatNeverBreakTheirLine) {
  PortInfo usb;
  usb.name = "/dev/ttyUSB0";
  usb.stable_name = "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0";
  usb.description = "FTDI\tFT232R\r\nUSB UART";
  usb.usb_vendor = 0x0403;
  usb.usb_product = 0x6001;
  PortInfo plain;
  plain.name = "COM3";
  plain.description = "Communications Port (COM3)";
  // A tab, CR or LF inside a field becomes one space each, so "FT232R\r\nUSB" shows two spaces.
  // Empty fields keep their tabs: COM3 has no stable name and no USB numbers, yet its line still
  // has three tabs.
  EXPECT_EQ(qm::serial::PortList({usb, plain}),
            "/dev/ttyUSB0\t/dev/serial/by-id/usb-FTDI_FT232R-if00-port0\tFTDI FT232R  USB UART\t"
            "0403:6001\r\n"
            "COM3\t\tCommunications Port (COM3)\t\r\n");
  EXPECT_EQ(qm::serial::PortList({}), "");
}

#if !defined(_WIN32)

// A sysfs and /dev of the test's own.
class FakeSystem {
 public:
  FakeSystem() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a string literal.
    char dir[] = "/tmp/qm-sysfs-XXXXXX";
    root_ = mkdtemp(dir) ? dir : "";
  }
  ~FakeSystem() {
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }
  std::string Sys() const { return root_ + "/sys"; }
  std::string Dev() const { return root_ + "/dev"; }

  void Dir(const std::string& path) {
    std::system(("mkdir -p '" + root_ + "/" + path + "'").c_str());
  }
  void File(const std::string& path, const std::string& text) {
    std::size_t slash = path.find_last_of('/');
    Dir(path.substr(0, slash));
    std::ofstream(root_ + "/" + path) << text;
  }
  // The target is stored as given, so a relative one counts from the link's own directory. The
  // assertion returns from this helper only; the test goes on after a failure.
  void Link(const std::string& path, const std::string& target) {
    std::size_t slash = path.find_last_of('/');
    Dir(path.substr(0, slash));
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + path).c_str()), 0) << path;
  }

 private:
  std::string root_;
};

TEST(SerialPortListLinux, ReadsPortsUsbIdentitiesAndStableNamesFromSysfs) {
  FakeSystem fs;
  // A USB adapter: the tty hangs on an interface of the USB device 1-1.
  const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
  fs.File(usb + "/idVendor", "0403\n");
  fs.File(usb + "/idProduct", "6001\n");
  fs.File(usb + "/manufacturer", "FTDI\n");
  fs.File(usb + "/product", "FT232R USB UART\n");
  fs.Dir(usb + "/1-1:1.0/ttyUSB0/tty/ttyUSB0");
  fs.Dir("sys/bus/usb-serial/drivers/ftdi_sio");
  // Seven steps up from the outer ttyUSB0 directory lead to sys, where bus/usb-serial lies; a
  // change in the depth of the device path needs a matching change here.
  fs.Link(usb + "/1-1:1.0/ttyUSB0/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
  fs.Link("sys/class/tty/ttyUSB0",
          "../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0");
  // Leads from the inner ttyUSB0 directory back to the outer one, which holds the driver link and
  // lies below the USB device's identity files.
  fs.Link(usb + "/1-1:1.0/ttyUSB0/tty/ttyUSB0/device", "../../../ttyUSB0");
  fs.File("dev/ttyUSB0", "");
  fs.Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2-if00-port0", "../../ttyUSB0");

  // Two 8250 slots: one with a UART (type 4), one without (type 0).
  fs.Dir("sys/bus/platform/drivers/serial8250");
  for (const char* name : {"ttyS0", "ttyS1"}) {
    std::string dev = std::string("sys/devices/platform/serial8250/tty/") + name;
    fs.File(dev + "/type", std::string(name) == "ttyS0" ? "4\n" : "0\n");
    fs.Link(dev + "/device", "../../../serial8250");
    fs.Link(std::string("sys/class/tty/") + name,
            std::string("../../devices/platform/serial8250/tty/") + name);
    fs.File(std::string("dev/") + name, "");
  }
  fs.Link("sys/devices/platform/serial8250/driver", "../../../bus/platform/drivers/serial8250");

  // A virtual terminal: no device behind it.
  fs.Dir("sys/devices/virtual/tty/tty0");
  fs.Link("sys/class/tty/tty0", "../../devices/virtual/tty/tty0");

  std::vector<PortInfo> ports = qm::comm::ListPortsUnder(fs.Sys(), fs.Dev());
  // Four ttys are in the tree and two are listed: ttyS1 drops out for its type 0, tty0 for having
  // no device. The checks below also rely on ttyS0 coming before ttyUSB0.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].name, fs.Dev() + "/ttyS0");
  EXPECT_EQ(ports[0].stable_name, "");
  EXPECT_EQ(ports[0].description, "serial8250");
  EXPECT_EQ(ports[0].usb_vendor, -1);
  EXPECT_EQ(ports[1].name, fs.Dev() + "/ttyUSB0");
  EXPECT_EQ(ports[1].stable_name,
            fs.Dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2-if00-port0");
  EXPECT_EQ(ports[1].description, "FTDI FT232R USB UART");
  EXPECT_EQ(ports[1].usb_vendor, 0x0403);
  EXPECT_EQ(ports[1].usb_product, 0x6001);
}

TEST(SerialPortListLinux, NoTreeMeansNoPorts) {
  EXPECT_TRUE(qm::comm::ListPortsUnder("/nonexistent-qm-sys", "/nonexistent-qm-dev").empty());
}

#endif

}  // namespace
