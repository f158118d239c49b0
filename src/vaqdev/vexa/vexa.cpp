/*
 * Implements the beamformer box's device class: its by-name operation table, construction,
 * start-up, frequency and RF-mode control, table loading, device-log export and temperature
 * compensation. Construction resets every field and reads the firmware version, which later gates
 * the HW-version, MAC and beam-table calls. _instanceInit needs state ST_COMM. It sends the init
 * command, copies the default TC table into TC_config, builds zeroed device and UI configs for
 * each RF mode, then loads the calibration and kit tables, advancing _dev_state as it goes. The
 * three table managers are created lazily, and the operations that forward to them raise while
 * their manager is absent. TC_config is shared by start-up, the calibration load, queries and
 * pushes, and it is sent to the device one whole chain at a time.
 */
#include "vaqdev/vexa/vexa.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/numbers.hpp"
#include "core/utils.hpp"
#include "vaqdev/tables/table_db.hpp"
#include "vaqdev/vexa/vexa_protocol.hpp"

namespace plvcore::vaqdev {

namespace fs = std::filesystem;

namespace {

// Index 0 and index 1 are the two polarisation keys of dual-polarisation configs, always used in
// this order.
constexpr const char* kPolarNames[] = {"HORIZON", "VERTICAL"};

// Six decimals for log text, so 28 becomes "28.000000".
std::string fixed6(double x) { return fmt::format("{:.6f}", x); }

// Turns the chain-by-chip table into a list of chain lists, for debug logs and for queryTCConfig's
// reply.
Value tcValue(const TCTable& t) {
  List chains;
  for (const auto& chain : t) chains.push_back(Value(List(chain.begin(), chain.end())));
  return Value(std::move(chains));
}

// The inverse of tcValue. Each item of each chain list becomes one chip entry.
TCTable tcFromValue(const Value& v) {
  TCTable t;
  for (const auto& chain : v.items()) t.emplace_back(chain.items().begin(), chain.items().end());
  return t;
}

// Runs `f` when the scope is left, whichever way.
template <class F>
class OnExit {
 public:
  // Copying is deleted, so the action can run only once, from the one object that owns it.
  explicit OnExit(F f) : f_(std::move(f)) {}
  // Runs f_ on every exit, including during exception unwinding. Destructors are noexcept, so a
  // throw escaping f_ would end the program; the caller below catches inside f_.
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

// Default for localTime, used only when none was set before construct. localtime_r fills a
// caller-owned struct rather than shared static storage.
std::tm systemLocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm out{};
  ::localtime_r(&now, &out);
  return out;
}

// Builds the error that a forwarding operation raises when its manager is absent. It is worded as
// an attribute lookup on None and names the missing operation.
AttributeError noManager(const char* op) {
  return AttributeError(std::string("'NoneType' object has no attribute '") + op + "'");
}

}  // namespace

// ---- operations by name ------------------------------------------------------

PLVCORE_DEFINE_OPS(Vexa, Device) {
  // Defined raw because it returns a three-int tuple; extra positional or keyword arguments are
  // refused by hand here.
  ops.defRaw("_getRFLayout", [](Invocable& self, Args& args) -> Value {
    if (!args.pos.empty() || !args.kw.empty()) throw TypeError("_getRFLayout() takes no arguments");
    // The reference dynamic_cast throws std::bad_cast if the invoking object is not a Vexa.
    auto [b, c, k] = dynamic_cast<Vexa&>(self)._getRFLayout();
    return Value::tuple({Value(b), Value(c), Value(k)});
  });
  ops.def("_instanceInit", &Vexa::_instanceInit);
  ops.def("queryHWVer", &Vexa::queryHWVer);
  ops.def("queryMAC", &Vexa::queryMAC);
  ops.def("setOperatingFreq", &Vexa::setOperatingFreq, {arg("freq")});
  ops.def("getOperatingFreq", &Vexa::getOperatingFreq);
  ops.def("selectKelvo", &Vexa::selectKelvo, {arg("kitName")});
  // When slots is not given, setRFMode builds no slot mask and the TDD command goes out without
  // one.
  ops.def("setRFMode", &Vexa::setRFMode, {arg("mode"), arg("slots", Value())});
  ops.def("getRFMode", &Vexa::getRFMode);
  ops.def("_getICRFMode", &Vexa::_getICRFMode, {arg("mode", Value())});
  ops.def("_loadCalibrationTable", &Vexa::_loadCalibrationTable, {arg("forceLoad", Value(false))});
  ops.def("_loadKelvoTable", &Vexa::_loadKelvoTable, {arg("preLoad", Value(false))});
  ops.def("_loadBeamPatternTable", &Vexa::_loadBeamPatternTable,
          {arg("forceLoad", Value(false)), arg("syncToDev", Value(false))});
  // The default "." puts the log file in the current working directory.
  ops.def("exportDevLog", &Vexa::exportDevLog, {arg("export_folder", Value("."))});
  ops.def("_constructDefaultTC", &Vexa::_constructDefaultTC, {arg("per_IC_config")});
  ops.def("queryTCEnable", &Vexa::queryTCEnable);
  ops.def("queryTCConfig", &Vexa::queryTCConfig);
  ops.def("_checkTCConfig", &Vexa::_checkTCConfig);
  ops.def("_setTCChainConfig", &Vexa::_setTCChainConfig, {arg("chain_idx")});
  ops.def("getTemperatureADC", &Vexa::getTemperatureADC);
  ops.def("_convertDictToList", &Vexa::_convertDictToList, {arg("slots")});
  ops.def("_constructDefaultKelvo", &Vexa::_constructDefaultKelvo);

  // The table managers' operations.
  ops.def("getFrequencyList", &Vexa::getFrequencyList, {arg("force_refresh", Value(false))});
  ops.def("checkCaliTableLocation", &Vexa::checkCaliTableLocation);
  ops.def("queryCaliTableVer", &Vexa::queryCaliTableVer);
  ops.def("getDR", &Vexa::getDR, {arg("rf_mode", Value())});
  ops.def("getCOMDR", &Vexa::getCOMDR);
  ops.def("getELEDR", &Vexa::getELEDR);
  ops.def("getKelvoList", &Vexa::getKelvoList, {arg("force_refresh", Value(false)), arg("callback", Value())});
  ops.def("getKelvoInfo", &Vexa::getKelvoInfo, {arg("kitName", Value()), arg("local", Value(false))});
  ops.def("setKelvoInfo", &Vexa::setKelvoInfo,
          {arg("kitName"), arg("spacing"), arg("steeringH"), arg("steeringV"), arg("offsetTx"), arg("offsetRx"),
           arg("custom", Value(1)), arg("callback", Value()), arg("dev_type", Value()), arg("newKitName", Value())});
  ops.def("deleteKelvoInfo", &Vexa::deleteKelvoInfo,
          {arg("kitName"), arg("callback", Value()), arg("check", Value(true))});
  ops.def("saveKelvoFile", &Vexa::saveKelvoFile,
          {arg("kitName", Value()), arg("callback", Value()), arg("check", Value(true)), arg("context", Value())});
  ops.def("getBeamIdStorage", &Vexa::getBeamIdStorage);
  ops.def("getBeamPattern", &Vexa::getBeamPattern, {arg("mode"), arg("beamId")});
  ops.def("setBeamPattern", &Vexa::setBeamPattern,
          {arg("mode"), arg("beamId"), arg("beamType"), arg("config", Value()), arg("description", Value()),
           arg("save", Value(true))});
  defineChannelOps(ops);
}

// ---- construction ---------------------------------------------------------------

void Vexa::construct(const DeviceArgs& a) {
  Device::construct(a);
  _logger.debug("DevVexa init");
  // Every field Vexa owns is reset here, so subclasses must override counts, maps and frequency
  // only after this returns.
  _cali_mgt.reset();
  _kelvo_mgt.reset();
  _beam_mgt.reset();
  _supportDevTypes = Dict{};
  _freq = Value(28);
  _kelvo_name.clear();
  _rf_mode = Value();
  _dfu_support = true;
  _num_board = 1;
  _num_ic_per_board = 1;
  _num_channel_per_ic = 4;
  _num_channel_per_row = 4;
  _num_polarization = 1;
  _beam_storage_limit = 64;
  _beam_saving_count = 2;
  _ic_order.clear();
  // One IC-order entry per board, so _num_board 1 gives {0}. The order maps a chip's position on
  // its chain to its TC slot.
  for (int i = 0; i < _num_board; ++i) _ic_order.push_back(i);
  _chain_ic_map.clear();
  // Both TC tables start empty. Subclasses fill the default table with _constructDefaultTC, and
  // TC_config is filled only at start-up or by a calibration load.
  TC_config_defalut.clear();
  TC_config.clear();
  _dev_config.clear();
  _ui_config.clear();
  _pre_load_table = false;
  // When true, setOperatingFreq reloads the beam table after the calibration table.
  _load_beam_table = true;
  // A localTime set before construct is kept; only an empty one is given the system clock.
  if (!localTime) localTime = systemLocalTime;

  // A device that cannot tell its firmware version is treated as old
  // firmware by every gate.
  _fw_ver = VER("0.0.0");
  RetType fw = queryFWVer();
  if (fw.ok()) {
    // A reply that VER cannot parse also falls back to 0.0.0, and the raw reply is logged.
    try {
      _fw_ver = VER(fw.RetData.asText());
    } catch (const std::exception& e) {
      _logger.warning("[" + sn + "] Firmware version " + fw.RetData.repr() + " is unreadable (" + e.what() +
                      "), taken as 0.0.0");
    }
  } else {
    _logger.warning("[" + sn + "] Firmware version query failed (" + fw.str() + "), taken as 0.0.0");
  }
  _logger.info("FW: " + _fw_ver.str());
}

// Adds the box's commands to the base table. Each entry pairs the protocol value with how its
// reply is read, and the keys are the names passed to _invoke below, such as "_initBF" and
// "_queryTCEnable".
void Vexa::_initDevCmd() {
  Device::_initDevCmd();
  using namespace vexaproto;
  _cmd_list["_initBF"] = {Value(kInitBF), RspType::RSP_INT};
  _cmd_list["_setDFUMode"] = {Value(kSetDFUMode), RspType::RSP_INT};
  _cmd_list["_queryTCEnable"] = {Value(kQueryTCSwitch), RspType::RSP_INT};
  _cmd_list["_queryTCConfig"] = {Value(kQueryTCParams), RspType::RSP_STRING};
  _cmd_list["_queryTDBS"] = {Value(kQueryTDBS), RspType::RSP_BOOL};
  _cmd_list["_queryFBS"] = {Value(kQueryFBS), RspType::RSP_BOOL};
  _cmd_list["_queryExtSPI"] = {Value(kQueryExtSPI), RspType::RSP_BOOL};
  _cmd_list["_setExtSPI"] = {Value(kSetExtSPI), RspType::RSP_INT};
  _cmd_list["_setFastBeamMode"] = {Value(kSetFastBeamMode), RspType::RSP_INT};
}

// ---- layout and configuration ------------------------------------------------------

std::tuple<int, int, int> Vexa::_getRFLayout() {
  // When the package flag is on, the label is recorded first, so the line reads "RF layout: 1 * 1
  // * 4" for Sarna.
  if (Utils::fromLib()) Utils::_setFuncName("RF layout");
  _logger.info(Utils::_getFuncName() + ": " + std::to_string(_num_board) + " * " + std::to_string(_num_ic_per_board) +
               " * " + std::to_string(_num_channel_per_ic));
  return {_num_board, _num_ic_per_board, _num_channel_per_ic};
}

// Writes the same value into every channel cell, walking only the chips each chain has. With
// _chain_ic_map {1} and four channels, that is cells [0][0][0..3]. The grid must already have at
// least this shape, or .at throws.
void Vexa::fillConfigData(ChannelConfig::Grid& config, const Value& data) const {
  for (std::size_t c = 0; c < _chain_ic_map.size(); ++c)
    for (int i = 0; i < _chain_ic_map[c]; ++i)
      for (int k = 0; k < _num_channel_per_ic; ++k)
        config.at(c).at(static_cast<std::size_t>(i)).at(static_cast<std::size_t>(k)) = data;
}

// Single polarisation gives one config per mode; dual polarisation gives two, in kPolarNames
// order.
ChainConfig Vexa::uiChainConfig(const std::string& modeName) const {
  if (!dualPolarisation()) return {_ui_config.at(modeName)};
  return {_ui_config.at(modeName, kPolarNames[0]), _ui_config.at(modeName, kPolarNames[1])};
}

// op only names the operation in the error raised when the manager is absent.
CalibrationTableManager& Vexa::caliMgr(const char* op) const {
  if (!_cali_mgt) throw noManager(op);
  return *_cali_mgt;
}

KelvoTableManager& Vexa::kelvoMgr(const char* op) const {
  if (!_kelvo_mgt) throw noManager(op);
  return *_kelvo_mgt;
}

BeamPatternTableManager& Vexa::beamMgr(const char* op) const {
  if (!_beam_mgt) throw noManager(op);
  return *_beam_mgt;
}

// ---- start-up ---------------------------------------------------------------------

RetType Vexa::_instanceInit() {
  // A table error returns the code it carries. Any other exception becomes ERROR_DEV_NOT_INIT
  // naming the state reached, for example ST_CALI_TABLE if the calibration load threw.
  try {
    return instanceInitSteps();
  } catch (const VAQTableDBError& e) {
    _logger.exception("Table exception", e);
    return e.ret;
  } catch (const std::exception& e) {
    RetType r(RetCode::ERROR_DEV_NOT_INIT, "Exception during init state: " + name(_dev_state));
    _logger.exception(r.msg(), e);
    return r;
  }
}

RetType Vexa::instanceInitSteps() {
  // Nothing is sent unless _checkState accepts ST_COMM.
  if (!_checkState(DevInitState::ST_COMM))
    return RetType(RetCode::ERROR_INIT_OBJECT,
                   "Current state:" + name(DevInitState::ST_COMM) + " not ready, can't process init");
  RetType r = _invoke("_initBF");
  _logger.info("initBF result: " + name(r.RetCode) + ":" + r.RetData.str());
  if (!r.ok()) {
    _logger.error("Init failed due to: " + r.msg());
    return r;
  }
  // A successful exchange can still carry a device code; only 0 counts as an initialised chip. A
  // reply of 3, for example, is returned as "dev error code: 3".
  if (r.RetData != Value(0)) {
    RetType e(RetCode::ERROR_DEV_NOT_INIT, "Init failed, dev error code: " + std::to_string(r.RetData.asInt()));
    _logger.error(e.msg());
    return e;
  }
  // The managers are dropped so the loads below rebuild them for this start-up.
  _cali_mgt.reset();
  _kelvo_mgt.reset();
  // TC_config starts from the defaults; a forced calibration load later replaces it with the
  // table's values.
  TC_config = TC_config_defalut;
  _logger.debug("Default TC config: " + tcValue(TC_config).repr());

  // Every RF mode gets a zeroed grid shaped by the chain map; dual polarisation keeps one grid per
  // polar key.
  const ChannelConfig zeros = ChannelConfig::zeros(_chain_ic_map, _num_channel_per_ic);
  for (const auto& [mname, m] : members<RFMode>()) {
    if (dualPolarisation())
      _dev_config.setMode(std::string(mname), {{kPolarNames[0], zeros}, {kPolarNames[1], zeros}});
    else
      _dev_config.setMode(std::string(mname), zeros);
  }
  // Starts as a copy of _dev_config. The calibration load fills its GAIN grids only when it is
  // forced.
  _ui_config = _dev_config;

  // _dev_state is advanced before each load, so an exception reports the step that was running.
  _dev_state = DevInitState::ST_CALI_TABLE;
  // With _pre_load_table false, as construct sets it, both loads only create their managers and
  // return success.
  r = _loadCalibrationTable(_pre_load_table);
  if (!r.ok()) return r;
  _dev_state = DevInitState::ST_KELVO_TABLE;
  r = _loadKelvoTable(_pre_load_table);
  if (!r.ok()) return r;
  _dev_state = DevInitState::ST_INIT_OK;
  _logger.info("Device " + sn + " init done");
  return RetType();
}

// ---- versions, frequency, kit --------------------------------------------------------

RetType Vexa::queryHWVer() {
  // Single-polarisation firmware older than 1.2.11 answers "unknown" without asking the device.
  // This includes the 0.0.0 fallback, while 1.2.11 itself is queried.
  if (_fw_ver < VER("1.2.11") && _num_polarization == 1) return RetType::withData(Value("unknown"));
  return _invoke("_qHWVer");
}

RetType Vexa::queryMAC() {
  // The MAC gate is stricter in version only: versions up to and including 1.2.9 answer "unknown".
  if (_fw_ver <= VER("1.2.9") && _num_polarization == 1) return RetType::withData(Value("unknown"));
  return _invoke("_qMAC");
}

RetType Vexa::setOperatingFreq(const Value& freq) {
  // The type is checked before the try, so a wrong type raises to the caller instead of becoming
  // an error code.
  if (!freq.isInt() && !freq.isFloat())
    throw TypeError(std::string("setOperatingFreq() argument 1: expected int or float, got ") + freq.kindName());
  try {
    return setOperatingFreqSteps(freq);
  } catch (const VAQTableDBError& e) {
    _logger.exception("Table exception", e);
    return e.ret;
  } catch (const std::exception& e) {
    _logger.exception("exception", e);
    return RetType(RetCode::ERROR, "Exception");
  }
}

RetType Vexa::setOperatingFreqSteps(const Value& freq) {
  RetType list = getFrequencyList(false);
  if (!list.ok()) return list;
  bool known = false;
  // The frequency must equal a list entry as a float, so 28 matches 28.0. Entries that are not
  // numbers are skipped.
  for (const auto& f : list.RetData.items())
    if (f.isNumber() && f.asFloat() == freq.asFloat()) known = true;
  if (!known) {
    RetType r(RetCode::ERROR_FREQ_RANGE,
              "Freq: " + freq.str() + " is invalid, available frequency range is " + list.RetData.repr());
    _logger.error(r.msg());
    return r;
  }
  const Value old = _freq;
  _freq = freq;
  // _freq names the frequency of the calibration table in use: once the
  // new table is parsed, a later failure (the compensation push, the beam
  // table) keeps it, so the ranges and the wavelength stay together.
  auto failed = [&](const RetType& r) {
    // Dual polarisation never sets caliParsed_, so on that path any failure restores the old
    // frequency.
    if (!dualPolarisation() && caliParsed_) {
      _logger.error("[" + sn + "] Set Freq: frequency changed to " + freq.str() +
                    " but loading did not complete: " + r.str());
    } else {
      _freq = old;
    }
    return r;
  };
  // forceLoad true re-parses the table for the new frequency and refreshes TC_config and the UI
  // gains.
  RetType last = _loadCalibrationTable(true);
  if (!last.ok()) return failed(last);
  if (_load_beam_table) {
    last = _loadBeamPatternTable(true, false);
    if (!last.ok()) return failed(last);
  }
  // last holds the code of the final load that ran, which is the beam load when it is enabled.
  _logger.info("[" + sn + "] Set Freq: " + fixed6(freq.asFloat()) + " " + name(last.RetCode));
  return RetType();
}

RetType Vexa::getOperatingFreq() { return RetType::withData(_freq); }

RetType Vexa::selectKelvo(const std::string& kitName) {
  RetType sel = kelvoMgr("_selectKelvo")._selectKelvo(kitName);
  if (!sel.ok()) return sel;
  // The accepted kit is the device's kit from now on, also before the first
  // beam table load, which then takes this kit's table.
  _kelvo_name = kitName;
  // Without a beam manager, the kit is only remembered.
  if (!_beam_mgt) return sel;
  _beam_mgt->_updateKelvo(kitName);
  // With a web client id, only the manager's kit is updated and no local beam table is loaded.
  if (_web_client_id) return sel;
  RetType load = _beam_mgt->_load(_freq, kitName);
  // A failed load replaces the selection's result, but the kit stays selected.
  return load.ok() ? sel : load;
}

// ---- RF mode --------------------------------------------------------------------------

RetType Vexa::setRFMode(const Value& mode, const std::optional<List>& slots) {
  if (!mode.isInt() && !mode.isEnum())
    throw TypeError(std::string("setRFMode() argument 1: expected RFMode, FennicRFMode or int, got ") +
                    mode.kindName());
  try {
    Value m = mode;
    // An int is read as FennicRFMode under dual polarisation and as RFMode otherwise. An int that
    // matches no member throws inside the try and comes back as ERROR_BF_RFMODE.
    if (mode.isInt())
      m = dualPolarisation() ? Value(enumFromInt<FennicRFMode>(mode.asInt())) : Value(enumFromInt<RFMode>(mode.asInt()));
    const std::string mname = m.asEnum().name;
    // The chip mode is looked up by the RF mode's name, so each RF mode sent needs an ICMode of
    // the same name.
    const auto chip = enumFromName<ICMode>(mname);
    if (!chip) throw ValueError("RF mode " + mname + " has no chip mode");
    std::optional<std::int64_t> mask;
    // Vexa's own _convertDictToList raises AttributeError, so slots are usable only where a
    // derived class provides the conversion.
    if (slots) mask = _convertDictToList(*slots);
    RetType r = _sendCMD(Value(vexaproto::tddCommand(*chip, mask)), RspType::RSP_INT);
    // _rf_mode changes only when the device answers 0; any other reply leaves the previous mode in
    // place.
    if (r.ok() && r.RetData == Value(0)) {
      _rf_mode = m;
      _logger.info("[" + sn + "] Set RF mode: " + mname);
      return RetType();
    }
    std::string msg = "[" + sn + "] Set RF mode: " + mname;
    // When reply data is present, it is the device's code; otherwise the transport's RetCode is
    // named.
    if (!r.RetData.isNone())
      msg += " to device and return error: " + std::to_string(r.RetData.asInt());
    else
      msg += " to device and return error code: " + name(r.RetCode);
    _logger.error(msg);
    return RetType(RetCode::ERROR_BF_RFMODE, msg);
  } catch (const std::exception& e) {
    RetType r(RetCode::ERROR_BF_RFMODE, "[Exception] Invalid RF mode: " + std::to_string(mode.asInt()));
    _logger.exception(r.msg(), e);
    return r;
  }
}

RetType Vexa::getRFMode() {
  // _rf_mode is none from construct until the device accepts a setRFMode.
  if (!_rf_mode.isNone()) return RetType::withData(_rf_mode);
  RetType r(RetCode::ERROR_BF_RFMODE, "Please call setRFMode() first");
  _logger.error(r.msg());
  return r;
}

ICMode Vexa::_getICRFMode(const Value& mode) {
  // With no mode given, the stored RF mode is used. If none was set, getRFMode's data is not an
  // enum and the check below raises AttributeError.
  const Value m = mode.isNone() ? getRFMode().RetData : mode;
  if (!m.isEnum()) throw AttributeError(std::string("'") + m.kindName() + "' object has no attribute 'name'");
  for (const auto& [n, ic] : members<ICMode>())
    if (n == m.asEnum().name) return ic;
  // A name with no matching ICMode is logged, and STANDBY is returned instead of raising.
  _logger.error("Fail to convert RFMode(" + std::to_string(m.asInt()) + ") to ICMode");
  return ICMode::STANDBY;
}

// ---- table loading -----------------------------------------------------------------------

RetType Vexa::_loadCalibrationTable(bool forceLoad) {
  // Cleared first, so a failure anywhere below leaves it false. setOperatingFreq reads it to
  // decide whether to keep the new frequency.
  caliParsed_ = false;
  // Built once with the current _freq and a callback that reads the layout on demand; later calls
  // reuse this manager.
  if (!_cali_mgt)
    _cali_mgt = std::make_unique<CalibrationTableManager>(
        sn, _freq, [this] { return _getRFLayout(); }, dualPolarisation(), _web_client_id, true,
        runtime().makeDBQueryer);
  // Without forceLoad nothing is parsed, and TC_config and the UI gains keep their values.
  if (!forceLoad) return RetType();
  // Dual polarisation skips the parse, so caliParsed_ stays false.
  if (!dualPolarisation()) {
    RetType r = _cali_mgt->parse(_freq, nullptr, false);
    if (!r.ok()) return r;
    caliParsed_ = true;
  }
  const Value tc = _cali_mgt->_getTC();
  // Replaces TC_config whole with the table's TC values, dropping the defaults copied at start-up.
  TC_config = tcFromValue(tc);
  _logger.debug("Update TC config: " + tc.repr() + " from cali table");

  const Value dr = _cali_mgt->getDR().RetData;
  for (const auto& [mname, m] : members<RFMode>()) {
    // Element 1 of each mode's DR entry is written into every channel's UI gain; under dual
    // polarisation this is done per polar key.
    const Value& modeDR = dr[mname];
    if (dualPolarisation()) {
      for (const char* p : kPolarNames) fillConfigData(_ui_config.at(mname, p).GAIN, modeDR[p][1]);
    } else {
      fillConfigData(_ui_config.at(mname).GAIN, modeDR[1]);
    }
  }
  // Ends by pushing TC to the device when its switch reads 0, so a forced load also reconfigures
  // the chip.
  return _checkTCConfig();
}

RetType Vexa::_loadKelvoTable(bool preLoad) {
  std::vector<std::int64_t> accepted;
  // Collects the numeric codes of the accepted device types for the kit manager.
  for (const auto& [type, code] : _supportDevTypes) accepted.push_back(code.asInt());
  // Unlike the calibration manager, this one is replaced on every call, which destroys the
  // previous manager.
  _kelvo_mgt = std::make_unique<KelvoTableManager>(devtype, totalChannels(), "files/", _num_polarization, accepted,
                                                   _web_client_id);
  if (!preLoad) return RetType();
  // Dual polarisation builds a default kit through _constructDefaultKelvo, which raises on Vexa
  // itself.
  if (dualPolarisation()) return _constructDefaultKelvo();
  return _kelvo_mgt->parse();
}

RetType Vexa::_loadBeamPatternTable(bool forceLoad, bool syncToDev) {
  RetType result;
  // Firmware up to 1.2.9, including the 0.0.0 fallback, gets the default RetType with a warning,
  // and no beam manager is created.
  if (_fw_ver <= VER("1.2.9")) {
    _logger.warning("This FW not support FPGA & beam table functions, please upgrade FW to v1.2.10 or later");
    return result;
  }
  if (!_beam_mgt) {
    _logger.debug("Null beam table, first loading");
    // The checks capture this device, so the manager is used only as a member of the device.
    BeamCheckFuncs checks{
        [this](RFMode mode, const Value& db, const Value& theta, const Value& phi, const Value& polar) {
          return _checkBeam(Value(mode), db, theta, phi, polar);
        },
        [this](RFMode mode, int chip, const List& gains, const Value& comGain) {
          return _checkIcChannelGain(Value(mode), chip, gains, comGain, Value());
        }};
    _beam_mgt = std::make_unique<BeamPatternTableManager>(
        sn, devtype, _beam_storage_limit, [this] { return _getRFLayout(); }, checks, _web_client_id);
    // A new manager always loads, whatever forceLoad was.
    forceLoad = true;
  } else if (!forceLoad && !_web_client_id && !_beam_mgt->holdsTableOf(_freq)) {
    // The frequency changed without its beam table (a later step of that
    // change failed): the stored beams of another frequency must not go to
    // the device nor be saved under that frequency's file.
    _logger.info("Beam table is not the one of " + _freq.str() + " GHz, reloading");
    forceLoad = true;
  }
  // The calibration manager must exist: caliMgr raises otherwise, so the calibration table has to
  // be loaded first.
  CalibrationTableManager& cali = caliMgr("getDR");
  // The ranges are passed on every call, so the manager's limits follow the current calibration
  // table.
  _beam_mgt->_updateFreq(_freq, cali.getDR().RetData, cali.getCOMDR().RetData, cali.getELEDR().RetData);
  if (forceLoad && !_web_client_id) {
    result = _beam_mgt->_load(_freq, _kelvo_name);
    if (!result.ok()) return result;
  }
  if (syncToDev) {
    for (const auto& [mname, mode] : members<RFMode>()) {
      // beamIds go 1, 3, 5 and so on up to the storage limit, each sync covering
      // _beam_saving_count ids. With 64 and 2, that is 32 syncs per RF mode.
      for (int beamId = 1; beamId <= _beam_storage_limit; beamId += _beam_saving_count) {
        result = _syncBeamPatternTable(Value(mode), beamId, _beam_saving_count);
        if (!result.ok()) {
          _logger.error("Sync beam table failed at beamId:" + std::to_string(beamId) + ", discard non-saving file");
          return result;
        }
      }
    }
    // The file is saved only after every mode has synced; an earlier failure returns before
    // saving.
    if (!_web_client_id) result = _beam_mgt->_saveToBeamTableFile();
  }
  return result;
}

// ---- device log ---------------------------------------------------------------------------

RetType Vexa::exportDevLog(const std::string& export_folder) {
  // The serial number comes from scan replies or callers: it goes into the
  // file name only when it cannot name another place.
  if (!fsutil::isPlainFileNamePart(sn)) {
    RetType r(RetCode::ERROR_EXPORT_LOG, "Serial number '" + sn + "' cannot be part of a log file name");
    _logger.error(r.msg());
    return r;
  }
  try {
    // Any exception from the steps, file-system ones included, becomes ERROR_EXPORT_LOG.
    return exportDevLogSteps(export_folder);
  } catch (const std::exception& e) {
    RetType r(RetCode::ERROR_EXPORT_LOG, "exception");
    _logger.exception(r.msg(), e);
    return r;
  }
}

RetType Vexa::exportDevLogSteps(const std::string& export_folder) {
  const fs::path folder(export_folder);
  // A missing folder is created one level deep only: create_directory throws if its parent is
  // missing too.
  if (!fs::is_directory(folder)) {
    if (fs::exists(folder)) throw OSError(EEXIST, "'" + export_folder + "' exists and is not a directory");
    fs::create_directory(folder);
  }
  // The file name comes from the serial number and localTime, which can be set before construct.
  const std::string path = (folder / vexaproto::devLogFileName(sn, localTime())).string();
  // Opened for appending, so an export into an existing file of the same name adds after its
  // contents.
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) throw OSError(errno, "cannot open '" + path + "'");
  out << vexaproto::kLogHeader;
  // The header is flushed before reading, so it is on disk even if the dump later throws.
  out.flush();

