/*
 * Adapts the converter base to the LAN box, whose text commands end with a line feed and whose
 * frequency commands depend on the firmware version. Construction reconnects and runs the shared
 * start-up, which reads the state through getUDState. For two device types it also loads the
 * delta-frequency table. checkUDState parses the state string into state_. setUDState reuses that
 * map to send a full state with one item changed. Frequency and static-address operations check
 * the firmware version read at start-up.
 */
#include "vaqdev/udconverter/tarrow.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/guard.hpp"
#include "core/numbers.hpp"
#include "vaqdev/registry.hpp"

namespace plvcore::vaqdev {

namespace {

constexpr const char* kModuleName = "DevTarrow";
// Pause between closing and reopening the link at construction, s.
constexpr double kReconnectPause = 0.005;
// The PLO wait: a re-query every 0.3 s until 3 s are counted.
constexpr double kLockPoll = 0.3;
constexpr double kLockWait = 3.0;

const VER& staticIPVersion() {
  static const VER v("3.0.2.2");
  return v;
}
const VER& lastOldFreqVersion() {
  static const VER v("2.1.3");
  return v;
}

// A reply counts as failed when its code is not OK and its data is not 0.
bool failed(const RetType& r) {
  // An OK reply never fails. A non-OK reply whose data is false, integer 0 or 0.0 is still taken
  // as success, so resetStaticIP goes on to the reboot.
  if (r.ok()) return false;
  const Value& d = r.RetData;
  const bool zero = (d.isBool() && !d.asBool()) || ((d.isInt() || d.isEnum()) && d.asInt() == 0) ||
                    (d.isFloat() && d.asFloat() == 0.0);
  return !zero;
}

}  // namespace

PLVCORE_DEFINE_OPS(Tarrow, UDConverter) {
  using C = Tarrow;
  ops.def("queryStaticIP", &C::queryStaticIP);
  ops.def("resetStaticIP", &C::resetStaticIP, {arg("reboot", Value(false))});
  ops.def("getUDState", &C::getUDState, {arg("item", Value(UDState::NO_SET))});
  ops.def("setUDState", &C::setUDState, {arg("newState"), arg("item", Value(UDState::NO_SET))});
}

// ---------------------------------------------------------------- construction

void Tarrow::construct(const DeviceArgs& a) {
  UDConverter::construct(a);
  _logger.debug(fmt::format("{} init", kModuleName));
  if (_web_callback) {
    // In web mode the relay is told which address and interface to open, instead of the link being
    // recycled.
    _sendCMD(Value("connect:" + address + ":" + std::to_string(value(_dev_interface))));
  } else {
    // The box takes the link it was scanned over as stale: open a new one.
    connection->closeConnection();
    clock().sleep(kReconnectPause);
    connection->initConnection();
  }
  _initDevStruct();
  // Cleared first, so a repeated construction never keeps a table from an earlier device type.
  _delta_mgt.reset();
  if (_ud_type == VAQDevType::DEV_UD_31R || _ud_type == VAQDevType::DEV_UD_31S) {
    _delta_mgt = std::make_unique<UDDeltaFreqTableManager>(sn);
    // The parse result is not checked; a missing or bad file only logs and leaves the delta at 0.
    _delta_mgt->parse();
  }
}

void Tarrow::_initDevStruct() {
  // Set before the base start-up, which already sends commands and reads the state into state_.
  _cmd_ending = "\n";
  state_.clear();
  UDConverter::_initDevStruct();
}

void Tarrow::_initDevCmd() {
  UDConverter::_initDevCmd();
  // These base entries have no box counterpart. Base keys with the same names as the entries below
  // are overwritten with the box's text.
  for (const char* gone : {"_queryStaticIP", "_qLoaderVer", "_setDFUMode"}) _cmd_list.erase(gone);
  static const std::pair<const char*, const char*> kEntries[] = {
      {"_querySN", "QUERYSN?"},
      {"_qHWVer", "QUERYHWV?"},
      {"_qFWVer", "QUERYFWV?"},
      {"_qMAC", "QUERYMAC?"},
      {"_resetIP", "RESET_STATIC_IP"},
      {"_resetIPReboot", "RESET_STATIC_IP_REBOOT"},
      {"_setLOFreq", "FREQ"},
      {"_setLOFreqNS", "FREQ:NOSAVE"},
      {"_queryFreq", "QUERYFREQ?"},
      {"_getState", "UDGETSTATE"},
      {"_setState", "UDSETSTATE"},
  };
  for (const auto& [key, text] : kEntries) _cmd_list[key] = {Value(text), RspType::RSP_STRING};
}

const VER& Tarrow::firmware() const {
  // Thrown, not returned, when the start-up could not read the version; every firmware gate below
  // goes through this.
  if (!_fw_ver) throw RuntimeError("[" + sn + "] firmware version unknown: the box did not report it at start-up");
  return *_fw_ver;
}

// ---------------------------------------------------------------- static address

RetType Tarrow::staticIPGate() {
  if (firmware() >= staticIPVersion()) return RetType();
  RetType e(RetCode::ERROR_FW_NOT_SUPPORT, "This FW ver: " + firmware().str() +
                                               " not support query Static IP, please upgrade to v3.1.0 or later.");
  _logger.error(e.msg());
  return e;
}

RetType Tarrow::queryStaticIP() {
  if (RetType gate = staticIPGate(); !gate.ok()) return gate;
  // The box's table no longer holds the entry; the device base's query is
  // sent as it is, with the box's line feed.
  return _sendCMD(Value(kQueryStaticIPCmd), kQueryStaticIPRsp);
}

RetType Tarrow::resetStaticIP(bool reboot) {
  if (RetType gate = staticIPGate(); !gate.ok()) return gate;
  // With reboot, the box resets and restarts in one command. Otherwise the reset is followed by a
  // separate "_reboot", unless failed() rejects the reset.
  if (reboot) return _invoke("_resetIPReboot");
  RetType r = _invoke("_resetIP");
  if (failed(r)) return r;
  return _invoke("_reboot");
}

// ---------------------------------------------------------------- LO frequency

RetType Tarrow::getUDFreq() {
  return guarded(_logger, RetCode::ERROR_CMD, "Exception", [&]() -> RetType {
    Dict m{{Value("UDFreq"), Value(0)}, {Value("RFFreq"), Value(0)}, {Value("IFFreq"), Value(0)}};
    // Firmware 2.1.3 and earlier cannot report the frequency, so all three values come back as 0.
    if (firmware() <= lastOldFreqVersion()) {
      _logger.warning("This FW ver not support query current frequency from UD");
      return RetType::withData(Value(std::move(m)));
    }
    RetType r = _invoke("_queryFreq");
    if (!r.ok()) return r;
    const std::string& text = r.RetData.asText();
    // kHz, as the box reports it.
    if (!text.empty()) m.set(Value("UDFreq"), Value(num::intFromText(text)));
    return RetType::withData(Value(std::move(m)));
  });
}

RetType Tarrow::_sendUDFreqCmd(const Value& freq_ud, const Value& freq_rf, const Value& freq_if, bool) {
  // Old firmware takes one command carrying all three frequencies; newer firmware takes only the
  // truncated UD frequency.
  if (firmware() <= lastOldFreqVersion())
    return _sendCMD(Value(udc::boxOldFreqCommand(freq_ud, freq_rf, freq_if)), RspType::RSP_STRING);
  return invokeCmd("_setLOFreq", Value(udc::truncatedFreqText(freq_ud)));
}

// ---------------------------------------------------------------- state string

RetType Tarrow::getUDState(UDState item) {
  RetType r = _invoke("_getState");
  if (!r.ok()) return r;
  // A failed query is returned as is. Otherwise the answer is validated, stored and may wait for
  // the PLO lock.
  return checkUDState(r.RetData, item);
}

RetType Tarrow::setUDState(const Value& newState, const Value& itemArg) {
  std::optional<Dict> toSend;
  bool done = false;
  RetType out = guarded(_logger, RetCode::ERROR_UD_STATE, "SetUDState exception", [&]() -> RetType {
    const UDState item = itemArg.asEnumOf<UDState>();
    if (item == UDState::NO_SET) {
      // NO_SET sends the caller's map as the whole state.
      toSend = newState.asDict();
    } else {
      // A single item is applied to a copy of the last known state, so every other item is resent
      // unchanged.
      toSend = state_;
      Value v = newState;
      if (item == UDState::SOURCE_100M) {
        // SOURCE_100M accepts a UD_REF member or its value and sends the integer.
        v = Value(value(newState.asEnumOf<UD_REF>()));
      } else if (!newState.isInt()) {
        throw TypeError("the new value of " + name(item) + " must be an integer, not " + newState.repr());
      }
      toSend->set(Value(name(item)), v);
    }
    const std::string request = udc::boxStateRequest(*toSend);
    RetType r = invokeCmd("_setState", Value(request));
    // The reply is checked like a query answer, which also refreshes state_. The invoke's own code
    // is not tested first.
    RetType checked = checkUDState(r.RetData);
    done = true;
    return checked;
  });
  // done stays false only when the guard caught an exception. The state being sent, if it was
  // built, is then logged.
  if (!done && toSend) _logger.error(Value(*toSend).str());
  return out;
}

RetType Tarrow::checkUDState(const Value& state_str, UDState item_get) {
  const std::string& first = state_str.asText();
  const std::size_t n = udc::boxStateItems();
  // With n state items, only answers of n to n + 2 characters are accepted.
  if (first.size() < n || first.size() > n + 2) {
    RetType e(RetCode::ERROR_UD_STATE, "Invalid state: " + first);
    _logger.error(e.msg());
    return e;
  }
  return guarded(_logger, RetCode::ERROR_UD_STATE, "UD state checking exception", [&]() -> RetType {
    // One answer: the digits go into the map, then the status and the lock
    // are tested; no value while the PLO is still unlocked.
    auto examine = [&](const std::string& s) -> std::optional<RetType> {
      udc::storeBoxStateDigits(s, state_);
      const std::int64_t status = udc::boxStateStatus(s);
      if (enumFromInt<RetCode>(status) != RetCode::OK)
        return RetType(RetCode::ERROR_UD_STATE, "Unknown UD state:" + s.substr(0, n - 1) + "(" + s.substr(n - 1) + ")");
      // Only a PLO_LOCK of 1 ends the wait with data; any other value means keep polling.
      if (state_.at(Value("PLO_LOCK")).asInt() != 1) return std::nullopt;
      if (item_get == UDState::NO_SET) return RetType::withData(Value(state_));
      return RetType::withData(state_.at(Value(name(item_get))));
    };
    Value answer = state_str;
    double elapsed = 0;
    // Re-queries every 0.3 s while the counted time is below 3 s. Time spent inside the query
    // itself is not counted.
    while (elapsed < kLockWait) {
      if (auto done = examine(answer.asText())) return *done;
      clock().sleep(kLockPoll);
      elapsed += kLockPoll;
      answer = _invoke("_getState").RetData;
    }
    // The last re-query's answer counts like every earlier one.
    if (auto done = examine(answer.asText())) return *done;
    // elapsed is the counted poll time, printed to one decimal.
    RetType e(RetCode::ERROR_PLO_UNLOCK, fmt::format("PLO unlock for {:.1f}s", elapsed));
    _logger.error(e.msg());
    return e;
  });
}

}  // namespace plvcore::vaqdev

PLVCORE_DEVICE_MODULE(registrar) { registrar.add<plvcore::vaqdev::Tarrow>("Tarrow"); }
