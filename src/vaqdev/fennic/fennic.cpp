/*
 * Implements the Fennic family on top of Vexa. The base model adds its command entries, chip-mode
 * lookups and configuration read-back, and the evaluation and elite editions change the chain
 * layout, the frequency and some commands. Construction sets the geometry and reads the chip's RF
 * mode once; _instanceInit then reads the TX and RX configurations and records in configKnown_
 * which ones arrived. Operations turn their arguments into a table entry plus argument text
 * through invokeCmd, and set commands judge the reply in checkSetReply. _rf_mode is shared state:
 * getRFMode refreshes it, and switchChannel and setBeamAngle read it.
 */
#include "vaqdev/fennic/fennic.hpp"

#include <fmt/format.h>

#include "core/numbers.hpp"
#include "core/utils.hpp"
#include "vaqdev/fennic/fennic_protocol.hpp"

namespace plvcore::vaqdev {

namespace {

// Builds a list of integer values for the kit and table arguments below.
List ints(std::initializer_list<int> v) {
  List l;
  for (int x : v) l.push_back(Value(x));
  return l;
}

}  // namespace

PLVCORE_DEFINE_OPS(Fennic, Vexa) {
  ops.def("getRFMode", &Fennic::getRFMode);
  // The name _getICRFMode is bound to getICRFModeValue, which returns a failed query as a value
  // instead of throwing.
  ops.def("_getICRFMode", &Fennic::getICRFModeValue, {arg("mode", Value()), arg("slot_bit", Value())});
  ops.def("_getABValue", &Fennic::_getABValue, {arg("pol")});
  ops.def("getOperatingConfig", &Fennic::getOperatingConfig, {arg("mode")});
  ops.def("getOperatingStatus", &Fennic::getOperatingStatus);
  ops.def("switchChannel", &Fennic::switchChannel,
          {arg("channel", Value(0)), arg("disable", Value(false)), arg("polar", Value(POLARIZATION::DUAL))});
  ops.def("setIcComGain", &Fennic::setIcComGain, {arg("polar"), arg("board"), arg("common_gain")});
  ops.def("setAllGainPhase", &Fennic::setAllGainPhase,
          {arg("polar"), arg("common_gain", Value()), arg("gain_db", Value()), arg("phase_deg", Value()),
           arg("applySetting", Value(true))});
  ops.def("_setPolarSynthesis", &Fennic::_setPolarSynthesis, {arg("delta_phase")});
  ops.def("_getPolarSynthesis", &Fennic::_getPolarSynthesis);
  ops.def("_getPolarSynthesisName", &Fennic::_getPolarSynthesisName);
}

// ---- construction --------------------------------------------------------------

void Fennic::construct(const DeviceArgs& a) {
  // The parent goes first: it builds the command table and, in local mode, opens the link that
  // getRFMode below needs.
  Vexa::construct(a);
  _logger.debug("DevFennic init");
  _rf_mode = Value(FennicRFMode::STANDBY);
  _num_board = 1;
  _num_ic_per_board = 1;
  _num_channel_per_ic = 4;
  _num_channel_per_row = 2;
  _num_polarization = 2;
  _delta_polar_phase = 0;
  // Only this device's own type is registered as supported, keyed by its enum member and mapped to
  // the raw number.
  _supportDevTypes.set(Value(enumFromInt<VAQDevType>(devtype)), Value(devtype));
  _pre_load_table = true;
  _load_beam_table = false;
  // A refused query leaves STANDBY; a reply that names no mode fails the
  // construction.
  getRFMode();
}

void Fennic::_initDevCmd() {
  // Parent entries first, so each putCmd below adds an entry or replaces one of the same name.
  Vexa::_initDevCmd();
  putCmd("queryTCEnable", "QUERY_TC_SWITCH", RspType::RSP_STRING);
  putCmd("_queryTCConfig", "QUERY_TC_CONFIG", RspType::RSP_STRING);
  putCmd("_setTCEnable", "ATC_EN", RspType::RSP_INT);
  putCmd("_queryICMode", "QUERY_TDD", RspType::RSP_STRING);
  putCmd("_queryStat", "STAT:OPER?", RspType::RSP_STRING);
  putCmd("_queryModuleConfig", "QUERY_MODULE_CH_CONFIG", RspType::RSP_STRING);
  putCmd("_setChannel", "VIRTUAL_CH_CTRL", RspType::RSP_INT);
  putCmd("_setIcComGain", "COM_CH_IC_CTRL", RspType::RSP_INT);
  putCmd("_setIcConfig", "CH_IC_CTRL", RspType::RSP_INT);
  putCmd("_setModuleConfig", "CH_MODULE_CTRL", RspType::RSP_INT);
  putCmd("_setAllChannel", "ALL_VIRTUAL_CH_CTRL", RspType::RSP_INT);
  putCmd("_setAllCom", "ALL_COM_CH_CTRL", RspType::RSP_INT);
}

// In web mode the timeout travels as a conn_param relay text, which never gets the command ending,
// and its reply is dropped. In local mode it goes straight to the connection. With neither,
// nothing happens.
void Fennic::setLinkTimeout(int seconds) {
  if (_web_callback)
    _sendCMD(Value("conn_param:" + std::to_string(seconds)));
  else if (connection)
    connection->setConnTimeout(seconds);
}

RetType Fennic::_instanceInit() {
  // Cleared first, so a repeated start-up keeps no marks from an earlier read-back.
  configKnown_.clear();
  RetType r = Vexa::_instanceInit();
  // When the base start-up fails, for example because the local link never opened, no
  // configuration is read.
  if (!r.ok()) return r;
  for (FennicRFMode m : {FennicRFMode::TX, FennicRFMode::RX}) {
    RetType c = getOperatingConfig(Value(m));
    // Channel switching refuses a mode whose configuration stayed unknown.
    if (!c.ok()) _logger.warning("Operating config of " + name(m) + " not read back: " + c.str());
  }
  // Failed read-backs are only logged; the start-up result is still the base one.
  return r;
}

// ---- RF mode, A/B index, default kit ---------------------------------------------

FennicRFMode Fennic::fennicMode(const Value& mode) {
  // Members are matched by name, so a member of another enum with the same name, such as an ICMode
  // named TX, also converts.
  if (mode.isEnum()) {
    if (auto m = enumFromName<FennicRFMode>(mode.asEnum().name)) return *m;
    throw ValueError(mode.repr() + " is not a valid FennicRFMode");
  }
  if (mode.isInt()) return enumFromInt<FennicRFMode>(mode.asInt());
  throw TypeError(std::string("expected FennicRFMode or int, got ") + mode.kindName());
}

std::variant<ICMode, RetType> Fennic::icModeOf(const Value& mode, const Value& slot_bit) {
  // A mode member whose name is an ICMode converts without asking the device. None, or a member
  // with no ICMode counterpart, falls through to the QUERY_TDD query.
  if (!mode.isNone() && !mode.isEnum())
    throw TypeError(std::string("_getICRFMode() mode: expected a mode member, got ") + mode.kindName());
  if (mode.isEnum()) {
    if (auto ic = enumFromName<ICMode>(mode.asEnum().name)) return *ic;
  }
  // slot_bit becomes the argument text. None gives an empty text, which joinArgument leaves off,
  // so the bare query is sent.
  const Value arg = slot_bit.isNone() ? Value("") : Value(slot_bit.str());
  RetType r = invokeCmd("_queryICMode", arg);
  if (!r.ok()) return r;
  const std::string text = r.RetData.asText();
  _logger.debug("Get ICMode: " + text);
  // Only the last comma-separated field counts, trimmed and upper-cased; for example, the reply
  // "1, tx" yields TX.
  const auto fields = num::split(text, ",");
  const std::string last = num::toUpper(num::strip(fields.back()));
  auto ic = enumFromName<ICMode>(last);
  if (!ic) throw ValueError("'" + last + "' is not a chip mode");
  _logger.debug("Get ICMode enum : " + name(*ic));
  return *ic;
}

ICMode Fennic::_getICRFMode(const Value& mode) {
  auto r = icModeOf(mode);
  // Unlike getICRFModeValue, a failed query throws here.
  if (auto* failed = std::get_if<RetType>(&r)) throw RuntimeError("Chip mode query failed: " + failed->str());
  return std::get<ICMode>(r);
}

Value Fennic::getICRFModeValue(const Value& mode, const Value& slot_bit) {
  auto r = icModeOf(mode, slot_bit);
  if (auto* failed = std::get_if<RetType>(&r)) return Value(*failed);
  return Value(std::get<ICMode>(r));
}

RetType Fennic::getRFMode() {
  auto r = icModeOf();
  if (auto* failed = std::get_if<RetType>(&r)) return *failed;
  const std::string n = name(std::get<ICMode>(r));
  // The chip mode is mapped to an RF mode by name. A chip mode with no counterpart throws, and
  // _rf_mode stays as it was.
  auto m = enumFromName<FennicRFMode>(n);
  if (!m) throw ValueError("chip mode " + n + " has no FennicRFMode");
  _rf_mode = Value(*m);
  return RetType::withData(_rf_mode);
}

std::int64_t Fennic::_getABValue(const Value& pol) const {
  const POLARIZATION p = pol.isEnumOf<POLARIZATION>() ? static_cast<POLARIZATION>(pol.asInt())
                                                      : enumFromInt<POLARIZATION>(pol.asInt());
  // The A/B index is the polarisation's value minus one; for example, a value of 1 gives index 0.
  return value(p) - 1;
}

RetType Fennic::_constructDefaultKelvo() {
  const Value offsets(Dict{{name(POLARIZATION::HORIZON), Value(ints({180, 0, 0, 180}))},
                           {name(POLARIZATION::VERTICAL), Value(ints({0, 0, 180, 180}))}});
  // The same offset table goes into both offset arguments of setKelvoInfo.
  RetType r = kelvoMgr("setKelvoInfo")
                  .setKelvoInfo(kDefaultKit, ints({5, 5}), ints({-60, 60}), ints({60, 60}), offsets, offsets, 0);
  if (!r.ok()) return r;
  // The kit is selected only once it has been stored; either failure is returned unchanged.
  r = kelvoMgr("_selectKelvo")._selectKelvo(kDefaultKit);
  if (!r.ok()) return r;
  // Success carries no data from the select reply.
  return RetType();
}

// ---- configuration and status read-back ----------------------------------------------

bool Fennic::configKnown(const std::string& modeName) const {
  auto it = configKnown_.find(modeName);
  // A mode that was never read, or was marked false, counts as unknown.
  return it != configKnown_.end() && it->second;
}

RetType Fennic::getOperatingConfig(const Value& mode) {
  const FennicRFMode m = fennicMode(mode);
  // Only TX and RX have a configuration to read back.
  if (m != FennicRFMode::TX && m != FennicRFMode::RX) {
    RetType e(RetCode::ERROR_BF_RFMODE, name(m) + " not support get config, only TX/RX");
    _logger.error(e.msg());
    return e;
  }
  // The RF mode converts to a chip mode by name, or by a device query when no name matches; a
  // failed query throws.
  const ICMode chip = _getICRFMode(Value(m));
  // The argument is the chip mode's numeric value; for example, a value of 1 sends
  // "QUERY_MODULE_CH_CONFIG 1".
  RetType r = invokeCmd("_queryModuleConfig", Value(std::to_string(value(chip))));
  if (!r.ok()) return r;
  const auto v = fennproto::intFields(r.RetData.asText());
  std::size_t chips = 0;
  for (int n : _chain_ic_map) chips += static_cast<std::size_t>(n);
  // The reply must be a whole number of chip blocks and at least one block per chip counted over
  // all chains; longer replies pass this check.
  if (v.size() % fennproto::kChipBlock != 0 || v.size() < chips * fennproto::kChipBlock) {
    RetType e(RetCode::ERROR_SEND_CMD, "Response length not match, please check network transmission");
    _logger.error(e.msg());
    return e;
  }
  // The blocks follow chain by chain, chip by chip, HORIZON before VERTICAL.
  const std::string mname = name(m);
  std::size_t at = 0;
  for (std::size_t c = 0; c < _chain_ic_map.size(); ++c)
    for (std::size_t i = 0; i < static_cast<std::size_t>(_chain_ic_map[c]); ++i)
      for (POLARIZATION p : fennproto::kPolarisations) {
        // at throws when this mode or polarisation has no entry, and the .at(c).at(i) calls below
        // throw for a chain or chip outside the stored layout.
        ChannelConfig& cfg = _dev_config.at(mname, name(p));
        auto take = [&](std::size_t from, std::size_t n) {
          std::vector<Value> out;
          for (std::size_t k = 0; k < n; ++k) out.push_back(Value(v[at + from + k]));
          return out;
        };
        // Inside each group, offsets 0 to 3 are the disable flags, 4 to 7 the gains, 8 the common
        // step and 9 to 12 the phases.
        cfg.DISABLE.at(c).at(i) = take(0, 4);
        cfg.GAIN.at(c).at(i) = take(4, 4);
        cfg.COM_STEP.at(c).at(i) = Value(v[at + 8]);
        cfg.PHASE.at(c).at(i) = take(9, 4);
        at += fennproto::kGroupSize;
      }
  Value config = _dev_config.toValue()[mname];
  _logger.debug("[Mod_Config] " + config.repr());
  // The mode is marked only after every group has been stored, so a throw part-way leaves it
  // unmarked.
  markConfigKnown(mname, true);
  return RetType::withData(config);
}

RetType Fennic::getOperatingStatus() {
  RetType r = _invoke("_queryStat");
  if (!r.ok()) return r;
  const auto v = fennproto::intFields(r.RetData.asText());
  // Here the count must match exactly, unlike the length check of the configuration read-back.
  if (v.size() != fennproto::kStatusCount) {
    RetType e(RetCode::ERROR_BF_STATE, "FW returns the wrong numbers of operating status");
    _logger.error(e.msg());
    return e;
  }
  Value map = fennproto::statusMap(v);
  _logger.debug("[IC_Stat] " + map.repr());
  return RetType::withData(map);
}

// ---- gains of all channels, polarisation synthesis -----------------------------------

RetType Fennic::setAllGainPhase(const Value& polar, const Value&, const Value&, const Value&, bool) {
  polarisation(polar);  // an invalid value still fails
  // The other arguments are ignored, and a valid polarisation always gets
  // ERROR_METHOD_NOT_SUPPORT.
  RetType e(RetCode::ERROR_METHOD_NOT_SUPPORT, "setAllGainPhase is not supported");
  _logger.error(e.msg());
  return e;
}

RetType Fennic::_setPolarSynthesis(std::int64_t delta_phase) {
  // floorMod keeps the angle in 0 to 359 for negative inputs too; for example, -90 gives 270 and
  // 450 gives 90.
  _delta_polar_phase = static_cast<int>(num::floorMod(delta_phase, std::int64_t{360}));
  // The angle is padded to three digits, so 90 is logged as 090.
  std::string line = fmt::format("Set polarization synthesis to {:03d}", _delta_polar_phase);
  if (isEnumValue<POLAR_SYNTHESIS>(_delta_polar_phase))
    line += " -> " + Value(enumFromInt<POLAR_SYNTHESIS>(_delta_polar_phase)).str();
  _logger.info(line);
  return RetType();
}

RetType Fennic::_getPolarSynthesis() const { return RetType::withData(Value(_delta_polar_phase)); }

RetType Fennic::_getPolarSynthesisName() const {
  if (isEnumValue<POLAR_SYNTHESIS>(_delta_polar_phase))
    return RetType::withData(Value(enumFromInt<POLAR_SYNTHESIS>(_delta_polar_phase)));
  // An angle with no POLAR_SYNTHESIS member reports the text Unknown rather than failing.
  return RetType::withData(Value("Unknown"));
}

// ---- shared helpers -----------------------------------------------------------------

POLARIZATION Fennic::polarisation(const Value& polar) {
  // Ints go through enumFromInt; any other kind throws TypeError.
  if (polar.isEnumOf<POLARIZATION>()) return static_cast<POLARIZATION>(polar.asInt());
  if (polar.isInt()) return enumFromInt<POLARIZATION>(polar.asInt());
  throw TypeError(std::string("expected POLARIZATION or int, got ") + polar.kindName());
}

const Value& Fennic::number(const Value& v, const char* what) {
  // Only the kind is checked, and the same value comes back; ranges are left to the device.
  if (!v.isInt() && !v.isFloat())
    throw TypeError(std::string(what) + ": expected int or float, got " + v.kindName());
  return v;
}

OPType Fennic::opType(FennicRFMode mode, POLARIZATION polar) {
  // The names are joined for the lookup; for example, TX with HORIZON looks up TX_HORIZON, and a
  // pair with no OPType throws KeyError.
  const std::string key = name(mode) + "_" + name(polar);
  auto op = enumFromName<OPType>(key);
  if (!op) throw KeyError("'" + key + "'");
  return *op;
}

RetType Fennic::checkSetReply(const RetType& r, const std::string& label, const std::string& subject, RetCode failCode) {
  // Success needs both an ok reply and reply data equal to 0; any other data counts as a device
  // error.
  if (r.ok() && r.RetData == Value(0)) return RetType();
  std::string msg = "[" + sn + label + subject;
  // The message shows the reply data when there is any, otherwise the reply's return code.
  if (!r.RetData.isNone())
    msg += " to device and return error: " + std::to_string(r.RetData.asInt());
  else
    msg += " to device and return error code: " + name(r.RetCode);
  _logger.error(msg);
  // The caller's failCode replaces the reply's own code.
  return RetType(failCode, msg);
}

RetType Fennic::setLOFreq(const Value& freq) {
  // The whole part, exact at any size: the device's reply judges the value.
  const std::string whole = num::wholeText(number(freq, "freq"));
  // _setPLOFreq is added only by FennicElite::_initDevCmd; on other models the table lookup in
  // invokeCmd throws.
  RetType r = invokeCmd("_setPLOFreq", Value(whole));
  return checkSetReply(r, "] Set LO: ", whole, RetCode::ERROR_UD_FREQ);
}

RetType Fennic::setRelayFastParallelMode(bool toEnable) {
  RetType q = _invoke("_queryExtTR");
  // When the device already reports the wanted state nothing is sent. A reply that is not a truth
  // value, such as a failed query, leads to the set command.
  if (q.RetData.isBool() && q.RetData.asBool() == toEnable) return RetType();
  return invokeCmd("_setExtTR", Value(toEnable ? 1 : 0));
}

RetType Fennic::getRelayFastParallelMode() { return _invoke("_queryExtTR"); }

// ---- evaluation board ---------------------------------------------------------------

PLVCORE_DEFINE_OPS(FennicEvb, Fennic) {}

void FennicEvb::construct(const DeviceArgs& a) {
  // Parent first, so getRFMode inside Fennic::construct runs before the chain map and frequency
  // below are set.
  Fennic::construct(a);
  _logger.debug(className() + " init");
  _chain_ic_map = {1};
  _freq = Value(28);
  const List tc = ints({8, 6, 2, 11});
  // The same list is handed in for both polarisations.
  _constructDefaultTC(List{Value(tc), Value(tc)});
}

// ---- elite ------------------------------------------------------------------------------

PLVCORE_DEFINE_OPS(FennicElite, Fennic) {
  ops.def("getOperatingConfig", &FennicElite::getOperatingConfig, {arg("mode")});
  ops.def("setLOFreq", &FennicElite::setLOFreq, {arg("freq")});
  ops.def("switchChannel", &FennicElite::switchChannel,
          {arg("channel", Value(0)), arg("disable", Value(false)), arg("polar", Value(POLARIZATION::DUAL))});
  ops.def("setPwrIC", &FennicElite::setPwrIC, {arg("pwr_ic"), arg("disable", Value(false))});
  ops.def("setBeamAngle", &FennicElite::setBeamAngle,
          {arg("gain_db", Value(0)), arg("theta", Value(0)), arg("phi", Value(0)),
           arg("polar", Value(POLARIZATION::DUAL))});
  ops.def("setFastParallelMode", &FennicElite::setFastParallelMode, {arg("toEnable")});
  ops.def("getFastParallelMode", &FennicElite::getFastParallelMode);
}

void FennicElite::construct(const DeviceArgs& a) {
  Fennic::construct(a);
  _logger.debug(className() + " init");
  _chain_ic_map = {1};
  _freq = Value(29.5);
  // This turns off the table preload that Fennic::construct switched on.
  _pre_load_table = false;
  // Ten seconds on the local connection, or the relay text conn_param:10 in web mode.
  setLinkTimeout(10);
}

void FennicElite::_initDevCmd() {
  Fennic::_initDevCmd();
  putCmd("_setBeam", "SETBEAM", RspType::RSP_INT);
  // Replaces the base _setAllChannel entry with another command under the same name.
  putCmd("_setAllChannel", "SWITCH_TR_POLAR_CHS", RspType::RSP_INT);
  putCmd("_setPWRIC", "TEST_PWRIC_ALL", RspType::RSP_INT);
  putCmd("_setPLOFreq", "PLO_FREQ_CTRL", RspType::RSP_INT);
  putCmd("_setExtTR", "Rel_TR", RspType::RSP_INT);
  // Decoded as a truth value, which setRelayFastParallelMode compares with the wanted state.
  putCmd("_queryExtTR", "QUERY_TR_Rel_STatus?", RspType::RSP_BOOL);
}

// Nothing to read back here: any mode is accepted and none is used.
RetType FennicElite::getOperatingConfig(const Value&) { return RetType(); }

namespace {
// A truth value as 1 or 0; an integer as it is.
std::int64_t flagValue(const Value& v) {
  // For example, True gives 1, while an int such as 2 passes through unchecked.
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isInt()) return v.asInt();
  throw TypeError(std::string("expected bool or int, got ") + v.kindName());
}
}  // namespace