  DevConnection* conn = connection.get();
  if (!conn) throw RuntimeError("[" + sn + "] the device has no local connection");
  // The prior timeout is read before it is changed, so restore can put it back.
  const double before = conn->storedTimeout();

  std::string dump;
  std::optional<RetType> cut;  // why the reading ended early, if it did
  double started = 0;
  {
    // With this short timeout, 0.1 s of silence ends the dump.
    conn->setConnTimeout(0.1);
    // The 0.1 s applies to the dump alone: the earlier default is back on
    // every path out of here.
    OnExit restore([&] {
      try {
        conn->setConnTimeout(before);
      } catch (const std::exception& e) {
        _logger.exception("[" + sn + "] Could not set the time-out back to " + num::floatText(before) + " s", e);
      }
    });
    conn->pureSendTcpCmd(vexaproto::dumpCommand());
    // Taken after the send, so the time limit counts reading time only.
    started = clock().now();
    while (true) {
      // Checked before each read, so a stream that never goes quiet still stops after
      // devLogSecondsLimit seconds.
      if (clock().now() - started > devLogSecondsLimit) {
        cut = RetType(RetCode::ERROR_EXPORT_LOG, "the dump took longer than " + num::floatText(devLogSecondsLimit) + " s");
        break;
      }
      RetType piece = conn->pureRecvTcp(1024);
      if (!piece.ok()) {
        // Silence is the normal end of the dump; anything else cut it short.
        if (piece.msg() != "TCP recv timeout") cut = piece;
        break;
      }
      const std::string& text = piece.RetData.asText();
      // A read that succeeds but carries no text is treated as the link ending, not as the normal
      // silence.
      if (text.empty()) {
        cut = RetType(RetCode::ERROR_SEND_CMD, "the link delivered nothing more");
        break;
      }
      vexaproto::appendAscii(dump, text);
      if (dump.size() > devLogByteLimit) {
        // Cut to exactly the limit, so the file gets at most devLogByteLimit dump bytes and the
        // export is reported incomplete.
        dump.resize(devLogByteLimit);
        cut = RetType(RetCode::ERROR_EXPORT_LOG, "the dump is larger than " + std::to_string(devLogByteLimit) + " bytes");
        break;
      }
    }
  }
  // Whatever was read is written even when reading stopped early, followed by the footer.
  out << dump << vexaproto::kLogFooter;
  out.close();
  // close() flushes the stream, so fail() here also catches write errors from the earlier output.
  if (out.fail()) throw OSError(errno, "cannot write '" + path + "'");
  const double took = clock().now() - started;
  // A cut dump returns an error even though the file now exists with partial content.
  if (cut) {
    RetType r(RetCode::ERROR_EXPORT_LOG, "Export log: " + path + " incomplete, reading stopped: " + cut->msg());
    _logger.error(r.msg());
    return r;
  }
  _logger.info("Export log: " + path + " completed, takes " + fixed6(took) + "s");
  return RetType();
}

