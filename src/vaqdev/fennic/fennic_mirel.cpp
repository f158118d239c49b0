#include "vaqdev/fennic/fennic_mirel.hpp"

#include "core/numbers.hpp"
#include "vaqdev/fennic/fennic_protocol.hpp"

namespace plvcore::vaqdev {

PLVCORE_DEFINE_OPS(FennicMirel, Fennic) {
  const Value all(FennicMirel::allSlots());
  ops.def("_convertDictToList", &FennicMirel::_convertDictToList, {arg("slots")});
  ops.def("_initBF", &FennicMirel::_initBF, {arg("slots", all)});
  ops.def("getInitStatus", &FennicMirel::getInitStatus);
  ops.def("getRFMode", &FennicMirel::getRFModeSlots, {arg("slots", all)});
  ops.def("getOperatingConfig", &FennicMirel::getOperatingConfig, {arg("mode")});
  ops.def("setRFMode", &FennicMirel::setRFMode, {arg("mode"), arg("slots", all)});
}

List FennicMirel::allSlots() { return List{Value(1), Value(2), Value(3), Value(4)}; }

void FennicMirel::construct(const DeviceArgs& a) {
  // Fennic::construct ends with this edition's getRFMode(), per slot.
  Fennic::construct(a);
  _chain_ic_map = {1};
  _freq = Value(28);
  _supported_freq = List{Value(26.5), Value(28), Value(29.5)};
  init_list_.clear();
  _rf_mode_list.clear();
  _pre_load_table = false;
  auto perPolar = [] {
    return Value(Dict{{name(POLARIZATION::HORIZON), Value(List{})}, {name(POLARIZATION::VERTICAL), Value(List{})}});
  };
  _cali_tbl_L2 = Dict{{name(FennicRFMode::TX), perPolar()}, {name(FennicRFMode::RX), perPolar()}};
  _cali_tbl = Dict{{"theta_max", Value(60)}};
  _logger.debug(className() + " init");
  if (_web_callback)
    _sendCMD(Value("conn_param:20"));
  else if (connection)
    connection->setConnTimeout(20);
}

void FennicMirel::_initDevCmd() {
  Fennic::_initDevCmd();
  auto put = [this](const char* key, const char* text, RspType rsp) { _cmd_list[key] = {Value(text), rsp}; };
  put("_initBFRed", "INIT", RspType::RSP_INT);
  put("_getCali", "GET_CALI_TABLE", RspType::RSP_STRING);
  put("_setBeam", "SETBEAM", RspType::RSP_INT);
  put("_disableSlot", "DISable_SLOT", RspType::RSP_INT);
  put("_setPLOFreq", "PLO_FREQ_CTRL", RspType::RSP_INT);
  put("_getLOStatus", "GET_LO_STATUS", RspType::RSP_STRING);
  put("_getRefConfig", "GET_REF_CONFIG", RspType::RSP_STRING);
  put("_setExtTR", "Rel_TR", RspType::RSP_INT);
  put("_queryExtTR", "QUERY_TR_Rel_STatus?", RspType::RSP_BOOL);
  put("_setAmpIC", "AMP_IC_CTRL", RspType::RSP_INT);
  put("_setUdicTXAtt", "TX_USER_ATT", RspType::RSP_INT);
  put("_setUdicRXAtt", "RX_USER_ATT", RspType::RSP_INT);
}

std::int64_t FennicMirel::_convertDictToList(const List& slots) { return fennproto::slotMask(slots); }

RetType FennicMirel::_initBF(const List& slots) {
  const std::int64_t mask = _convertDictToList(slots);
  RetType r = invokeCmd("_initBFRed", Value(mask));
  // A slot is initialised when it was asked for and the reply does not mark
  // it failed; bits outside the mask name no slot of this request.
  const std::int64_t done = mask & ~r.RetData.asInt();
  init_list_ = fennproto::slotsOfBits(done);
  if (init_list_.size() == slots.size()) return RetType::withData(Value(init_list_));
  if (init_list_.empty()) return RetType(RetCode::ERROR_INIT_OBJECT, "all slots init failed");
  _logger.warning("Assign slots: " + Value(slots).repr() + ", but only init slots: " + Value(init_list_).repr());
  return RetType::withData(Value(init_list_));
}

RetType FennicMirel::getInitStatus() const { return RetType::withData(Value(init_list_)); }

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
  _rf_mode_list = modes;
  _rf_mode = Value(enumFromInt<FennicRFMode>(modes.front().asInt()));
  Dict out;
  for (std::size_t i = 0; i < slots.size(); ++i) out.set(Value(slots[i].str()), i < modes.size() ? modes[i] : modes.front());
  return RetType::withData(Value(std::move(out)));
}

RetType FennicMirel::getOperatingConfig(const Value& mode) {
  fennicMode(mode);  // accepted, not used; an unknown value still fails
  return RetType();
}

RetType FennicMirel::setRFMode(const Value& mode, const std::optional<List>& slots) {
  return Vexa::setRFMode(mode, slots ? *slots : allSlots());
}

}  // namespace plvcore::vaqdev