RetType FennicElite::switchChannel(std::int64_t channel, const Value& disable, const Value& polar) {
  const POLARIZATION p = polarisation(polar);
  const std::int64_t flag = flagValue(disable);
  // One command switches a whole polarisation: a single channel cannot be
  // asked for without switching its neighbours too.
  if (channel != 0) {
    RetType e(RetCode::ERROR_CMD_PARAM, "Switch channel " + std::to_string(channel) +
                                            ": this edition switches whole polarisations only, use channel 0");
    _logger.error(e.msg());
    return e;
  }
  // This uses the cached _rf_mode, not a fresh query; it converts to a chip mode by name, or by a
  // query when no name matches.
  const ICMode chip = _getICRFMode(_rf_mode);
  RetType r = invokeCmd("_setAllChannel",
                        Value(fennproto::joinValues(List{Value(value(chip)), Value(_getABValue(Value(p))), Value(flag)})));
  return checkSetReply(r, "] Set all channel: ", name(chip), RetCode::ERROR_CMD);
}

RetType FennicElite::setPwrIC(std::int64_t pwr_ic, const Value& disable) {
  // Accepts 1 through 16 inclusive.
  if (pwr_ic < 1 || pwr_ic > 16) {
    RetType e(RetCode::ERROR_CMD_PARAM, "Invalid pwr_ic number, please in range of 1 ~ 16");
    _logger.error(e.msg());
    return e;
  }
  RetType r = invokeCmd("_setPWRIC", Value(fennproto::joinValues(List{Value(pwr_ic), Value(flagValue(disable))})));
  // A failure is logged and returned unchanged; unlike the other setters, the reply data is not
  // checked for 0.
  if (!r.ok()) _logger.error(r.msg());
  return r;
}