// ---- temperature compensation ------------------------------------------------------------

void Vexa::_constructDefaultTC(const List& per_IC_config) {
  // Appends one chain per _chain_ic_map entry, each holding n copies of the list. A map of {1}
  // gives one chain with one entry. construct clears the table before subclasses call this.
  for (int n : _chain_ic_map) TC_config_defalut.emplace_back(static_cast<std::size_t>(n), Value(per_IC_config));
}

RetType Vexa::queryTCEnable() {
  RetType r = _invoke("_queryTCEnable");
  if (r.ok())
    _logger.info("[" + sn + "] Query TC enable: " + r.RetData.str());
  else
    _logger.error("[" + sn + "] Query TC enable failed: " + r.msg());
  return r;
}

std::array<std::int64_t, 4> Vexa::tcValues(std::size_t chain, std::size_t chip) const {
  // v[k] takes the stored value at the index of the field whose value is k. An entry with fewer
  // than four values raises IndexError.
  const List& e = TC_config.at(chain).at(chip).items();
  if (e.size() < 4) throw IndexError("TC entry of chain " + std::to_string(chain) + " chip " + std::to_string(chip) +
                                     " holds " + std::to_string(e.size()) + " values, not 4");
  std::array<std::int64_t, 4> v{};
  for (const auto& [fname, f] : members<TCField>()) v[static_cast<std::size_t>(value(f))] = e.at(static_cast<std::size_t>(value(f))).asInt();
  return v;
}

