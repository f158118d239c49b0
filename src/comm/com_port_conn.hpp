// The link to a device on a serial port (the power detector): text commands
// out, one JSON line back per command, reopened by itself when it finds its
// port closed, up to three attempts per command.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "comm/dev_connection.hpp"
#include "comm/serial_port.hpp"

namespace plvcore {

class ComPortConn : public DevConnection {
 public:
  explicit ComPortConn(std::optional<std::string> devPort = std::nullopt,
                       SerialPortFactory makePort = defaultSerialPortFactory());
  ~ComPortConn() override;

  bool initConnection() override { return initConnection(false); }
  // With `reboot` the DTR line is asserted at open, which restarts the
  // device, and the open waits for the device's ready line.
  bool initConnection(bool reboot);
  bool initConnectionWith(const ConnInitOptions& options) override { return initConnection(options.reboot); }
  // Read time-out of the port; none or 0 selects the default 1 s. The value
  // also applies to the ports opened later by reconnects.
  void setConnTimeout(std::optional<double> timeout = std::nullopt) override;
  // `cmd` is text, written as it is (no line ending added). Every reply type
  // but RSP_NONE reads one JSON line into the record.
  RetType sendCmd(const Value& cmd, RspType rspType = RspType::RSP_NONE, double user_delay = 0.01,
                  bool trace = true) override;

  const std::optional<std::string>& devPort() const { return _DEVPORT; }
  // The read time-out that the next port object gets.
  double readTimeout() const { return timeout_; }

  static constexpr int _BAUDRATE = 115200;
  static constexpr double DEFAULT_TIMEOUT = 1.0;

 protected:
  void closeLink() override;
  std::string notOpenedText() const override { return "ComPort connection not init, skip closing"; }

 private:
  std::string portText() const { return _DEVPORT.value_or("None"); }
  // Up to five line reads; the first non-empty one ends the wait.
  void waitReadyLine(bool atInfo, const std::string& label);

  const std::optional<std::string> _DEVPORT;
  SerialPortFactory makePort_;
  std::unique_ptr<ISerialPort> port_;
  double timeout_ = DEFAULT_TIMEOUT;
};

}  // namespace plvcore
