// The link to one device, whatever the transport. Every link keeps a
// readiness flag here: none (never opened), true (open), false (closed
// after having been open); implementations set it when an open succeeds
// and closeConnection clears it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/logging.hpp"
#include "plvcore/ret_type.hpp"

namespace plvcore {

// Options of initConnection that only some kinds of link know: the number of
// connect attempts (TCP) and the reboot through DTR (serial port). A kind of
// link ignores the options it does not have.
struct ConnInitOptions {
  std::optional<int> retry;
  bool reboot = false;
};

class DevConnection {
 public:
  DevConnection();
  virtual ~DevConnection();
  DevConnection(const DevConnection&) = delete;
  DevConnection& operator=(const DevConnection&) = delete;

  // Opens or reopens the link; true on success. Failures are logged.
  virtual bool initConnection() = 0;
  // initConnection with options; links without options open as above.
  virtual bool initConnectionWith(const ConnInitOptions& options) {
    (void)options;
    return initConnection();
  }
  // The readiness flag; callers test it as a truth value (none: not
  // available). A link that can check more than its flag overrides this.
  virtual std::optional<bool> getConnAvailable() { return connReady_; }
  // Whether an open of this link has ever succeeded (it may have been closed
  // since). A link that never opened refuses every command.
  bool everOpened() const { return connReady_.has_value(); }
  // Why the last open failed, as the link reported it; empty before any
  // open and after a successful one.
  const std::string& openFailure() const { return openFailure_; }
  // Seconds that later operations on the link wait at most; none or 0
  // selects the connection's stored time-out.
  virtual void setConnTimeout(std::optional<double> timeout = std::nullopt) = 0;
  // Sends one command (text, bytes or a list of commands, by transport) and
  // returns the decoded reply in RetData or the failure in code and message.
  // `trace` false leaves out the debug traffic lines for this command only.
  virtual RetType sendCmd(const Value& cmd, RspType rspType = RspType::RSP_NONE, double user_delay = 0.01,
                          bool trace = true) = 0;
  // Closes the link. Never opened: logs notOpenedText() at debug level and
  // gives true. Otherwise closeLink() releases the transport and the flag
  // turns false; closing a closed link again succeeds. A failure of
  // closeLink is logged (logCloseFailure) and gives false, the flag as it was.
  virtual bool closeConnection();

  // Raw operations of a TCP link, used where a device reads a reply of its
  // own shape (the beamformer box's log dump). Links of other kinds raise
  // TypeError. pureSendTcpCmd writes the text as it is (none on success,
  // the failure record otherwise); pureRecvTcp reads once, at most bufSize
  // bytes; storedTimeout is the time-out kept as the link's default.
  virtual std::optional<RetType> pureSendTcpCmd(const std::string& cmd);
  virtual RetType pureRecvTcp(int bufSize = 1024);
  virtual double storedTimeout() const;

 protected:
  // Marks the link open after a successful open.
  void markReady() {
    connReady_ = true;
    openFailure_.clear();
  }
  // Keeps the reason of a failed open for openFailure().
  void noteOpenFailure(std::string why) { openFailure_ = std::move(why); }
  const std::optional<bool>& connReady() const { return connReady_; }

  // The transport's part of closeConnection, with its own log lines.
  virtual void closeLink() {}
  virtual std::string notOpenedText() const { return "Connection not init, skip closing"; }
  virtual void logCloseFailure(const std::exception& e) const;

  Logger _logger;

 private:
  std::optional<bool> connReady_;
  std::string openFailure_;
};

// Makes the (unopened) connection for an interface: LAN -> TCP to port 5025
// of the address, COMPORT -> the serial port named by the address, USB -> the
// bridge of the serial number. Null when the interface has no connection kind.
using ConnectionMaker =
    std::function<std::unique_ptr<DevConnection>(DevInterface iface, const std::string& address, const std::string& sn)>;

}  // namespace plvcore