RetType Vexa::_checkTCConfig() {
  RetType en = queryTCEnable();
  if (!en.ok()) return en;
  // When the switch reads 0, every chain's TC is pushed in chain order, stopping at the first
  // failure. Any other reading sends nothing.
  if (en.RetData == Value(0)) {
    for (std::size_t c = 0; c < _chain_ic_map.size(); ++c) {
      RetType r = _setTCChainConfig(static_cast<std::int64_t>(c));
      if (!r.ok()) return r;
    }
  }
  return RetType();
}

RetType Vexa::_setTCChainConfig(std::int64_t chain_idx) {
  if (Utils::fromLib()) Utils::_setFuncName("SetTC");
  // The label is read once, so every message of this call carries the same name.
  const std::string label = Utils::_getFuncName();
  try {
    // Dual polarisation sends nothing and reports success.
    if (dualPolarisation()) return RetType();
    if (chain_idx < 0 || static_cast<std::size_t>(chain_idx) >= _chain_ic_map.size())
      throw IndexError("chain " + std::to_string(chain_idx) + " is outside the chain map");
    const auto chain = static_cast<std::size_t>(chain_idx);
    std::vector<std::array<std::int64_t, 4>> chips;
    // Chips are taken in position order, each mapped through _ic_order to its TC slot, so the
    // command lists them as the chain orders them.
    for (int i = 0; i < _chain_ic_map[chain]; ++i)
      chips.push_back(tcValues(chain, static_cast<std::size_t>(_ic_order.at(static_cast<std::size_t>(i)))));
    const std::string cmd = vexaproto::tcChainCommand(chain_idx, chips);
    _logger.debug(label + "(): TC config " + cmd);
    RetType r = _sendCMD(Value(cmd), RspType::RSP_INT);
    // A transport failure and a nonzero device reply both become ERROR_BF_TC.
    if (!r.ok() || r.RetData != Value(0)) {
      RetType e(RetCode::ERROR_BF_TC,
                "[" + sn + "] " + label + "(): " + name(r.RetCode) + ":" + std::to_string(r.RetData.asInt()));
      _logger.error(e.msg());
      return e;
    }
    _logger.debug("[" + sn + "] " + label + "(): " + std::to_string(r.RetData.asInt()));
    return r;
  } catch (const std::exception& e) {
    RetType r(RetCode::ERROR_BF_TC, label + " exception");
    _logger.exception(r.msg(), e);
    return r;
  }
}

