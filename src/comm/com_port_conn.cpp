/*
 * Talks to a device over a serial port, one command and one JSON reply line at a time.
 * `initConnection` builds the port from the factory, opens it with DTR set by the reboot flag, and
 * marks the link ready. `sendCmd` needs that ready state: it reconnects when the port has dropped,
 * writes the command and reads a line. It retries up to three times and turns the reply into a
 * `RetType`. `closeLink` and the destructor close the port.
 */
#include "comm/com_port_conn.hpp"

#include <chrono>
#include <thread>

#include "core/clock.hpp"
#include "core/numbers.hpp"
#include "plvcore/errors.hpp"

namespace plvcore {

namespace {

// A line as the log shows it: without its line ending.
std::string shownLine(const std::string& raw) {
  return std::string(num::strip(raw, "\r\n"));
}

}  // namespace

ComPortConn::ComPortConn(std::optional<std::string> devPort, SerialPortFactory makePort)
    : _DEVPORT(std::move(devPort)), makePort_(std::move(makePort)) {}

ComPortConn::~ComPortConn() {
  try {
    if (port_) port_->close();
  } catch (...) {  // a destructor never throws
  }
}

// Reads up to five lines and logs the first non-empty one. An empty line means the read timed out.
// After five empty reads it returns without logging, and the caller goes on anyway.
void ComPortConn::waitReadyLine(bool atInfo, const std::string& label) {
  for (int i = 0; i < 5; ++i) {
    std::string line = port_->readLine();
    if (line.empty()) {
      _logger.debug("Timedout, retry for reboot ready msg");
      continue;
    }
    std::string msg = label + shownLine(line);
    if (atInfo)
      _logger.info(msg);
    else
      _logger.debug(msg);
    return;
  }
}

bool ComPortConn::initConnection(bool reboot) {
  try {
    // An open ready port is opened afresh, so that the DTR state (a reboot)
    // takes effect.
    if (port_ && port_->isOpen() && connReady() == true) port_->close();
    // After the close above, a ready port is no longer open. It is therefore built anew with the
    // current port name, baud rate and timeout.
    if (!port_ || !port_->isOpen() || connReady() != true) {
      port_ = makePort_();
      port_->setPort(_DEVPORT.value_or(""));
      port_->setBaudrate(_BAUDRATE);
      port_->setTimeout(timeout_);
    }
    // DTR is set before `open` so that it applies as the port opens.
    port_->setDtr(reboot);
    port_->open();
    _logger.debug("FlowCtl:" + std::to_string(port_->xonxoff() ? 1 : 0) + ", RTS/CTS:" +
                  std::to_string(port_->rtscts() ? 1 : 0) + ", DSR:" + std::to_string(port_->dsr() ? 1 : 0) +
                  "/DTR:" + std::to_string(port_->dtr() ? 1 : 0));
    // The link is marked ready even when no ready line arrived.
    if (reboot) waitReadyLine(false, "Got reboot ready msg: ");
    _logger.info("ComPort connected to " + portText() + (reboot ? " with rebooting" : ""));
    markReady();
    return true;
  } catch (const SerialError& e) {
    _logger.error("ComPort exception while connecting to " + portText() + ": " + e.what());
  } catch (const OSError& e) {
    _logger.error("ComPort exception while connecting to " + portText() + ": " + e.what());
  } catch (const std::exception& e) {
    _logger.exception("ComPort exception while connecting to " + portText(), e);
  }
  return false;
}

void ComPortConn::setConnTimeout(std::optional<double> timeout) {
  // A missing timeout or 0.0 selects `DEFAULT_TIMEOUT`. An open port takes the new value at once.
  timeout_ = (timeout && *timeout != 0.0) ? *timeout : DEFAULT_TIMEOUT;
  if (port_) port_->setTimeout(timeout_);
}

RetType ComPortConn::sendCmd(const Value& cmd, RspType rspType, double user_delay, bool /*trace*/) {
  RetType ret;
  // A `connReady()` with no value means the link was never set up, so no reconnect is tried.
  if (!connReady().has_value()) {
    ret = RetType(RetCode::ERROR_COMM_NOT_INIT, "ComPort connection not ready, please check ComPort status");
    _logger.error(ret.msg());
    return ret;
  }
  const std::string cmdText = cmd.isText() ? cmd.asText() : cmd.str();
  bool recordSet = false;  // an attempt left a failure in the record
  for (int attempt = 0; attempt < 3;) {
    // The count rises before the body, so a `continue` also uses up an attempt.
    ++attempt;
    try {
      if (!port_ || !port_->isOpen() || connReady() != true) {
        _logger.info("ComPort disconnected, reconnecting");
        if (!initConnection(false)) continue;
        waitReadyLine(true, "Re-plugin then read: ");
      }
      // This `TypeError` falls to the generic handler below, which returns at once without a
      // retry.
      if (!cmd.isText()) throw TypeError("command is not text: " + cmd.repr());
      port_->write(cmd.asText());
      if (rspType == RspType::RSP_NONE) return RetType();

      // The delay doubles after each attempt: 0.1 s, then 0.2 s, then 0.4 s.
      sleepSeconds(user_delay);
      user_delay *= 2;
      std::string raw = port_->readLine();
      if (!num::isValidUtf8(raw)) throw ValueError("reply is not valid UTF-8");
      std::string text(num::stripUnicode(raw));
      _logger.info("Read ComPort: " + text);
      if (text.empty()) {
        ret = RetType(RetCode::ERROR_SEND_CMD, "Empty data from ComPort!");
        recordSet = true;
        _logger.error(ret.msg());
        continue;
      }
      // A line that is not JSON is retried without touching the record, so an earlier failure
      // stays in it.
      if (text.front() != '{') {
        _logger.debug("Not json format -> retry");
        continue;
      }
      // reload leaves the data a list; a single value stands for itself.
      ret.reload(text);
      // For example, `[5]` becomes `5`, while `[]` or `[1, 2]` stay lists.
      if (ret.RetData.size() == 1) {
        Value only = ret.RetData[0];
        ret.RetData = std::move(only);
      }
      return ret;
    } catch (const TimeoutError&) {
      ret = RetType(RetCode::ERROR_SEND_CMD, "ComPort timeout for: " + cmdText);
      recordSet = true;
      _logger.error(std::string(num::stripUnicode(ret.msg())));
      // Closing makes the next attempt reconnect.
      closeConnection();
    } catch (const SerialError& e) {
      ret = RetType(RetCode::ERROR_SEND_CMD, std::string("ComPort exception(") + e.what() + ") for: " + cmdText);
      recordSet = true;
      _logger.error(std::string(num::stripUnicode(ret.msg())));
      closeConnection();
    } catch (const OSError& e) {
      ret = RetType(RetCode::ERROR_SEND_CMD, std::string("ComPort exception(") + e.what() + ") for: " + cmdText);
      recordSet = true;
      _logger.error(std::string(num::stripUnicode(ret.msg())));
      closeConnection();
    } catch (const std::exception& e) {
      // Unexpected errors end the call at once.
      ret = RetType(RetCode::ERROR_SEND_CMD, "ComPort unknown exception for: " + cmdText);
      _logger.exception(std::string(num::stripUnicode(ret.msg())), e);
      return ret;
    }
  }
  // If no failure was recorded, every attempt ended in a failed reconnect or a non-JSON line.
  if (!recordSet) {
    // Every attempt ended without a reply that could be taken (a failed
    // reconnect, or lines that are not JSON): that is no delivered command.
    ret = RetType(RetCode::ERROR_SEND_CMD_TIMEOUT, "No JSON reply from ComPort for: " + cmdText);
    _logger.error(std::string(num::stripUnicode(ret.msg())));
  }
  return ret;
}

void ComPortConn::closeLink() {
  _logger.info("closeComPortConn");
  if (port_) port_->close();  // a port that is closed already stays closed
}

}  // namespace plvcore
