/*
 * Runs the scanners, keyed by interface, in a fixed order and merges their results into one
 * RetType. Connections made by the connection maker are kept in a map keyed by serial number.
 * Every per-device call finds its connection through entryOrLog, which yields ERROR_GET_SN when
 * nothing is registered under that serial. So connectDevice must succeed before sendDevice,
 * setConnParam or the multi-chip helpers can reach a device. _getFNCStat builds on _sendFNCCmd and
 * turns the comma-separated reply into a nested status dictionary.
 */
#include "comm/vaq_comm_service.hpp"

#include "comm/com_port_scanner.hpp"
#include "comm/connection_factory.hpp"
#include "comm/lan_scanner.hpp"
#include "comm/usb_scanner.hpp"
#include "core/fs_util.hpp"
#include "core/numbers.hpp"

namespace plvcore {

std::string fncStatText(FNC_STAT s) { return num::toLower(name(s)); }

namespace {

const char* kNoEntry = "Fail to get SN from connection list";

}  // namespace

// Newlines are turned into commas, so lines and comma-separated items are read alike; a '#' item
// is skipped only up to the next comma. For example "info, Comm=debug" first applies info to every
// logger, then debug to the Comm logger.
void loadLogConfig(const std::string& path) {
  std::string text = fsutil::readFile(path);
  for (auto& line : num::split(num::replaceAll(text, "\n", ","), ",")) {
    std::string item(num::strip(line));
    if (item.empty() || item[0] == '#') continue;
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      setLogLevel(logLevelFromText(item));
      continue;
    }
    std::string loggerName(num::strip(std::string_view(item).substr(0, eq)));
    auto lvl = logLevelFromText(std::string_view(item).substr(eq + 1));
    // spdlog::get yields null for a name not in its registry; the level is set only when it
    // returns a logger.
    getLogger(loggerName);
    if (auto l = spdlog::get(loggerName)) l->set_level(lvl);
  }
}

// Builds new scanner objects on each call; only the USB scanner receives the loader.
VAQCommService::ScannerTable VAQCommService::defaultScanners(const ft4222::LibraryLoader& bridge) {
  ScannerTable t;
  t[DevInterface::LAN] = std::make_unique<LANScanner>();
  t[DevInterface::COMPORT] = std::make_unique<ComPortScanner>();
  t[DevInterface::USB] = std::make_unique<USBScanner>(bridge);
  return t;
}

// Scanners and connection maker are built from the same bridge loader, so USB scanning and USB
// connections load the bridge library the same way.
VAQCommService::VAQCommService(std::optional<std::string> log_path, Callable disconnect_callback, CommOptions options)
    : VAQCommService(defaultScanners(options.bridgeLoader), connectionMaker(options.bridgeLoader), std::move(log_path)) {
  (void)disconnect_callback;
}

VAQCommService::VAQCommService(ScannerTable scanners, ConnectionMaker makeConn, std::optional<std::string> log_path) {
  if (log_path) loadLogConfig(*log_path);
  logger_ = getLogger("Comm");
  // An empty table falls back to defaultScanners() with an empty loader, and a null maker falls
  // back to connectionMaker(); neither default sees options.bridgeLoader.
  scanner_ = scanners.empty() ? defaultScanners() : std::move(scanners);
  makeConn_ = makeConn ? std::move(makeConn) : connectionMaker();
  logger_.info(std::string("========= VAQCommService v") + version + "=========");
}

VAQCommService::~VAQCommService() {
  // Scanners first, then the connections (each closes its link).
  scanner_.clear();
  devConn_.clear();
}

RetType VAQCommService::queryVer() const { return RetType::withData(Value(version)); }