RetType Vexa::queryTCConfig() {
  RetType en = queryTCEnable();
  if (!en.ok()) return en;
  // Only when the switch reads 1 is the device's table read back; otherwise the stored table is
  // returned unchanged.
  if (en.RetData == Value(1)) {
    RetType p = _invoke("_queryTCConfig");
    const std::string text = p.RetData.asText();
    _logger.info("[" + sn + "] Query TC config: " + text);
    const auto vals = vexaproto::splitValues(text);
    // An empty reply is taken to mean the device does not support the query.
    if (vals.empty()) {
      RetType r(RetCode::ERROR_METHOD_NOT_SUPPORT, "Device not support this command");
      _logger.error(r.msg());
      return r;
    }
    // Stored only when the reply covers the whole layout with integers: a
    // half-overwritten table would be pushed to the device later.
    TCTable fresh = TC_config;
    std::size_t k = 0;
    // Values are consumed in order: chain by chain, chip by chip through _ic_order, field by
    // field. Values left over are not read, and a short reply throws to the caller before
    // TC_config changes.
    for (std::size_t c = 0; c < _chain_ic_map.size(); ++c)
      for (int i = 0; i < _chain_ic_map[c]; ++i) {
        List& entry = fresh.at(c).at(static_cast<std::size_t>(_ic_order.at(static_cast<std::size_t>(i)))).items();
        for (const auto& [fname, f] : members<TCField>()) {
          if (k >= vals.size())
            throw IndexError("TC parameter reply holds " + std::to_string(vals.size()) + " values, too few for the layout");
          entry.at(static_cast<std::size_t>(value(f))) = Value(num::intFromText(vals[k++]));
        }
      }
    TC_config = std::move(fresh);
  }
  return RetType::withData(tcValue(TC_config));
}

