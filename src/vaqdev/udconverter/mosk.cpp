/*
 * Adds the converter board's operations and text commands on top of the converter base.
 * Construction runs the shared start-up, then adds 100 MHz to the external reference list.
 * querySN, getLOConfig and setLOConfig each send command-table entries through _invoke or
 * invokeCmd and reshape the reply.
 */
#include "vaqdev/udconverter/mosk.hpp"

#include <fmt/format.h>

#include "core/numbers.hpp"
#include "vaqdev/registry.hpp"

namespace plvcore::vaqdev {

namespace {
constexpr const char* kModuleName = "DevMosk";
constexpr std::int64_t kExternal100M = 100000;  // kHz
}  // namespace

PLVCORE_DEFINE_OPS(Mosk, UDConverter) {
  using C = Mosk;
  ops.def("querySN", &C::querySN, {arg("sn_type", Value(UD_SN_TYPE::TARROW))});
  ops.def("getLOConfig", &C::getLOConfig, {arg("returnIntValue", Value(false))});
  ops.def("setLOConfig", &C::setLOConfig, {arg("config")});
}

void Mosk::construct(const DeviceArgs& a) {
  UDConverter::construct(a);
  _logger.debug(fmt::format("{} init", kModuleName));
  _dfu_support = true;
  _initDevStruct();
  // Needs the reference records made at start-up, otherwise refConfig() throws KeyError. With the
  // base defaults the external list becomes [10000, 100000] kHz, so setRefSource accepts 100 MHz
  // as an external frequency.
  refConfig().at(UD_REF::EXTERNAL).supported_freq.emplace_back(kExternal100M);
}

void Mosk::_initDevCmd() {
  UDConverter::_initDevCmd();
  _cmd_list["_qSN"] = {Value("GET_TARROW_SN"), RspType::RSP_STRING};
  _cmd_list["_qModSN"] = {Value("GET_MODULE_SN"), RspType::RSP_STRING};
  _cmd_list["_getLOConfig"] = {Value("GET_LO_CONFIG"), RspType::RSP_STRING};
  _cmd_list["_setLOConfig"] = {Value("SET_LO_CONFIG"), RspType::RSP_STRING};
}

RetType Mosk::querySN(UD_SN_TYPE sn_type) {
  Dict serials;
  struct Kind {
    UD_SN_TYPE kind;
    const char* entry;
  };
  for (const Kind& k : {Kind{UD_SN_TYPE::TARROW, "_qSN"}, Kind{UD_SN_TYPE::UD_MODULE, "_qModSN"}}) {
    // sn_type may hold both kinds. A failed query returns its record at once, and any serial
    // already read is dropped.
    if (!contains(sn_type, k.kind)) continue;
    RetType r = _invoke(k.entry);
    if (!r.ok()) return r;
    serials.set(Value(name(k.kind)), r.RetData);
  }
  // A single kind yields the bare serial text, not a one-entry map.
  if (serials.size() == 1) return RetType::withData(serials.begin()->second);
  return RetType::withData(Value(std::move(serials)));
}

RetType Mosk::getLOConfig(bool returnIntValue) {
  RetType r = _invoke("_getLOConfig");
  if (!r.ok()) return r;
  const std::int64_t v = udc::replyInt(r.RetData);
  // The reply integer is returned as a UD_LO_CONFIG member unless the caller asks for the raw
  // integer.
  const Value lo = returnIntValue ? Value(v) : Value(enumFromInt<UD_LO_CONFIG>(v));
  r.RetData = Value(Dict{{Value("lo"), lo}});
  _logger.info("Get LO config: " + r.RetData.str());
  return r;
}

RetType Mosk::setLOConfig(UD_LO_CONFIG config) {
  _logger.info("Setting LO config to " + Value(config).str());
  RetType r = invokeCmd("_setLOConfig", Value(std::to_string(value(config))));
  // The reply data is discarded, so success is reported as a plain OK record.
  if (!r.ok()) return r;
  return RetType();
}

}  // namespace plvcore::vaqdev

PLVCORE_DEVICE_MODULE(registrar) { registrar.add<plvcore::vaqdev::Mosk>("Mosk"); }