// Merges one scanner's result into the running total. A failure overwrites ret_all's code, so the
// last failing scanner's code is kept, and its message is appended. Its list, if any, is still
// added to dev_list.
void VAQCommService::updateScanResult(RetType& ret_all, const RetType& ret_target, List& dev_list) const {
  auto appendMsg = [&](const std::optional<std::string>& m) {
    // A failure without a message adds an empty line rather than failing
    // the whole scan.
    std::string line = m.value_or("") + "\r\n";
    ret_all.RetMsg = ret_all.RetMsg ? *ret_all.RetMsg + line : line;
  };
  if (!ret_target.ok()) {
    ret_all.RetCode = ret_target.RetCode;
    appendMsg(ret_target.RetMsg);
    // A scanner that failed on one network may still have found devices on
    // another (the LAN scan reports both); they stay usable.
    if (ret_target.RetData.isList())
      for (const auto& r : ret_target.RetData.asList()) dev_list.push_back(r);
    return;
  }
  // A success with an empty list and a message only contributes the message; any other success
  // contributes its devices.
  const bool emptyList = ret_target.RetData.isList() && ret_target.RetData.asList().empty();
  if (emptyList && ret_target.RetMsg) {
    appendMsg(ret_target.RetMsg);
    return;
  }
  if (ret_target.RetData.isList())
    for (const auto& r : ret_target.RetData.asList()) dev_list.push_back(r);
}

RetType VAQCommService::scanDevices(ScanMode scanMode, DevInterface interface) {
  List dev_list;
  logger_.info("Scan device via: DevInterface." + name(interface));
  RetType ret;
  // Serial ports, then USB, then LAN, whatever the order of bits in `interface`; only the LAN
  // scanner is given scanMode.
  const DevInterface order[] = {DevInterface::COMPORT, DevInterface::USB, DevInterface::LAN};
  for (auto iface : order) {
    if (!contains(interface, iface)) continue;
    auto it = scanner_.find(iface);
    // A missing or null scanner counts as a failed scan but does not stop the remaining
    // interfaces.
    if (it == scanner_.end() || !it->second) {
      updateScanResult(ret, RetType(RetCode::ERROR_SCAN, "No scanner for DevInterface." + name(iface)), dev_list);
      continue;
    }
    updateScanResult(ret, iface == DevInterface::LAN ? it->second->scan(scanMode) : it->second->scan(), dev_list);
  }
  ret.RetData = Value(dev_list);
  // An empty device list is an error even when every scanner succeeded. For example, a failed USB
  // scan with message M gives "Can not found any device -> M\r\n".
  if (dev_list.empty()) {
    ret.RetCode = RetCode::ERROR_SCAN;
    ret.RetMsg = ret.RetMsg ? "Can not found any device -> " + *ret.RetMsg : std::string("Can not found any device");
  }
  return ret;
}

DevConnection* VAQCommService::connection(const std::string& sn) const {
  auto it = devConn_.find(sn);
  return it == devConn_.end() ? nullptr : it->second.get();
}

// On a miss, fills `noEntry` with ERROR_GET_SN and logs it; every caller returns that RetType when
// null comes back.
DevConnection* VAQCommService::entryOrLog(const std::string& sn, RetType& noEntry) {
  DevConnection* c = connection(sn);
  if (!c) {
    noEntry = RetType(RetCode::ERROR_GET_SN, kNoEntry);
    logger_.error(kNoEntry);
  }
  return c;
}

RetType VAQCommService::getCommState(const std::string& sn) {
  RetType r;
  DevConnection* c = entryOrLog(sn, r);
  if (!c) return r;
  return RetType::withData(Value(c->getConnAvailable()));
}

RetType VAQCommService::connectDevice(const std::string& sn, const std::string& address, DevInterface interface) {
  // The old connection is closed first but stays in the map until a new one initialises; if the
  // new one fails, the closed object remains registered under sn.
  if (DevConnection* old = connection(sn)) {
    logger_.info("Create new connection to replace current one");
    old->closeConnection();
  }
  auto conn = makeConn_(interface, address, sn);
  if (!conn) {
    logger_.error("No connection class for DevInterface." + name(interface));
    return RetType(RetCode::ERROR_COMM_INIT, "Init connection failed");
  }
  // Only a connection whose initConnection succeeds is stored; the assignment destroys the
  // previous connection object.
  if (!conn->initConnection()) return RetType(RetCode::ERROR_COMM_INIT, "Init connection failed");
  devConn_[sn] = std::move(conn);
  return RetType();
}

RetType VAQCommService::disConnDevice(const std::string& sn) {
  // Closes but keeps the entry, so connection(sn) still returns the closed object; an unknown sn
  // also returns success.
  if (DevConnection* c = connection(sn)) {
    logger_.info("Close connection for " + sn);
    c->closeConnection();
  }
  return RetType();
}

