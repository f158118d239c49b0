// The termios port on a pseudo-terminal pair and the sysfs port lister on a
// made-up sysfs tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "comm/serial_port.hpp"
#include "plvcore/errors.hpp"

using namespace plvcore;
namespace fs = std::filesystem;

namespace {

// A pty pair; the test plays the device on the master side.
class Pty {
 public:
  // Opens the master side; ptsname_r gives the slave path that the SerialPort opens.
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    char name[128];
    ::ptsname_r(master, name, sizeof name);
    path = name;
  }
  ~Pty() { closeMaster(); }
  void send(const std::string& s) const { EXPECT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads until n bytes have come or read() reports end or error, then returns what arrived; it
  // may be shorter than n.
  std::string receive(std::size_t n) const {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(master, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Closing the master plays a device that went away. Setting -1 makes a second call and the
  // destructor do nothing.
  void closeMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  int master = -1;
  std::string path;
};

// Settings are made before open(). The defaults are 115200 baud, a 0.2 s timeout and DTR off.
std::unique_ptr<SerialPort> openPort(const Pty& pty, double timeout = 0.2) {
  auto p = std::make_unique<SerialPort>();
  p->setPort(pty.path);
  p->setBaudrate(115200);
  p->setTimeout(timeout);
  p->setDtr(false);
  p->open();
  return p;
}

}  // namespace

TEST(SerialPort, ReadsLinesAndBytesWithinTheTimeout) {
  Pty pty;
  auto p = openPort(pty);
  EXPECT_TRUE(p->isOpen());
  EXPECT_FALSE(p->dsr());  // a pty has no modem lines: reported off, not failed
  EXPECT_FALSE(p->xonxoff());
  EXPECT_FALSE(p->rtscts());

  pty.send("first\r\nsecond\npart");
  // readLine returns up to and including "\n", so "\r\n" stays intact.
  EXPECT_EQ(p->readLine(), "first\r\n");
  EXPECT_EQ(p->readByte(), std::optional<std::uint8_t>('s'));
  EXPECT_EQ(p->readLine(), "econd\n");
  // With no terminator, the partial text is returned once the timeout ends. After that, an empty
  // string or nullopt means nothing came.
  EXPECT_EQ(p->readLine(), "part");  // time-out: what arrived
  EXPECT_EQ(p->readLine(), "");
  EXPECT_EQ(p->readByte(), std::nullopt);

  p->write("IDN?\n");
  p->flush();
  EXPECT_EQ(pty.receive(5), "IDN?\n");  // raw: no CR added, no echo
  pty.send(std::string("\xFF\x00\n", 3));
  EXPECT_EQ(p->readLine(), std::string("\xFF\x00\n", 3));  // bytes pass unchanged
}

TEST(SerialPort, OpenDropsWhatArrivedBefore) {
  Pty pty;
  {
    auto first = openPort(pty);
    pty.send("stale\n");
    usleep(50000);
  }
  // A second open of the same pty must discard "stale", which arrived while the first port was
  // open.
  auto p = openPort(pty);
  pty.send("fresh\n");
  EXPECT_EQ(p->readLine(), "fresh\n");
}

TEST(SerialPort, FailuresAreToldApart) {
  SerialPort missing;
  missing.setPort("/dev/no-such-port-here");
  try {
    // A missing device must raise SerialError, not PermissionError, with the path in its text.
    missing.open();
    FAIL() << "opened a port that does not exist";
  } catch (const PermissionError&) {
    FAIL() << "a missing port is no permission failure";
  } catch (const SerialError& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/no-such-port-here"), std::string::npos);
  }

  // The open failure's kind and text by error number: the number appears
  // once, as the permission message of the scanner shows it.
  struct Case {
    int err;
    bool permission;
    std::string text;
  };
  // EACCES and EPERM become PermissionError carrying errnum; other codes become SerialError. Both
  // use the text "[Errno N] could not open port <path>: <strerror>".
  const Case cases[] = {
      {EACCES, true, "[Errno 13] could not open port /dev/p: Permission denied"},
      {EPERM, true, "[Errno 1] could not open port /dev/p: Operation not permitted"},
      {ENOENT, false, "[Errno 2] could not open port /dev/p: No such file or directory"},
      {EBUSY, false, "[Errno 16] could not open port /dev/p: Device or resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    try {
      raiseOpenFailure(c.err, "/dev/p");
      ADD_FAILURE() << "no failure raised";
    } catch (const PermissionError& e) {
      EXPECT_TRUE(c.permission);
      EXPECT_EQ(e.errnum(), c.err);
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const SerialError& e) {
      EXPECT_FALSE(c.permission);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }

  SerialPort unnamed;
  // A port with no path fails both to open and to read; an unsupported baud rate fails with
  // ValueError even while closed.
  EXPECT_THROW(unnamed.open(), SerialError);
  EXPECT_THROW(unnamed.readLine(), SerialError);
  EXPECT_THROW(unnamed.setBaudrate(12345), ValueError);

  Pty pty;
  auto p = openPort(pty);
  EXPECT_THROW(p->open(), SerialError);  // already open
  pty.closeMaster();                    // the device went away
  // Reading after the master is closed must throw, not return an empty line; close() still works
  // afterwards.
  EXPECT_THROW(p->readLine(), SerialError);
  p->close();
  EXPECT_FALSE(p->isOpen());
}

TEST(SerialPort, TimeoutChangesWhileOpen) {
  Pty pty;
  auto p = openPort(pty, 5.0);
  // The new timeout must take effect on an open port, so the read returns well under the 5 s it
  // was opened with.
  p->setTimeout(0.05);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p->readLine(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// --------------------------------------------------------------- listing

namespace {

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Adds a trailing newline the way sysfs attribute files end, and creates the parent folders
  // first.
  std::ofstream(p) << text << "\n";
}

}  // namespace

TEST(SysfsPortLister, UsbPortsCarryTheirIds) {
  // The pid in the folder name keeps parallel runs from sharing a tree.
  fs::path root = fs::temp_directory_path() / ("plv_sysfs_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path sys = root / "sys";
  // A USB serial adapter (driver port below the interface), a CDC-ACM port
  // (the interface itself), a placeholder UART slot and a virtual terminal.
  fs::path usbDev = sys / "devices/pci0000:00/usb1/1-1/1-1.2";
  writeFile(usbDev / "idVendor", "1a86");
  writeFile(usbDev / "idProduct", "7523");
  writeFile(usbDev / "product", "USB Serial");
  fs::create_directories(usbDev / "1-1.2:1.0/ttyUSB0");
  fs::path acmDev = sys / "devices/pci0000:00/usb1/1-3";
  writeFile(acmDev / "idVendor", "2341");
  writeFile(acmDev / "idProduct", "0043");
  writeFile(acmDev / "serial", "95530343");
  writeFile(acmDev / "1-3:1.0/interface", "Arduino Uno");
  fs::path platformDev = sys / "devices/platform/serial8250";
  fs::create_directories(sys / "bus/platform");
  fs::create_directories(platformDev);
  fs::create_directory_symlink(sys / "bus/platform", platformDev / "subsystem");

  fs::path tty = sys / "class/tty";
  fs::create_directories(tty / "ttyUSB0");
  fs::create_directory_symlink(usbDev / "1-1.2:1.0/ttyUSB0", tty / "ttyUSB0/device");
  fs::create_directories(tty / "ttyACM0");
  fs::create_directory_symlink(acmDev / "1-3:1.0", tty / "ttyACM0/device");
  fs::create_directories(tty / "ttyS0");
  fs::create_directory_symlink(platformDev, tty / "ttyS0/device");
  fs::create_directories(tty / "tty1");

  // The tree holds four tty entries, and only the two USB-backed ones are expected. The ttyUSB0
  // ids are found on an ancestor of its device link. For ttyACM0 the interface text becomes the
  // description and the serial number goes into hwid. The vendor id is upper-cased, and LOCATION
  // is the interface folder name. ttyS0, whose link leads to a platform device, and tty1, which
  // has no device link, are not listed.
  SysfsPortLister lister(sys.string(), "/dev");
  auto ports = lister.listPorts();
  std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].device, "/dev/ttyACM0");
  EXPECT_EQ(ports[0].description, "Arduino Uno");
  EXPECT_EQ(ports[0].hwid, "USB VID:PID=2341:0043 SER=95530343 LOCATION=1-3:1.0");
  EXPECT_EQ(ports[1].device, "/dev/ttyUSB0");
  EXPECT_EQ(ports[1].description, "USB Serial");
  EXPECT_EQ(ports[1].hwid, "USB VID:PID=1A86:7523 LOCATION=1-1.2:1.0");
  fs::remove_all(root);
}
