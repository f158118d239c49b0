/*
 * Implements the termios serial port and the sysfs port lister. SerialPort opens its device
 * non-blocking and sets it to raw 8N1 without flow control. fill() tops up the byte buffer buf_
 * through poll() and read(), and readByte and readLine take bytes from that buffer, so bytes after
 * a returned line stay for the next call. Settings are stored first and applied by open(), except
 * DTR, which setDtr also applies at once when the port is open. SysfsPortLister walks
 * /sys/class/tty and climbs each device path to the USB device that has idVendor and idProduct,
 * building the description and hwid text from there.
 */
#include "comm/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/numbers.hpp"
#include "plvcore/errors.hpp"

namespace plvcore {

namespace {

// Milliseconds for one poll() of a wait with `left` seconds to go, at most
// the largest int: a longer wait polls again for the rest.
int pollMillis(double left) {
  // For example, 0.0004 s left rounds up to 1 ms instead of 0, which poll would take as an
  // immediate return. A wait of 3e6 s is cut to 2147483647 ms.
  return static_cast<int>(std::min(std::ceil(left * 1000.0), 2147483647.0));
}

double nowSeconds() {
  using namespace std::chrono;
  // Uses the steady clock, so deadlines do not move when the wall-clock time is changed.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

speed_t speedFor(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    // Only the listed rates map to a termios constant; any other value throws ValueError.
    default: throw ValueError("Invalid baud rate: " + std::to_string(baud));
  }
}

std::string errText(int err) { return std::strerror(err); }

}  // namespace

SerialPort::~SerialPort() {
  if (fd_ >= 0) ::close(fd_);
}

void SerialPort::setBaudrate(int baud) {
  speedFor(baud);  // refuses a rate the driver cannot take
  baud_ = baud;
}

void SerialPort::setDtr(bool on) {
  dtr_ = on;
  // When the port is closed, only the stored state changes, and open() applies it later.
  if (fd_ >= 0) applyDtr();
}

void SerialPort::applyDtr() {
  int bit = TIOCM_DTR;
  // A line without modem control (pseudo-terminal) refuses this; the port
  // works all the same.
  (void)::ioctl(fd_, dtr_ ? TIOCMBIS : TIOCMBIC, &bit);
}

void raiseOpenFailure(int err, const std::string& port) {
  std::string msg = "[Errno " + std::to_string(err) + "] could not open port " + port + ": " + errText(err);
  if (err == EACCES || err == EPERM) throw PermissionError(err, msg);
  throw SerialError(msg);
}

void SerialPort::open() {
  if (fd_ >= 0) throw SerialError("Port is already open.");
  if (port_.empty()) throw SerialError("Port must be configured before it can be used.");
  // O_NONBLOCK lets poll pace reads and writes against deadlines. O_NOCTTY keeps the device from
  // becoming the controlling terminal.
  int fd = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    raiseOpenFailure(errno, port_);
  }
  termios tio{};
  // On a configuration failure the descriptor is closed before throwing, so fd_ stays -1 and the
  // port remains closed.
  if (::tcgetattr(fd, &tio) != 0) {
    int err = errno;
    ::close(fd);
    throw SerialError("Could not configure port " + port_ + ": " + errText(err));
  }
  ::cfmakeraw(&tio);
  // CLOCAL ignores the modem status lines, and CREAD turns on the receiver.
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With VMIN and VTIME at 0, read returns at once with whatever is queued; all waiting happens in
  // poll inside fill().
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t sp = speedFor(baud_);
  ::cfsetispeed(&tio, sp);
  ::cfsetospeed(&tio, sp);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    int err = errno;
    ::close(fd);
    throw SerialError("Could not configure port " + port_ + ": " + errText(err));
  }
  // fd_ is set only after configuration succeeded, so isOpen reports true only for a fully
  // configured port.
  fd_ = fd;
  applyDtr();
  // What the line held before this open is stale.
  ::tcflush(fd_, TCIFLUSH);
  // Bytes still buffered from an earlier session are dropped as well.
  buf_.clear();
}