RetType FennicElite::setBeamAngle(const Value& gain_db, const Value& theta, const Value& phi, const Value& polar) {
  // These calls only check kinds; the values are sent unchanged.
  number(gain_db, "gain_db");
  number(theta, "theta");
  number(phi, "phi");
  const POLARIZATION p = polarisation(polar);
  if (p == POLARIZATION::DUAL) {
    RetType e(RetCode::ERROR_BF_BEAM, "Not allow dual setting");
    _logger.error(e.msg());
    return e;
  }
  RetType m = getRFMode();  // a refused read-back keeps _rf_mode
  if (!m.ok()) return m;
  // Converts the _rf_mode that getRFMode just refreshed.
  const FennicRFMode mode = fennicMode(_rf_mode);
  if (mode == FennicRFMode::STANDBY || mode == FennicRFMode::SLEEP) {
    RetType e(RetCode::ERROR_BF_RFMODE, "Invalid RFMode for setBeam: " + name(mode));
    _logger.error(e.msg());
    return e;
  }
  // opType throws KeyError for a mode and polarisation pair with no OPType.
  const OPType op = opType(mode, p);
  // The remainder first, so the shift cannot overflow: the same angle.
  const Value shifted =
      phi.isInt() ? Value(num::floorMod(num::floorMod(phi.asInt(), std::int64_t{360}) + 180, std::int64_t{360}))
                  : Value(num::floorMod(phi.asFloat() + 180.0, 360.0));
  // phi is sent turned by 180 degrees into 0 to 359; for example, phi 0 sends 180 and phi -90
  // sends 90.
  RetType r = invokeCmd("_setBeam", Value(fennproto::joinValues(List{gain_db, theta, shifted, Value(value(op))})));
  return checkSetReply(r, "] Set Beam: ", name(mode), RetCode::ERROR_BF_BEAM);
}

}  // namespace plvcore::vaqdev