RetType VAQCommService::sendDevice(const std::string& sn, const Value& cmd, RspType rspType, double user_delay) {
  RetType r;
  DevConnection* c = entryOrLog(sn, r);
  if (!c) return r;
  return c->sendCmd(cmd, rspType, user_delay);
}

RetType VAQCommService::setConnParam(const std::string& sn, std::optional<double> timeout) {
  RetType r;
  DevConnection* c = entryOrLog(sn, r);
  if (!c) return r;
  c->setConnTimeout(timeout);
  return RetType();
}

RetType VAQCommService::_sendFNCCmd(const std::string& sn, const Value& cmd) {
  RetType r;
  DevConnection* c = entryOrLog(sn, r);
  if (!c) return r;
  return c->sendCmd(cmd, RspType::RSP_STRING);
}

RetType VAQCommService::_sendPD(const std::string& sn, const Value& cmd) {
  RetType r;
  DevConnection* c = entryOrLog(sn, r);
  if (!c) return r;
  return c->sendCmd(cmd, RspType::RSP_INT);
}

RetType VAQCommService::_getFNCStat(const std::string& sn) {
  // The reply must be text of 16 comma-separated integers. A non-text reply or any piece that
  // parseInt rejects gives ERROR_BF_STATE before the count is checked.
  RetType ret = _sendFNCCmd(sn, Value("STAT:OPER?\r\n"));
  if (!ret.ok()) return ret;
  std::vector<std::int64_t> v;
  bool numeric = ret.RetData.isText();
  if (numeric) {
    for (const auto& piece : num::split(ret.RetData.asText(), ",")) {
      auto n = num::parseInt(piece);
      if (!n) {
        numeric = false;
        break;
      }
      v.push_back(*n);
    }
  }
  if (!numeric) {
    RetType r(RetCode::ERROR_BF_STATE, "FW returns a non-numeric operating status: " + ret.RetData.str());
    logger_.error(r.msg());
    return r;
  }
  if (v.size() != 16) {
    RetType r(RetCode::ERROR_BF_STATE, "FW returns the wrong numbers of operating status");
    logger_.error(r.msg());
    return r;
  }
  // Layout of the 16 values: 0–3 pdet horizon, 4–7 pdet vertical, 8 the raw temperature, 10–12 and
  // 13–15 V, I, P of vddPa and vdd1v8; index 9 is not read.
  auto ints = [&](std::size_t from, std::size_t n) {
    List l;
    for (std::size_t i = from; i < from + n; ++i) l.push_back(Value(v[i]));
    return Value(std::move(l));
  };
  auto vip = [&](std::size_t from) {
    return Value(Dict{{Value("V"), Value(v[from])}, {Value("I"), Value(v[from + 1])}, {Value("P"), Value(v[from + 2])}});
  };
  Dict stat;
  stat.set(Value(fncStatText(FNC_STAT::PDET)),
           Value(Dict{{Value("horizon"), ints(0, 4)}, {Value("vertical"), ints(4, 4)}}));
  // Temperature is -0.92 × raw + 148, rounded to two places: a raw value of 100 gives 56.0.
  stat.set(Value(fncStatText(FNC_STAT::TEMPERATURE)),
           Value(num::roundTo(-0.92 * static_cast<double>(v[8]) + 148, 2)));
  stat.set(Value(fncStatText(FNC_STAT::POWER)), Value(Dict{{Value("vddPa"), vip(10)}, {Value("vdd1v8"), vip(13)}}));
  return RetType::withData(Value(std::move(stat)));
}

// Reinitialises the registered connection in place with reboot requested, through
// initConnectionWith rather than a new connection.
RetType VAQCommService::_reInitPD(const std::string& sn) {
  RetType r;
  DevConnection* c = entryOrLog(sn, r);
  if (!c) return r;
  ConnInitOptions opt;
  opt.reboot = true;
  if (c->initConnectionWith(opt)) return RetType();
  return RetType(RetCode::ERROR_COMM_INIT, "ComPort connection init failed, please check ComPort status");
}

}  // namespace plvcore