void SerialPort::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Clearing the buffer on close keeps one session's bytes out of the next.
  buf_.clear();
}

void SerialPort::requireOpen() const {
  if (fd_ < 0) throw SerialError("Attempting to use a port that is not open");
}

// Each pass reads at most one 256-byte chunk and returns true as soon as anything is appended.
// EINTR and EAGAIN loop back, and the remaining time is recomputed from the same deadline.
bool SerialPort::fill(double deadline) {
  for (;;) {
    double left = deadline - nowSeconds();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, pollMillis(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw SerialError("read failed: " + errText(errno));
    }
    // A poll result of 0 means the deadline passed with nothing to read.
    if (r == 0) return false;
    char chunk[256];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Readable but nothing to read, or EIO: the other end has gone.
    throw SerialError("device reports readiness to read but returned no data (device disconnected or multiple access on port?)");
  }
}

std::optional<std::uint8_t> SerialPort::readByte() {
  requireOpen();
  // The wait happens only when the buffer is empty; a byte already buffered returns at once.
  if (buf_.empty() && !fill(nowSeconds() + timeout_)) return std::nullopt;
  auto b = static_cast<std::uint8_t>(buf_.front());
  buf_.erase(0, 1);
  return b;
}

std::string SerialPort::readLine() {
  requireOpen();
  // One deadline covers the whole line, not each chunk. With a time-out of 1.0 and bytes trickling
  // in, the call returns the partial text about 1 s after it began.
  double deadline = nowSeconds() + timeout_;
  // scanned records how much of the buffer has already been searched, so each round looks for the
  // line feed only in newly added bytes.
  std::size_t scanned = 0;
  for (;;) {
    auto pos = buf_.find('\n', scanned);
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos + 1);
      buf_.erase(0, pos + 1);
      return line;
    }
    scanned = buf_.size();
    // On time-out the whole buffer is returned, possibly empty, and the buffer is left empty.
    if (!fill(deadline)) {
      std::string part;
      part.swap(buf_);
      return part;
    }
  }
}

void SerialPort::write(std::string_view data) {
  requireOpen();
  // writeTimeout_ bounds the whole write, across every partial write and wait.
  double deadline = nowSeconds() + writeTimeout_;
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    // EAGAIN (driver queue full), EINTR and a zero-byte write all fall through to waiting for
    // writability.
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw SerialError("write failed: " + errText(errno));
    double left = deadline - nowSeconds();
    if (left <= 0) throw TimeoutError(ETIMEDOUT, "Write timeout");
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, pollMillis(left));
    if (r < 0 && errno != EINTR) throw SerialError("write failed: " + errText(errno));
    // An error or hang-up without writability means the device has gone. Otherwise the loop tries
    // the write again.
    if (r > 0 && (p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLOUT))
      throw SerialError("write failed: device disconnected");
  }
}

// Blocks until the driver has sent all queued output.
void SerialPort::flush() {
  requireOpen();
  ::tcdrain(fd_);
}

bool SerialPort::xonxoff() const {
  requireOpen();
  termios tio{};
  // A failed query counts as flow control off.
  if (::tcgetattr(fd_, &tio) != 0) return false;
  return (tio.c_iflag & (IXON | IXOFF)) != 0;
}

bool SerialPort::rtscts() const {
  requireOpen();
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) return false;
  return (tio.c_cflag & CRTSCTS) != 0;
}

bool SerialPort::dsr() const {
  requireOpen();
  int bits = 0;
  if (::ioctl(fd_, TIOCMGET, &bits) != 0) return false;  // no modem lines
  return (bits & TIOCM_DSR) != 0;
}

bool SerialPort::dtr() const {
  requireOpen();
  int bits = 0;
  if (::ioctl(fd_, TIOCMGET, &bits) != 0) return dtr_;  // the state asked for
  return (bits & TIOCM_DTR) != 0;
}