RetType Vexa::getTemperatureADC() {
  List temps;
  for (std::size_t c = 0; c < _chain_ic_map.size(); ++c) {
    const int n = _chain_ic_map[c];
    // One readback per chain, and the reply must hold five comma-separated values per chip, so a
    // two-chip chain needs 10.
    RetType r = _sendCMD(Value(vexaproto::readbackCommand(static_cast<std::int64_t>(c))), RspType::RSP_STRING);
    const std::string text = r.RetData.asText();
    _logger.info("[" + sn + "] TC: " + text);
    const auto vals = num::split(num::strip(text), ",");
    if (vals.size() != static_cast<std::size_t>(5 * n)) {
      RetType e(RetCode::ERROR_METHOD_NOT_SUPPORT, "Device not support this command due to invalid response count");
      _logger.error(e.msg());
      return e;
    }
    for (int i = 0; i < n; ++i) {
      // Each chip's block starts at five times its _ic_order slot. The first value is the
      // temperature, and the next four are logged as pdet1 to pdet4.
      const auto block = static_cast<std::size_t>(5 * _ic_order.at(static_cast<std::size_t>(i)));
      const std::int64_t temp = num::intFromText(vals.at(block));
      // Temperatures are returned as one flat list, chain by chain, in chip-position order.
      temps.push_back(Value(temp));
      _logger.debug("temp_sense: " + std::to_string(temp));
      for (std::size_t k = 1; k <= 4; ++k)
        _logger.debug("pdet" + std::to_string(k) + ": " + std::to_string(num::intFromText(vals.at(block + k))));
    }
  }
  return RetType::withData(Value(std::move(temps)));
}

