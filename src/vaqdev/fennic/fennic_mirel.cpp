/*
 * Drives the slot-based edition, whose four slots are addressed by a bit mask built from a list of
 * slot numbers that defaults to all four. Start-up asks the device to initialise the slots, keeps
 * in init_list_ the ones that succeeded and puts only those in STANDBY, and the RF mode is read
 * per slot. Beams, attenuations and slot switching each go out as one command whose arguments are
 * joined into text, with mode and polarisation folded into an operation code where the command
 * takes one. No chip-step conversion or configuration read-back runs here. Changing the reference
 * source can wait for the LO to report lock.
 */
#include "vaqdev/fennic/fennic_mirel.hpp"

#include "core/numbers.hpp"
#include "core/settle_wait.hpp"

#include <fmt/format.h>
#include "vaqdev/fennic/fennic_protocol.hpp"

namespace plvcore::vaqdev {

// Binds each operation name to its method, with argument names and defaults. The name getRFMode
// reaches the per-slot getRFModeSlots, so callers by name get the slot form. setFlexibleBeam's
// default range runs from corner (0, 0) to (15, 15).
PLVCORE_DEFINE_OPS(FennicMirel, Fennic) {
  const Value all(FennicMirel::allSlots());
  ops.def("_convertDictToList", &FennicMirel::_convertDictToList, {arg("slots")});
  ops.def("_initBF", &FennicMirel::_initBF, {arg("slots", all)});
  ops.def("getInitStatus", &FennicMirel::getInitStatus);
  ops.def("getRFMode", &FennicMirel::getRFModeSlots, {arg("slots", all)});
  ops.def("getOperatingConfig", &FennicMirel::getOperatingConfig, {arg("mode")});
  ops.def("setRFMode", &FennicMirel::setRFMode, {arg("mode"), arg("slots", all)});
  ops.def("getFrequencyList", &FennicMirel::getFrequencyList, {arg("force_refresh", Value(false))});
  ops.def("setOperatingFreq", &FennicMirel::setOperatingFreq, {arg("freq")});
  ops.def("setLOFreq", &FennicMirel::setLOFreq, {arg("freq")});
  ops.def("getCaliTable", &FennicMirel::getCaliTable, {arg("slots", all)});
  const Value standby(FennicRFMode::STANDBY), dual(POLARIZATION::DUAL);
  ops.def("setBeamAngle", &FennicMirel::setBeamAngle,
          {arg("gain_att_step", Value(0)), arg("theta", Value(0)), arg("phi", Value(0)), arg("mode", standby),
           arg("polar", dual), arg("slots", all)});
  ops.def("setFlexibleBeam", &FennicMirel::setFlexibleBeam,
          {arg("gain_att_step", Value(0)), arg("theta", Value(0)), arg("phi", Value(0)), arg("mode", standby),
           arg("polar", dual),
           arg("beam_range", Value(List{Value::tuple({Value(0), Value(0)}), Value::tuple({Value(15), Value(15)})}))});
  ops.def("_setBeamBase", &FennicMirel::_setBeamBase,
          {arg("gain_att_step"), arg("theta"), arg("phi"), arg("mode"), arg("polar"), arg("beam_range")});
  ops.def("setAmpAttenuation", &FennicMirel::setAmpAttenuation,
          {arg("mode"), arg("polar", dual), arg("att_com", Value(15)), arg("att_ele", Value(15)), arg("slots", all)});
  ops.def("setUdAttenuation", &FennicMirel::setUdAttenuation,
          {arg("mode"), arg("polar", dual), arg("ud_att_step", Value(15)), arg("slots", all)});
  ops.def("disableSlot", &FennicMirel::disableSlot,
          {arg("disable", Value(false)), arg("mode", standby), arg("polar", dual), arg("slots", all)});
  ops.def("getUDState", &FennicMirel::getUDState, {arg("returnIntState", Value(false))});
  ops.def("getRefConfig", &FennicMirel::getRefConfig, {arg("returnIntSource", Value(false))});
  ops.def("_setRefConfig", &FennicMirel::_setRefConfig, {arg("source")});
  ops.def("setRefSource", &FennicMirel::setRefSource,
          {arg("source"), arg("ext_ref_freq", Value(100000)), arg("timeout", Value(0))});
  ops.def("setFastParallelMode", &FennicMirel::setFastParallelMode, {arg("toEnable")});
  ops.def("getFastParallelMode", &FennicMirel::getFastParallelMode);
}

// Slot numbers 1 to 4, the default of every `slots` argument.
List FennicMirel::allSlots() { return List{Value(1), Value(2), Value(3), Value(4)}; }

void FennicMirel::construct(const DeviceArgs& a) {
  // Fennic::construct ends with this edition's getRFMode(), per slot.
  Fennic::construct(a);
  // One chain holding one chip. The chosen frequency starts at 28, one of three supported values.
  _chain_ic_map = {1};
  _freq = Value(28);
  _supported_freq = List{Value(26.5), Value(28), Value(29.5)};
  // The mode list read by Fennic::construct's getRFMode is dropped, and no slot counts as
  // initialised until _initBF runs. The _rf_mode that was read stays.
  init_list_.clear();
  _rf_mode_list.clear();
  // No tables are loaded at start-up.
  _pre_load_table = false;
  auto perPolar = [] {
    return Value(Dict{{name(POLARIZATION::HORIZON), Value(List{})}, {name(POLARIZATION::VERTICAL), Value(List{})}});
  };
  // Only the keys of this shape matter: getCaliTable walks its modes and polarisations to build
  // each slot's entry.
  _cali_tbl_L2 = Dict{{name(FennicRFMode::TX), perPolar()}, {name(FennicRFMode::RX), perPolar()}};
  _cali_tbl = Dict{{"theta_max", Value(60)}};
  _logger.debug(className() + " init");
  setLinkTimeout(20);
}

// The base commands come first, then this edition's keys. Each key maps to the device's command
// text and the reply type the reply is parsed as; a key the base already has is replaced.
void FennicMirel::_initDevCmd() {
  Fennic::_initDevCmd();
  putCmd("_initBFRed", "INIT", RspType::RSP_INT);
  putCmd("_getCali", "GET_CALI_TABLE", RspType::RSP_STRING);
  putCmd("_setBeam", "SETBEAM", RspType::RSP_INT);
  putCmd("_disableSlot", "DISable_SLOT", RspType::RSP_INT);
  putCmd("_setPLOFreq", "PLO_FREQ_CTRL", RspType::RSP_INT);
  putCmd("_getLOStatus", "GET_LO_STATUS", RspType::RSP_STRING);
  putCmd("_getRefConfig", "GET_REF_CONFIG", RspType::RSP_STRING);
  putCmd("_setExtTR", "Rel_TR", RspType::RSP_INT);
  putCmd("_queryExtTR", "QUERY_TR_Rel_STatus?", RspType::RSP_BOOL);
  putCmd("_setAmpIC", "AMP_IC_CTRL", RspType::RSP_INT);
  putCmd("_setUdicTXAtt", "TX_USER_ATT", RspType::RSP_INT);
  putCmd("_setUdicRXAtt", "RX_USER_ATT", RspType::RSP_INT);
}

// Turns a slot list into the device bit mask through fennproto::slotMask; every slot argument goes
// out in this form.
std::int64_t FennicMirel::_convertDictToList(const List& slots) { return fennproto::slotMask(slots); }

// Sends the mask of the requested slots; the reply's integer is read as a mask of failed slots.
RetType FennicMirel::_initBF(const List& slots) {
  const std::int64_t mask = _convertDictToList(slots);
  RetType r = invokeCmd("_initBFRed", Value(mask));
  // A slot is initialised when it was asked for and the reply does not mark
  // it failed; bits outside the mask name no slot of this request.
  const std::int64_t done = mask & ~r.RetData.asInt();
  init_list_ = fennproto::slotsOfBits(done);
  // The slots are compared by count, not by identity. All requested slots initialised gives their
  // list; none is an error; a partial set is still a success with the subset, after a warning.
  if (init_list_.size() == slots.size()) return RetType::withData(Value(init_list_));
  if (init_list_.empty()) return RetType(RetCode::ERROR_INIT_OBJECT, "all slots init failed");
  _logger.warning("Assign slots: " + Value(slots).repr() + ", but only init slots: " + Value(init_list_).repr());
  return RetType::withData(Value(init_list_));
}

// The slots kept by the last _initBF; the list is empty before it.
RetType FennicMirel::getInitStatus() const { return RetType::withData(Value(init_list_)); }

// Refused unless communication is established. After init, only the slots that succeeded are put
// in STANDBY.
RetType FennicMirel::_instanceInit() {
  if (!_checkState(DevInitState::ST_COMM))
    return RetType(RetCode::ERROR_INIT_OBJECT,
                   "Current state:" + name(DevInitState::ST_COMM) + " not ready, can't process init");
  RetType r = _initBF(allSlots());
  _logger.info("initBF result: " + name(r.RetCode) + ":" + r.RetData.str());
  if (!r.ok()) {
    _logger.error("Init failed due to: " + r.msg());
    return r;
  }
  return setRFMode(Value(FennicRFMode::STANDBY), r.RetData.items());
}

RetType FennicMirel::getRFModeSlots(const List& slots) {
  const std::int64_t mask = _convertDictToList(slots);
  // The reply is comma-separated chip-mode integers. Empty fields are skipped, and each chip mode
  // must name a FennicRFMode member or ValueError is raised.
  RetType r = invokeCmd("_queryICMode", Value(mask));
  if (!r.ok()) return r;
  const std::string text = r.RetData.asText();
  _logger.debug("Get ICMode: " + text);
  List modes;
  for (const auto& f : num::split(text, ",")) {
    if (num::strip(f).empty()) continue;
    const ICMode ic = enumFromInt<ICMode>(num::intFromText(f));
    auto m = enumFromName<FennicRFMode>(name(ic));
    if (!m) throw ValueError("chip mode " + name(ic) + " has no FennicRFMode");
    modes.push_back(Value(value(*m)));
  }
  if (modes.empty()) throw ValueError("chip mode reply '" + text + "' names no mode");
  _logger.debug("Get FennicRFMode enum : " + Value(modes).repr());
  // The whole list is kept, and the first slot's mode becomes the current RF mode.
  _rf_mode_list = modes;
  _rf_mode = Value(enumFromInt<FennicRFMode>(modes.front().asInt()));
  Dict out;
  // Keys are the slots' text forms. A slot beyond the reply's count gets the first mode: three
  // slots with a two-field reply give the third slot the first field's mode.
  for (std::size_t i = 0; i < slots.size(); ++i) out.set(Value(slots[i].str()), i < modes.size() ? modes[i] : modes.front());
  return RetType::withData(Value(std::move(out)));
}

// Nothing to read back here: any mode is accepted and none is used.
RetType FennicMirel::getOperatingConfig(const Value&) { return RetType(); }

// Without slots, the box's setRFMode gets all four.
RetType FennicMirel::setRFMode(const Value& mode, const std::optional<List>& slots) {
  return Vexa::setRFMode(mode, slots ? *slots : allSlots());
}

// ---- frequency, LO, calibration table, beams ------------------------------------------

RetType FennicMirel::getFrequencyList(bool) { return RetType::withData(Value(_supported_freq)); }

// Matches by real value, so int 28 matches 28.0. A value such as 27 gives ERROR_FREQ_RANGE and
// leaves _freq unchanged.
RetType FennicMirel::setOperatingFreq(const Value& freq) {
  number(freq, "freq");
  for (const auto& f : _supported_freq)
    if (f.asFloat() == freq.asFloat()) {
      // Kept as given, so that getOperatingFreq reports what was accepted.
      _freq = freq;
      return RetType();
    }
  RetType e(RetCode::ERROR_FREQ_RANGE,
            "Freq: " + freq.str() + " is invalid, available frequency range is " + Value(_supported_freq).repr());
  _logger.error(e.msg());
  return e;
}

// Each slot gets the fixed pair [-8, 0] for every mode and polarisation in _cali_tbl_L2. Slots are
// keyed by their text form, and entries from earlier calls stay in the table.
RetType FennicMirel::getCaliTable(const List& slots) {
  _cali_tbl.set(Value("theta_max"), Value(60));
  const Value pair(List{Value(-8), Value(0)});
  for (const auto& slot : slots) {
    Dict entry;
    for (const auto& [mode, polars] : _cali_tbl_L2) {
      Dict perPolar;
      for (const auto& [polar, list] : polars.asDict()) perPolar.set(polar, pair);
      entry.set(mode, Value(std::move(perPolar)));
    }
    _cali_tbl.set(slot.isText() ? slot : Value(slot.str()), Value(std::move(entry)));
  }
  _logger.debug("CaliTable: " + Value(_cali_tbl).repr());
  return RetType::withData(Value(_cali_tbl));
}

// The slot mask travels as the int form of beam_range.
RetType FennicMirel::setBeamAngle(const Value& gain_att_step, const Value& theta, const Value& phi, const Value& mode,
                                  const Value& polar, const List& slots) {
  return _setBeamBase(gain_att_step, theta, phi, mode, polar, Value(_convertDictToList(slots)));
}

RetType FennicMirel::setFlexibleBeam(const Value& gain_att_step, const Value& theta, const Value& phi,
                                     const Value& mode, const Value& polar, const List& beam_range) {
  return _setBeamBase(gain_att_step, theta, phi, mode, polar, Value(beam_range));
}

RetType FennicMirel::_setBeamBase(const Value& gain_att_step, const Value& theta, const Value& phi, const Value& mode,
                                  const Value& polar, const Value& beam_range) {
  number(gain_att_step, "gain_att_step");
  number(theta, "theta");
  number(phi, "phi");
  const POLARIZATION p = polarisation(polar);
  if (p == POLARIZATION::DUAL) {
    RetType e(RetCode::ERROR_BF_BEAM, "Not allow dual setting");
    _logger.error(e.msg());
    return e;
  }
  const FennicRFMode m = fennicMode(mode);
  if (auto refused = refusedMode(m)) return *refused;
  // The order is gain step, theta, phi and operation code, then either the slot mask or the two
  // range corners flattened. The default range appends 0, 0, 15, 15.
  List values{gain_att_step, theta, phi, Value(value(opType(m, p)))};
  if (beam_range.isInt()) {
    values.push_back(beam_range);
  } else if (beam_range.isList()) {
    const List& corners = beam_range.items();
    if (corners.size() == 2)
      for (const auto& corner : corners) {
        if (!corner.isSequence()) throw TypeError("a range entry must be a pair, not " + std::string(corner.kindName()));
        values.push_back(corner.items().at(0));
        values.push_back(corner.items().at(1));
      }
  } else {
    throw TypeError(std::string("beam_range: expected int or list, got ") + beam_range.kindName());
  }
  RetType r = invokeCmd("_setBeam", Value(fennproto::joinValues(values)));
  // Success needs an OK reply with data 0; otherwise checkSetReply logs and returns ERROR_BF_BEAM.
  return checkSetReply(r, "] Set Beam: ", name(m), RetCode::ERROR_BF_BEAM);
}

// ---- attenuation, slots, LO state, reference ------------------------------------------------

std::optional<RetType> FennicMirel::refusedMode(FennicRFMode m) {
  // Only STANDBY and SLEEP are refused; any other mode passes with no value.
  if (m != FennicRFMode::STANDBY && m != FennicRFMode::SLEEP) return std::nullopt;
  RetType e(RetCode::ERROR_BF_RFMODE, "Invalid RFMode for setBeam: " + name(m));
  _logger.error(e.msg());
  return e;
}

// Only the reply's code is checked. A refused command becomes ERROR_CMD, whose text ends with the
// name of that code.
RetType FennicMirel::attReply(const RetType& r, const char* format) {
  if (r.ok()) return RetType();
  RetType e(RetCode::ERROR_CMD, std::string(format) + name(r.RetCode));
  _logger.error(e.msg());
  return e;
}

RetType FennicMirel::setAmpAttenuation(const Value& mode, const Value& polar, const Value& att_com,
                                       const Value& att_ele, const List& slots) {
  const POLARIZATION p = polarisation(polar);
  const FennicRFMode m = fennicMode(mode);
  if (auto refused = refusedMode(m)) return *refused;
  number(att_com, "att_com");
  number(att_ele, "att_ele");
  const std::int64_t mask = _convertDictToList(slots);
  const auto has = [p](POLARIZATION one) { return (value(p) & value(one)) != 0; };
  // The order is mask and chip-mode code, then for horizontal and then vertical: four element
  // attenuations and one common attenuation, with zeros for a polarisation not asked for. For
  // example, HORIZON with att_ele 3 and att_com 5 gives mask, mode, 3, 3, 3, 3, 5, 0, 0, 0, 0, 0.
  List values{Value(mask), Value(value(_getICRFMode(Value(m))))};
  for (POLARIZATION one : {POLARIZATION::HORIZON, POLARIZATION::VERTICAL}) {
    const Value ele = has(one) ? att_ele : Value(0);
    for (int k = 0; k < 4; ++k) values.push_back(ele);
    values.push_back(has(one) ? att_com : Value(0));
  }
  return attReply(invokeCmd("_setAmpIC", Value(fennproto::joinValues(values))),
                  "Set Amp att to device and return error code: ");
}

RetType FennicMirel::setUdAttenuation(const Value& mode, const Value& polar, const Value& ud_att_step,
                                      const List& slots) {
  // The polarisation is only validated; neither attenuation command carries one.
  polarisation(polar);
  const FennicRFMode m = fennicMode(mode);
  if (auto refused = refusedMode(m)) return *refused;
  List values{Value(_convertDictToList(slots))};
  RetType r;
  // TX takes a pair of numbers and any other accepted mode takes one int; each has its own device
  // command.
  if (m == FennicRFMode::TX) {
    if (!ud_att_step.isSequence())
      throw TypeError(std::string("ud_att_step of TX: expected a pair, got ") + ud_att_step.kindName());
    if (ud_att_step.items().size() != 2)
      throw ValueError("ud_att_step of TX: expected a pair, got " + std::to_string(ud_att_step.items().size()) + " values");
    values.push_back(number(ud_att_step.items()[0], "ud_att_step"));
    values.push_back(number(ud_att_step.items()[1], "ud_att_step"));
    r = invokeCmd("_setUdicTXAtt", Value(fennproto::joinValues(values)));
  } else {
    if (!ud_att_step.isInt()) throw TypeError(std::string("ud_att_step of RX: expected int, got ") + ud_att_step.kindName());
    values.push_back(ud_att_step);
    r = invokeCmd("_setUdicRXAtt", Value(fennproto::joinValues(values)));
  }
  return attReply(r, "Set UDIC att to device and return error code: ");
}

RetType FennicMirel::disableSlot(bool disable, const Value& mode, const Value& polar, const List& slots) {
  const FennicRFMode m = fennicMode(mode);
  if (auto refused = refusedMode(m)) return *refused;
  const OPType op = opType(m, polarisation(polar));
  // The values are the flag, the operation code of mode and polarisation (DUAL has none, so
  // KeyError), and then the slot mask.
  const List values{Value(disable ? 1 : 0), Value(value(op)), Value(_convertDictToList(slots))};
  return attReply(invokeCmd("_disableSlot", Value(fennproto::joinValues(values))), "Disable failed: ");
}

RetType FennicMirel::getUDState(bool returnIntState) {
  RetType r = _invoke("_getLOStatus");
  if (!r.ok()) return r;
  // The LO status text is parsed as a UD_PLO integer and returned as its int or as the enumeration
  // member.
  const UD_PLO state = enumFromInt<UD_PLO>(num::intFromText(r.RetData.asText()));
  r.RetData = returnIntState ? Value(value(state)) : Value(state);
  return r;
}

RetType FennicMirel::getRefConfig(bool returnIntSource) {
  RetType r = _invoke("_getRefConfig");
  if (!r.ok()) return r;
  const UD_REF source = enumFromInt<UD_REF>(num::intFromText(r.RetData.asText()));
  _logger.info("Get reference source: " + Value(source).str());
  return RetType::withData(returnIntSource ? Value(value(source)) : Value(source));
}

RetType FennicMirel::_setRefConfig(UD_REF source) {
  // Sent as raw text through _sendCMD rather than the command table, with the source's integer
  // appended.
  return _sendCMD(Value("SET_REF_CONFIG " + std::to_string(value(source))), RspType::RSP_INT);
}

RetType FennicMirel::setRefSource(const Value& source, const Value& ext_ref_freq, const Value& timeout) {
  // Accepts either a UD_REF member or an int of one.
  const UD_REF target = source.isEnumOf<UD_REF>() ? static_cast<UD_REF>(source.asInt())
                                                  : enumFromInt<UD_REF>(source.asInt());
  number(ext_ref_freq, "ext_ref_freq");
  number(timeout, "timeout");
  requireFiniteTimeout(timeout.asFloat());
  // ext_ref_freq is checked and shown in this log line only; it is never sent.
  _logger.info("Setting reference source to " + Value(target).str() + ": " + num::wholeText(ext_ref_freq) + "kHz");
  RetType r = _setRefConfig(target);
  if (!r.ok()) return r;
  // A zero timeout returns once the device took the command, without polling the LO.
  if (timeout.asFloat() == 0) return r;
  // Settled once the PLO reports lock on two polls in a row.
  const SettleResult w = settleWait(clock(), timeout.asFloat(), [this] {
    RetType poll = _invoke("_getLOStatus");
    // A refused poll counts as not locked, so the wait goes on.
    if (!poll.ok()) return false;
    return enumFromInt<UD_PLO>(num::intFromText(poll.RetData.asText())) == UD_PLO::LOCK;
  });
  if (w.settled) {
    _logger.info("Reference source changed to " + Value(target).str() + " successfully");
    return RetType();
  }
  // The elapsed time is shown with one decimal, so 5.04 s appears as 5.0.
  return RetType(RetCode::ERROR_REF_CHANGE, fmt::format("Reference source changing timeout for {:.1f}s", w.elapsed));
}

}  // namespace plvcore::vaqdev