SerialPortFactory defaultSerialPortFactory() {
  // Each call of the factory makes a fresh, unopened SerialPort.
  return [] { return std::make_unique<SerialPort>(); };
}

// ---------------------------------------------------------------- listing

namespace {

namespace fs = std::filesystem;

// Only the first line is read, with whitespace stripped. A missing or unreadable file gives an
// empty string.
std::string readSysText(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return {};
  std::string s;
  std::getline(in, s);
  return std::string(num::strip(s));
}

// Turns a sysfs hex id into four upper-case digits; for example, 1a86 gives 1A86. Text that does
// not parse gives 0000, and larger values keep only their low 16 bits.
std::string upperHex4(const std::string& text) {
  std::string t(num::strip(text));
  unsigned v = 0;
  try {
    v = static_cast<unsigned>(std::stoul(t, nullptr, 16));
  } catch (const std::exception&) {
    return "0000";
  }
  char out[8];
  std::snprintf(out, sizeof out, "%04X", v & 0xFFFFu);
  return out;
}

}  // namespace

std::vector<PortInfo> SysfsPortLister::listPorts() {
  std::vector<PortInfo> out;
  // Filesystem calls use the error_code form, so a missing tty directory gives an empty list
  // instead of an exception.
  std::error_code ec;
  fs::path ttyDir = fs::path(sysRoot_) / "class" / "tty";
  // The canonical sysfs root bounds the upward walk below.
  fs::path sysCanon = fs::weakly_canonical(sysRoot_, ec);
  for (const auto& entry : fs::directory_iterator(ttyDir, ec)) {
    const std::string name = entry.path().filename().string();
    fs::path devLink = entry.path() / "device";
    if (!fs::exists(devLink, ec)) continue;  // virtual terminals
    fs::path dev = fs::canonical(devLink, ec);
    if (ec) continue;
    fs::path subsystem = fs::canonical(dev / "subsystem", ec);
    if (!ec && subsystem.filename() == "platform") continue;  // placeholder UART slots

    // The device path is devRoot joined with the tty name. Description and hwid stay n/a unless a
    // USB ancestor is found.
    PortInfo info{(fs::path(devRoot_) / name).string(), "n/a", "n/a"};
    // Walk up to the USB device that carries this port, if any.
    fs::path interface;
    // Climbs from the device toward the root. interface keeps the directory one level below the
    // current one, which is the USB interface once the USB device is reached.
    for (fs::path p = dev; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      // The walk stops once the path leaves the sysfs tree.
      if (!sysCanon.empty() && p.string().rfind(sysCanon.string(), 0) != 0) break;
      if (fs::exists(p / "idVendor", ec) && fs::exists(p / "idProduct", ec)) {
        std::string vid = upperHex4(readSysText(p / "idVendor"));
        std::string pid = upperHex4(readSysText(p / "idProduct"));
        std::string serial = readSysText(p / "serial");
        std::string location = p.filename().string();
        if (!interface.empty()) {
          std::string iname = interface.filename().string();
          auto colon = iname.find(':');
          // The interface suffix from the colon on is appended. For example, device 1-1.2 with
          // interface 1-1.2:1.0 gives LOCATION=1-1.2:1.0.
          if (colon != std::string::npos) location += iname.substr(colon);
        }
        info.hwid = "USB VID:PID=" + vid + ":" + pid;
        if (!serial.empty()) info.hwid += " SER=" + serial;
        info.hwid += " LOCATION=" + location;
        std::string product = readSysText(p / "product");
        std::string ifaceName = interface.empty() ? std::string() : readSysText(interface / "interface");
        // The description uses the interface name first, then the product, then the tty name.
        info.description = !ifaceName.empty() ? ifaceName : (!product.empty() ? product : name);
        break;
      }
      interface = p;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::shared_ptr<IPortLister> defaultPortLister() { return std::make_shared<SysfsPortLister>(); }

}  // namespace plvcore
