/*
 * Finds detectors on serial ports: scan sorts the listed ports by name and hands each one whose
 * hardware id carries one of two fixed USB id pairs to probe, which asks the device for its
 * identity and appends a record to recvQueue_. Both share one RetType, so a failing port sets the
 * code while later ports still add records.
 */
#include "comm/com_port_scanner.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/numbers.hpp"
#include "plvcore/errors.hpp"

namespace plvcore {

namespace {

bool hasDetectorIds(const std::string& hwid) {
  return hwid.find("VID:PID=1A86:7523") != std::string::npos || hwid.find("VID:PID=2341:0043") != std::string::npos;
}

}  // namespace

ComPortScanner::ComPortScanner(std::shared_ptr<IPortLister> lister, SerialPortFactory makePort)
    : lister_(std::move(lister)), makePort_(std::move(makePort)) {}

RetType ComPortScanner::scan(ScanMode /*scanMode*/) {
  _logger.info("Scan ComPort");
  RetType ret;
  recvQueue_.clear();

  // A failing port listing is not the scanner's to hide.
  std::vector<PortInfo> ports = lister_->listPorts();
  // Probing order and record order follow plain string order, so "COM10" comes before "COM2".
  std::stable_sort(ports.begin(), ports.end(),
                   [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
  for (const auto& info : ports) {
    _logger.debug(info.device + ": " + info.description + " [" + info.hwid + "]");
    if (!hasDetectorIds(info.hwid)) continue;
    probe(info, ret);
  }

  ret.RetData = Value(recvQueue_);
  return ret;
}

void ComPortScanner::probe(const PortInfo& info, RetType& ret) {
  std::unique_ptr<ISerialPort> port;
  try {
    port = makePort_();
    port->setPort(info.device);
    port->setBaudrate(BAUDRATE);
    port->setTimeout(PROBE_TIMEOUT);
    // DTR stays low so that opening the port does not restart the device.
    port->setDtr(false);
    port->open();
    (void)port->readByte();

    for (int tries = 1; tries <= 3; ++tries) {
      port->flush();
      port->write("IDN?\n");
      std::string raw = port->readLine();
      if (raw.empty()) {
        _logger.warning("retry:" + std::to_string(tries));
        continue;
      }
      if (!num::isValidUtf8(raw)) {
        _logger.error("Exception while decode()");
        continue;
      }
      std::string line(num::stripUnicode(raw));
      std::vector<std::string> fields = num::split(line, ",");
      if (fields.size() != 3 || fields[0].find("RetCode") != std::string::npos) {
        _logger.warning("Abnormal device: " + line + ", retry again");
        continue;
      }
      if (fields[0].find("PD-") == std::string::npos || fields[0].size() != 11) {
        _logger.warning("Invalid SN: " + fields[0] + ", retry again");
        continue;
      }
      _logger.info(std::to_string(tries) + ")Found PD: " + fields[0] + " with HW ver: v" + fields[1]);
      // A reply "PD-12345678,2,X" on /dev/ttyUSB0 is stored as "PD-12345678,/dev/ttyUSB0,X". Each
      // rejected reply above uses up one of the three tries, and three rejections leave no record
      // and no error code.
      fields[1] = std::string(num::strip(info.device));
      recvQueue_.push_back(num::join(fields, ","));
      break;
    }
  } catch (const PermissionError& e) {
    ret.RetCode = RetCode::ERROR_COMPORT;
    // Any other errno leaves RetMsg as it was, so the log line shows an earlier port's message or
    // "None".
    if (e.errnum() == 13)
      ret.RetMsg = std::string("PermissionError: ") + e.what() +
                   ", please check whether occupied by other application, or trying to re-plug the device.";
    _logger.error(ret.RetMsg.value_or("None"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } catch (const std::exception& e) {
    ret.RetCode = RetCode::ERROR_COMPORT;
    ret.RetMsg = "ComPort exception";
    _logger.exception("ComPort exception", e);
  }
  // Runs after either catch as well; port stays null only when the factory itself threw.
  if (port) {
    port->close();
    _logger.debug("Close ComPort");
  }
}

}  // namespace plvcore