// ---- operations of other classes ------------------------------------------------------------

std::int64_t Vexa::_convertDictToList(const List&) {
  // Raises as a missing attribute, naming the runtime class, for a name that the by-name table
  // still lists.
  throw AttributeError("'" + className() + "' object has no attribute '_convertDictToList'");
}

RetType Vexa::_constructDefaultKelvo() {
  throw AttributeError("'" + className() + "' object has no attribute '_constructDefaultKelvo'");
}

// ---- the table managers' operations -------------------------------------------------------------

RetType Vexa::getFrequencyList(bool force_refresh) { return caliMgr("getFrequencyList").getFrequencyList(force_refresh); }
// Each forwarder checks only that its manager exists, raising the None attribute error otherwise,
// and returns the manager's result as it is.
RetType Vexa::checkCaliTableLocation() { return caliMgr("checkCaliTableLocation").checkCaliTableLocation(); }
RetType Vexa::queryCaliTableVer() { return caliMgr("queryCaliTableVer").queryCaliTableVer(); }
RetType Vexa::getDR(const Value& rf_mode) { return caliMgr("getDR").getDR(rf_mode); }
RetType Vexa::getCOMDR() { return caliMgr("getCOMDR").getCOMDR(); }
RetType Vexa::getELEDR() { return caliMgr("getELEDR").getELEDR(); }

