#include "vaqdev/pd/pd.hpp"

#include <limits>
#include <vector>

#include "core/guard.hpp"
#include "core/numbers.hpp"
#include "vaqdev/pd/pd_protocol.hpp"

namespace plvcore::vaqdev {

namespace {

// Reserved reading values: no signal source on the voltage reading, no
// calibration for the request on the power reading.
const Value kNoSource(0);
const Value kNotCalibrated(-1000);

// The voltage reading comes in V; callers get mV, an integer staying an
// integer and a real a real.
Value toMilli(const Value& volts) {
  if (volts.isFloat()) return Value(volts.asFloat() * 1000.0);
  if (volts.isInt() || volts.isBool() || volts.isEnum()) {
    const std::int64_t v = volts.isBool() ? (volts.asBool() ? 1 : 0) : volts.asInt();
    std::int64_t mv = 0;
    if (__builtin_mul_overflow(v, std::int64_t{1000}, &mv))
      throw ValueError("voltage reading out of range: " + volts.repr());
    return Value(mv);
  }
  throw TypeError(std::string("voltage reading is not a number: ") + volts.repr());
}

}  // namespace

void PD::construct(const DeviceArgs& a) {
  DeviceArgs args = a;
  args.devinterface = DevInterface::COMPORT;
  Device::construct(args);
  // The detector reads one line per frame and the frames carry no ending.
  _cmd_ending = "\n";
  _logger.debug(std::string(kModuleName) + " init");
  cali_cache.clear();
}

void PD::_initDevCmd() {
  // The detector knows only these commands: the base class's text entries
  // are left out on purpose.
  _cmd_list["initPdDev"] = {Value(genCmd(pd::kCmdStartup)), RspType::RSP_INT};
  _cmd_list["_querySN"] = {Value(genCmd(pd::kCmdSerial)), RspType::RSP_STRING};
  _cmd_list["_qHWVer"] = {Value(genCmd(pd::kCmdHwVersion)), RspType::RSP_STRING};
  _cmd_list["_qFWVer"] = {Value(genCmd(pd::kCmdFwVersion)), RspType::RSP_STRING};
}

std::string PD::genCmd(std::int64_t cmdId, const Value& data) {
  std::string cmd = pd::frame(cmdId, data);
  _logger.debug("GenCmd: " + cmd);
  return cmd;
}

bool PD::hasOwnLink() const { return !_web_callback && connection != nullptr; }

RetType PD::_instanceInit() {
  return guarded(_logger, RetCode::ERROR_DEV_NOT_INIT, "Exception during init state: " + name(_dev_state), [&] {
    if (!_checkState(DevInitState::ST_COMM))
      return RetType(RetCode::ERROR_INIT_OBJECT, "Current state can't process init");
    RetType ret = _invoke("initPdDev");
    // A failure record whose data is 0 still counts as a started detector.
    if (ret.RetCode != RetCode::OK && ret.RetData != kNoSource) return ret;
    _dev_state = DevInitState::ST_INIT_OK;
    _logger.info("Device " + sn + " init done");
    return RetType();
  });
}

RetType PD::getPDValue(int cmd_id, const Value& freq) {
  // The link comes first: a detector that lost its port is brought back
  // (rebooted, started, recalibrated) before this reading's frame is made.
  // Only a link of the device's own can be tested and reopened; a web back
  // end looks after its link itself.
  if (!hasWebClientId() && hasOwnLink() && connection->getConnAvailable() != true) {
    _logger.info("Detect PD not cennected, trying to reconnect and re-init & re-cali");
    RetType rec = recoverInitAndCali();
    if (!rec.ok()) return rec;
  }
  // A frequency the frame cannot carry is refused here, before the reading
  // reaches the detector.
  if (!freq.isInt() && !freq.isFloat())
    throw TypeError(std::string("frequency must be int or float, not ") + freq.kindName());
  const std::string cmd = genCmd(cmd_id, freq);
  RetType ret = _sendCMD(Value(cmd), RspType::RSP_INT);
  if (!ret.ok()) return ret;
  if (cmd_id == pd::kCmdVoltage && ret.RetData == kNoSource)
    return RetType(RetCode::ERROR_PD_SOURCE, "Please connect the signal source");
  if (cmd_id == pd::kCmdPower && ret.RetData == kNotCalibrated)
    return RetType(RetCode::ERROR_PD_CALI, "Please calibrate PD");
  return ret;
}

RetType PD::getVoltageValue(const Value& freq) {
  RetType ret = getPDValue(pd::kCmdVoltage, freq);
  if (ret.ok()) ret.RetData = toMilli(ret.RetData);
  return ret;
}

RetType PD::getPowerValue(const Value& freq) { return getPDValue(pd::kCmdPower, freq); }

RetType PD::setCaliConfig(const Dict& config) {
  // The frame is built before the values are kept: values that cannot be
  // written would otherwise break every later recovery.
  const std::string cmd = genCmd(pd::kCmdCalibration, Value(config));
  for (const auto& [key, points] : config) cali_cache.set(key, points);
  RetType ret = _sendCMD(Value(cmd), RspType::RSP_INT);
  ret.RetData = Value();
  _logger.info("setCaliConfig return: " + ret.str());
  return ret;
}

RetType PD::_reboot() {
  if (!hasOwnLink()) {
    _logger.error("Reboot needs a serial connection of the device's own");
    return RetType(RetCode::ERROR, "Reboot failed");
  }
  _dev_state = DevInitState::ST_COMM;
  connection->closeConnection();
  if (!recoverInitAndCali().ok()) return RetType(RetCode::ERROR, "Reboot failed");
  return RetType();
}

RetType PD::recoverInitAndCali() {
  // Asserting DTR at open restarts the detector; the open waits for its
  // ready line.
  if (!hasOwnLink() || !connection->initConnectionWith(ConnInitOptions{.retry = std::nullopt, .reboot = true}))
    return RetType(RetCode::ERROR_COMM_INIT, "ComPort connection init failed, please check ComPort status");
  _dev_state = DevInitState::ST_DEV_INIT;
  RetType ret = _instanceInit();
  if (!ret.ok()) return ret;
  ret = reCaliConfig();
  if (!ret.ok()) return ret;
  return RetType();
}

RetType PD::reCaliConfig() {
  // Every cached entry goes out in a frame of its own, also after one was
  // refused: stopping there would leave the detector without the values of
  // every later key.
  const Dict entries = cali_cache;
  std::vector<std::string> refused;
  for (const auto& [key, points] : entries) {
    if (!setCaliConfig(Dict{{key, points}}).ok()) refused.push_back(key.repr());
  }
  if (!refused.empty()) {
    _logger.error("Calibration refused for: " + num::join(refused, ", "));
    return RetType(RetCode::ERROR_PD_CALI, "Please calibrate PD");
  }
  return RetType();
}

}  // namespace plvcore::vaqdev
