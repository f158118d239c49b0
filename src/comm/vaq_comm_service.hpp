// The communication service: scans the interfaces (serial ports, USB
// bridge, LAN) and keeps one connection per serial number for clients that
// have no device object (the firmware update, scripts).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "comm/comm_service_iface.hpp"
#include "comm/dev_connection.hpp"
#include "comm/dev_scanner.hpp"
#include "comm/ft4222.hpp"
#include "core/logging.hpp"

namespace plvcore {

// Keys of a multi-chip beamformer's operating status.
#define PLVCORE_FNCSTAT(X, T) X(T, PRODUCT_ID, 0) X(T, PRODUCT_VER, 1) X(T, PDET, 2) X(T, TEMPERATURE, 3) X(T, POWER, 4)
PLVCORE_ENUM(FNC_STAT, "_FNC_STAT", false, PLVCORE_FNCSTAT)
// The member's text form: its name in lower case ("pdet").
std::string fncStatText(FNC_STAT s);

// What a communication service reaches its hardware with.
struct CommOptions {
  // Loads the USB-to-SPI bridge library for the USB scanner and the USB
  // connections.
  ft4222::LibraryLoader bridgeLoader = &ft4222::loadVendorLibrary;
};

class VAQCommService : public ICommService {
 public:
  static constexpr const char* version = "1.1.3.8";

  using ScannerTable = std::map<DevInterface, std::unique_ptr<DevScanner>>;
  using ConnectionMaker = plvcore::ConnectionMaker;

  // Reads the logging configuration at `log_path` when one is given: lines
  // or comma-separated items "LEVEL" (every logger) or "Name=LEVEL", LEVEL one
  // of debug, info, warning, error. `disconnect_callback` is accepted and
  // not used.
  explicit VAQCommService(std::optional<std::string> log_path = std::nullopt, Callable disconnect_callback = {},
                          CommOptions options = {});
  // With a scanner table and connection maker of the caller's choice.
  VAQCommService(ScannerTable scanners, ConnectionMaker makeConn, std::optional<std::string> log_path = std::nullopt);
  ~VAQCommService() override;
  VAQCommService(const VAQCommService&) = delete;
  VAQCommService& operator=(const VAQCommService&) = delete;

  // The scanners a service normally has, one per interface; the USB scanner
  // loads the bridge library through `bridge` (empty: the vendor library).
  static ScannerTable defaultScanners(const ft4222::LibraryLoader& bridge = {});

  RetType queryVer() const;
  RetType scanDevices(ScanMode scanMode = ScanMode::SCAN_NORMAL, DevInterface interface = DevInterface::LAN) override;
  RetType getCommState(const std::string& sn);
  RetType connectDevice(const std::string& sn, const std::string& address, DevInterface interface);
  RetType disConnDevice(const std::string& sn);
  RetType sendDevice(const std::string& sn, const Value& cmd, RspType rspType = RspType::RSP_NONE,
                     double user_delay = 0.01);
  RetType setConnParam(const std::string& sn, std::optional<double> timeout = std::nullopt);

  // Multi-chip status query and relay operations.
  RetType _getFNCStat(const std::string& sn);
  RetType _sendFNCCmd(const std::string& sn, const Value& cmd);
  RetType _sendPD(const std::string& sn, const Value& cmd);
  RetType _reInitPD(const std::string& sn);

  // The connection registered under `sn`, or null.
  DevConnection* connection(const std::string& sn) const;

 private:
  void updateScanResult(RetType& ret_all, const RetType& ret_target, List& dev_list) const;
  DevConnection* entryOrLog(const std::string& sn, RetType& noEntry);

  Logger logger_;
  ScannerTable scanner_;
  ConnectionMaker makeConn_;
  std::map<std::string, std::unique_ptr<DevConnection>> devConn_;
};

// Applies a logging configuration file (format above). Throws OSError when
// the file cannot be read and ValueError on an unknown level.
void loadLogConfig(const std::string& path);

}  // namespace plvcore