RetType Vexa::getKelvoList(bool force_refresh, const Callable& callback) {
  // The kit manager exists from start-up's _loadKelvoTable onward, whatever preLoad was.
  return kelvoMgr("getKelvoList").getKelvoList(force_refresh, callback);
}
RetType Vexa::getKelvoInfo(const std::optional<std::string>& kitName, bool local) {
  return kelvoMgr("getKelvoInfo").getKelvoInfo(kitName, local);
}
RetType Vexa::setKelvoInfo(const std::string& kitName, const List& spacing, const List& steeringH,
                           const List& steeringV, const Value& offsetTx, const Value& offsetRx, std::int64_t custom,
                           const Callable& callback, const Value& dev_type,
                           const std::optional<std::string>& newKitName) {
  return kelvoMgr("setKelvoInfo")
      .setKelvoInfo(kitName, spacing, steeringH, steeringV, offsetTx, offsetRx, custom, callback, dev_type, newKitName);
}
RetType Vexa::deleteKelvoInfo(const std::string& kitName, const Callable& callback, bool check) {
  return kelvoMgr("deleteKelvoInfo").deleteKelvoInfo(kitName, callback, check);
}
RetType Vexa::saveKelvoFile(const std::optional<std::string>& kitName, const Callable& callback, bool check,
                            const std::optional<Dict>& context) {
  return kelvoMgr("saveKelvoFile").saveKelvoFile(kitName, callback, check, context);
}

// The beam manager exists only after a beam-table load on firmware newer than 1.2.9, so until then
// these calls raise.
RetType Vexa::getBeamIdStorage() { return beamMgr("getBeamIdStorage").getBeamIdStorage(); }
RetType Vexa::getBeamPattern(RFMode mode, std::int64_t beamId) {
  return beamMgr("getBeamPattern").getBeamPattern(mode, beamId);
}
RetType Vexa::setBeamPattern(RFMode mode, std::int64_t beamId, const Value& beamType, const std::optional<Dict>& config,
                             const std::optional<std::string>& description, bool save) {
  return beamMgr("setBeamPattern").setBeamPattern(mode, beamId, beamType, config, description, save);
}

}  // namespace plvcore::vaqdev
