// Serial ports: a small port class on termios and a lister of the machine's
// ports, both behind interfaces so that tests can put pseudo-terminals or
// scripted fakes in their place.
//
// Failures: a write that cannot finish in time throws TimeoutError; an open
// that the operating system refuses throws PermissionError with its errno;
// every other port failure throws SerialError. A read that times out is no
// failure: it returns what arrived (possibly nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plvcore {

class ISerialPort {
 public:
  virtual ~ISerialPort() = default;

  // Settings made before open (the time-out may also change while open).
  virtual void setPort(const std::string& name) = 0;
  virtual const std::string& port() const = 0;
  virtual void setBaudrate(int baud) = 0;
  // Read time-out in seconds: how long one read of a byte or a line waits.
  virtual void setTimeout(double seconds) = 0;
  virtual double timeout() const = 0;
  // DTR state the line takes when the port opens (applied at once if open).
  virtual void setDtr(bool on) = 0;

  virtual void open() = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;

  // One byte, or none when the time-out passed first.
  virtual std::optional<std::uint8_t> readByte() = 0;
  // Bytes up to and including a line feed, or what arrived before the
  // time-out (possibly empty). The bytes are returned as they came.
  virtual std::string readLine() = 0;
  virtual void write(std::string_view data) = 0;
  // Waits until all output has been sent.
  virtual void flush() = 0;

  // Flow control settings and modem lines, for diagnostics.
  virtual bool xonxoff() const = 0;
  virtual bool rtscts() const = 0;
  virtual bool dsr() const = 0;
  virtual bool dtr() const = 0;
};

// The failure of opening `port` with error number `err`: PermissionError
// for a refused access (EACCES, EPERM), SerialError otherwise; the text is
// "[Errno <n>] could not open port <port>: <reason>".
[[noreturn]] void raiseOpenFailure(int err, const std::string& port);

// Makes an unopened port object.
using SerialPortFactory = std::function<std::unique_ptr<ISerialPort>()>;
SerialPortFactory defaultSerialPortFactory();

struct PortInfo {
  std::string device;       // "/dev/ttyUSB0"
  std::string description;  // product name, or "n/a"
  std::string hwid;         // "USB VID:PID=1A86:7523 SER=... LOCATION=1-1.2:1.0", or "n/a"
};

class IPortLister {
 public:
  virtual ~IPortLister() = default;
  virtual std::vector<PortInfo> listPorts() = 0;
};

// Lists the tty devices of the machine from sysfs. `sysRoot` is the sysfs
// mount ("/sys"), `devRoot` where the device nodes are ("/dev").
class SysfsPortLister : public IPortLister {
 public:
  explicit SysfsPortLister(std::string sysRoot = "/sys", std::string devRoot = "/dev")
      : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}
  std::vector<PortInfo> listPorts() override;

 private:
  std::string sysRoot_;
  std::string devRoot_;
};

std::shared_ptr<IPortLister> defaultPortLister();

// A port on termios: raw 8N1 without flow control. Setting DTR on a line
// that has no modem control (a pseudo-terminal) is tolerated.
class SerialPort : public ISerialPort {
 public:
  SerialPort() = default;
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  void setPort(const std::string& name) override { port_ = name; }
  const std::string& port() const override { return port_; }
  void setBaudrate(int baud) override;
  void setTimeout(double seconds) override { timeout_ = seconds; }
  double timeout() const override { return timeout_; }
  void setDtr(bool on) override;
  // Longest wait for a write to be taken by the driver.
  void setWriteTimeout(double seconds) { writeTimeout_ = seconds; }

  void open() override;
  void close() override;
  bool isOpen() const override { return fd_ >= 0; }

  std::optional<std::uint8_t> readByte() override;
  std::string readLine() override;
  void write(std::string_view data) override;
  void flush() override;

  bool xonxoff() const override;
  bool rtscts() const override;
  bool dsr() const override;
  bool dtr() const override;

 private:
  // Waits until a byte is buffered or the deadline passes; false on time-out.
  bool fill(double deadline);
  void requireOpen() const;
  void applyDtr();

  std::string port_;
  int baud_ = 9600;
  double timeout_ = 1.0;
  double writeTimeout_ = 2.0;
  bool dtr_ = true;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace plvcore
