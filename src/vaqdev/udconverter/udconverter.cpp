/*
 * Implements the converter base shared by the board, module and box. It covers the command table
 * and the start-up that reads firmware, hardware, frequency maps and reference defaults. It also
 * provides the LO frequency, reference clock and state operations. Subclasses replace hooks such
 * as _sendUDFreqCmd, _convertToRefEnum, _setRefConfig and _convertUDState, while the public
 * operations here keep the checks and reply handling. The limit and range maps and the reference
 * records exist only for device types the start-up gives them; otherwise the accessors throw
 * KeyError. getUDState records the current reference source that the output-reference operations
 * read.
 */
#include "vaqdev/udconverter/udconverter.hpp"

#include <fmt/format.h>

#include "core/guard.hpp"
#include "core/numbers.hpp"
#include "core/settle_wait.hpp"

namespace plvcore::vaqdev {

namespace {

Value minMax(const Value& lo, const Value& hi) { return Value(Dict{{Value("min"), lo}, {Value("max"), hi}}); }

// The supported frequency at a position the device reported.
const Value& supportedAt(const RefRecord& rec, std::int64_t i, const char* source) {
  // A negative or too large index throws IndexError naming the list; for example, index 2 on
  // [10000, 100000].
  if (i < 0 || static_cast<std::size_t>(i) >= rec.supported_freq.size())
    throw IndexError(std::string("reference frequency index ") + std::to_string(i) + " is beyond the " + source +
                     " supported list " + Value(rec.supported_freq).repr());
  return rec.supported_freq[static_cast<std::size_t>(i)];
}

// The configuration member a conversion gave, as the integer to send.
std::int64_t configIndex(const Value& cfg, UD_REF source, const Value& freq) {
  // Conversions return an empty value for unknown frequencies, and that is turned into ValueError
  // here before anything is sent.
  if (!cfg.isEnum())
    throw ValueError("_convertToRefEnum gave no reference configuration for " + Value(source).str() + " and " +
                     freq.repr() + " kHz but " + cfg.repr());
  return cfg.asInt();
}

}  // namespace

// ---------------------------------------------------------------- records

Value RefRecord::toValue(bool withOutput) const {
  Dict d;
  // Only the internal record reports its output flag.
  if (withOutput) d.set(Value("output"), Value(output));
  d.set(Value("supported_freq"), Value(supported_freq));
  d.set(Value("freq"), freq);
  return Value(std::move(d));
}

RefRecord& RefConfig::at(UD_REF s) const {
  // The records are shared pointers, so this const method still returns a writable record. A
  // missing record throws KeyError.
  const auto& rec = s == UD_REF::INTERNAL ? internal : external;
  if (!rec) throw KeyError("'" + name(s) + "': no reference record of that source");
  return *rec;
}

RefRecord& RefConfig::at(std::string_view n) const {
  auto s = enumFromName<UD_REF>(n);
  // An unknown source name throws KeyError with the quoted name.
  if (!s) throw KeyError(quoteText(n));
  return at(*s);
}

Value RefConfig::toValue() const {
  Dict d;
  d.set(Value("source"), Value(source));
  if (internal) d.set(Value("INTERNAL"), internal->toValue(true));
  if (external) d.set(Value("EXTERNAL"), external->toValue(false));
  return Value(std::move(d));
}

// ---------------------------------------------------------------- table

PLVCORE_DEFINE_OPS(UDConverter, Device) {
  using C = UDConverter;
  ops.def("_initDevStruct", &C::_initDevStruct);
  ops.def("getRecommendLO", &C::getRecommendLO, {arg("freq_rf"), arg("freq_if"), arg("bandwidth")});
  ops.def("getInjectionLO", &C::getInjectionLO, {arg("freq_rf"), arg("freq_if")});
  ops.def("getUDFreqLimit", &C::getUDFreqLimit);
  ops.def("getUDFreqRange", &C::getUDFreqRange);
  ops.def("getUDFreq", &C::getUDFreq);
  ops.def("_sendUDFreqCmd", &C::_sendUDFreqCmd,
          {arg("freq_ud"), arg("freq_rf"), arg("freq_if"), arg("forceSend", Value(false))});
  ops.def("setUDFreq", &C::setUDFreq,
          {arg("freq_ud"), arg("freq_rf", Value(0)), arg("freq_if", Value(0)), arg("bandwidth", Value(100000)),
           arg("forceSend", Value(false))});
  ops.def("getHarmonic", &C::getHarmonic, {arg("freq_ud"), arg("freq_if"), arg("bandwidth")});
  ops.def("_getRefConfigList", &C::_getRefConfigList);
  ops.def("getRefFrequencyList", &C::getRefFrequencyList, {arg("source")});
  ops.def("getRefConfig", &C::getRefConfig, {arg("returnIntSource", Value(false))});
  ops.def("_convertToRefEnum", &C::_convertToRefEnum, {arg("source"), arg("ref_freq", Value(0))});
  ops.def("_setRefConfig", &C::_setRefConfig, {arg("source"), arg("type_idx")});
  ops.def("setRefSource", &C::setRefSource, {arg("source"), arg("ext_ref_freq", Value(0)), arg("timeout", Value(0))});
  ops.def("getOutputReference", &C::getOutputReference);
  ops.def("setOutputReference", &C::setOutputReference, {arg("output"), arg("ref_freq", Value(0))});
  ops.def("_transformFWState", &C::_transformFWState, {arg("value")});
  ops.def("_convertUDState", &C::_convertUDState, {arg("state")});
  ops.def("getUDState", &C::getUDState, {arg("item", Value(OzmoState::ALL)), arg("returnIntState", Value(false))});
}

// ---------------------------------------------------------------- start-up

void UDConverter::construct(const DeviceArgs& a) {
  Device::construct(a);
  _logger.debug(fmt::format("{} init", udc::kModuleName));
}

void UDConverter::_initDevCmd() {
  Device::_initDevCmd();
  _cmd_list["_queryDevType"] = {Value("GET_DEVICE_TYPE"), RspType::RSP_INT};
  _cmd_list["_getLOCapability"] = {Value("GET_LO_CAPABILITY"), RspType::RSP_STRING};
  _cmd_list["_getLORange"] = {Value("GET_LO_RANGE"), RspType::RSP_STRING};
  _cmd_list["_setLOFreq"] = {Value("SET_LO_FREQ"), RspType::RSP_STRING};
  _cmd_list["_setLOFreqNS"] = {Value("SET_LO_FREQ_NOSAVE"), RspType::RSP_STRING};
  _cmd_list["_queryFreq"] = {Value("GET_LO_FREQ"), RspType::RSP_STRING};
  _cmd_list["_getAllStatus"] = {Value("GET_ALL_STATUS"), RspType::RSP_STRING};
  _cmd_list["_getSysStatus"] = {Value("GET_SYS_STATUS"), RspType::RSP_STRING};
  _cmd_list["_getLOStatus"] = {Value("GET_LO_STATUS"), RspType::RSP_STRING};
  _cmd_list["_getRefStatus"] = {Value("GET_REF_STATUS"), RspType::RSP_STRING};
  _cmd_list["_getRefConfig"] = {Value("GET_REF_CONFIG"), RspType::RSP_STRING};
}

void UDConverter::_initDevStruct() {
  RetType fw = queryFWVer();
  // A failed version query leaves _fw_ver empty, and the log then shows "None".
  if (fw.ok()) _fw_ver = VER(fw.RetData.asText());
  _ud_type = enumFromInt<VAQDevType>(devtype);
  RetType hw = queryHWVer();
  _logger.info(name(_ud_type) + ": " + hw.str() + ", FW: " + (_fw_ver ? _fw_ver->str() : std::string("None")));

  // Types named DEV_UD_... get no frequency maps and no reference records here.
  if (!num::startsWith(name(_ud_type), "DEV_UD_")) {
    Dict limits;
    limits.set(Value("IFFreq"), minMax(Value(udc::kIFMin), Value(udc::kIFMax)));
    _ud_limit_dict = limits;
    _ud_range_dict = limits;  // a copy: the two maps are separate
    // Both fills need the IF entries above to exist. Their results are not checked, so a failed
    // query leaves only the IF bounds.
    getUDFreqLimit();
    getUDFreqRange();
    _logger.debug(fmt::format("{} init done", udc::kModuleName));
    // Defaults in kHz: internal output may be 10 or 100 MHz, external accepts 10 MHz. Both start
    // at 10 MHz, output off, with the source internal.
    _ref_internal = std::make_shared<RefRecord>(RefRecord{false, List{Value(10000), Value(100000)}, Value(10000)});
    _ref_external = std::make_shared<RefRecord>(RefRecord{false, List{Value(10000)}, Value(10000)});
    _ref = RefConfig{UD_REF::INTERNAL, _ref_internal, _ref_external};
  }
  // Virtual: the box overrides this with its own state-string query.
  RetType state = _initStateQuery();
  _logger.info("Current state: " + state.str());
}

RetType UDConverter::_initStateQuery() { return getUDState(); }

// Asks only for the reference lock, which also records the current source.
RetType UDConverter::_refLockStateQuery() { return getUDState(OzmoState::REF_LOCK, false); }

Dict& UDConverter::limitDict() {
  if (!_ud_limit_dict) throw KeyError("'_ud_limit_dict': " + name(_ud_type) + " has no frequency capability map");
  return *_ud_limit_dict;
}

Dict& UDConverter::rangeDict() {
  if (!_ud_range_dict) throw KeyError("'_ud_range_dict': " + name(_ud_type) + " has no frequency range map");
  return *_ud_range_dict;
}

RefConfig& UDConverter::refConfig() {
  if (!_ref) throw KeyError("'_ref': " + name(_ud_type) + " has no reference records");
  return *_ref;
}

RetType UDConverter::getRecommendLO(const Value&, const Value&, const Value&) {
  // Refused with a not-supported code whatever the arguments.
  return RetType(RetCode::ERROR_METHOD_NOT_SUPPORT, "getRecommendLO is deprecated");
}

RetType UDConverter::getInjectionLO(const Value& freq_rf, const Value& freq_if) {
  udc::requireNumber(freq_rf, "freq_rf");
  udc::requireNumber(freq_if, "freq_if");
  // Lower-side injection is RF minus IF, higher-side is RF plus IF: 2400000 and 70000 give LSI
  // 2330000 and HSI 2470000.
  auto combine = [&](int sign) -> double {
    if (freq_rf.isInt() && freq_if.isInt())
      // long double holds every int64 exactly: one rounding, to the result
      return static_cast<double>(static_cast<long double>(freq_rf.asInt()) +
                                 sign * static_cast<long double>(freq_if.asInt()));
    // Any float operand makes the sum plain double arithmetic.
    return freq_rf.asFloat() + sign * freq_if.asFloat();
  };
  return RetType::withData(Value(Dict{{Value("LSI"), Value(combine(-1))}, {Value("HSI"), Value(combine(1))}}));
}

RetType UDConverter::fillLimits(const char* entry, std::optional<Dict>& map, const char* mapName, const char* logLabel) {
  // Throws before any query when the device type has no maps.
  if (!map) throw KeyError(std::string("'") + mapName + "': " + name(_ud_type) + " has no frequency maps");
  RetType r = _invoke(entry);
  if (!r.ok()) return r;
  auto [lo, hi] = udc::parseLimitReply(r.RetData);
  // UD and RF get the same bounds; the IF entry is kept.
  map->set(Value("UDFreq"), minMax(Value(lo), Value(hi)));
  map->set(Value("RFFreq"), minMax(Value(lo), Value(hi)));
  const Value data(*map);
  _logger.debug(logLabel + data.str());
  return RetType::withData(data);
}

RetType UDConverter::getUDFreqLimit() {
  return fillLimits("_getLOCapability", _ud_limit_dict, "_ud_limit_dict", "UDC freq capability range: ");
}

RetType UDConverter::getUDFreqRange() {
  return fillLimits("_getLORange", _ud_range_dict, "_ud_range_dict", "Ozmo available freq range : ");
}

// ---------------------------------------------------------------- LO frequency

RetType UDConverter::getUDFreq() {
  return guarded(_logger, RetCode::ERROR_CMD, "Exception", [&]() -> RetType {
    Dict m{{Value("UDFreq"), Value(0)}, {Value("RFFreq"), Value(0)}, {Value("IFFreq"), Value(0)}};
    RetType r = _invoke("_queryFreq");
    if (!r.ok()) return r;
    const std::string& text = r.RetData.asText();
    // The reply is in Hz and is converted to kHz; an empty reply leaves UDFreq at 0.
    if (!text.empty()) m.set(Value("UDFreq"), Value(udc::khzFromHz(num::intFromText(text))));
    return RetType::withData(Value(std::move(m)));
  });
}

RetType UDConverter::_sendUDFreqCmd(const Value& freq_ud, const Value&, const Value&, bool) {
  // Only the UD frequency is sent, as Hz text; RF and IF are unused in this form.
  return invokeCmd("_setLOFreq", Value(udc::hzText(freq_ud)));
}

RetType UDConverter::getHarmonic(const Value& freq_ud, const Value& freq_if, const Value& bandwidth) {
  auto band = udc::findHarmonicBand(freq_ud, freq_if, bandwidth);
  // With no harmonic in the band, the result is OK with data false and no message.
  if (!band) return RetType(RetCode::OK, std::nullopt, Value(false));
  std::string msg = udc::harmonicMessage(freq_ud, freq_if, *band);
  _logger.warning(msg);
  // Still OK; the message and data true let setUDFreq raise the code to WARNING_HARMONIC after a
  // successful set.
  return RetType(RetCode::OK, std::move(msg), Value(true));
}

RetType UDConverter::setUDFreq(const Value& freq_ud, const Value& freq_rf, const Value& freq_if,
                               const Value& bandwidth, bool forceSend) {
  RetType ret;
  // forceSend skips both the equation check and the harmonic check, so ret stays a plain OK
  // record.
  if (!forceSend) {
    if (!udc::frequencyEquationHolds(freq_ud, freq_rf, freq_if)) {
      RetType e(RetCode::ERROR_FREQ_EQUATION, "Frequency equation error !");
      _logger.error(e.msg());
      return e;
    }
    ret = getHarmonic(freq_ud, freq_if, bandwidth);
  }
  RetType rsp = _sendUDFreqCmd(freq_ud, freq_rf, freq_if, forceSend);
  if (!rsp.ok()) return rsp;

  std::int64_t status = 0;
  std::string text;
  if (_dev_interface == DevInterface::USB) {
    // The module's frame reply carries no status; the record's code stands for it.
    status = value(rsp.RetCode);
    text = name(rsp.RetCode);
  } else {
    text = rsp.RetData.asText();
    // The status is the integer after the last comma of the text reply; a reply without a comma is
    // parsed whole.
    status = num::intFromText(num::split(text, ",").back());
  }
  _logger.info("[" + sn + "] Set freq to FW: " + text);

  RetType out = guarded(_logger, RetCode::ERROR_CMD, "Exception", [&]() -> RetType {
    // OK, WARNING and 255 count as success. A harmonic found before the send then turns the result
    // into WARNING_HARMONIC with its message.
    if (status == value(RetCode::OK) || status == value(RetCode::WARNING) || status == 255) {
      if (ret.RetData.isBool() && ret.RetData.asBool()) {
        ret.RetCode = RetCode::WARNING_HARMONIC;
        return ret;
      }
      return RetType();
    }
    // Status 254 is reported as a PLO CRC error.
    if (status == 254) return RetType(RetCode::ERROR_PLO_CRC, "PLO response CRC error");
    // Any other status is returned as the RetCode of that value.
    return RetType(enumFromInt<RetCode>(status));
  });
  // The trace is logged as "Exception"; the caller reads "exception".
  if (out.RetCode == RetCode::ERROR_CMD && out.RetMsg == std::optional<std::string>("Exception")) out.RetMsg = "exception";
  return out;
}

// ---------------------------------------------------------------- reference clock

RetType UDConverter::checkSupportedRef(const std::string& source_name, const Value& freq) {
  RefRecord& rec = refConfig().at(source_name);
  for (std::size_t i = 0; i < rec.supported_freq.size(); ++i) {
    if (rec.supported_freq[i] == freq) {
      rec.freq = freq;
      // Returns the 1-based position: 100000 in [10000, 100000] gives 2. The matched frequency
      // also becomes the record's current one.
      return RetType::withData(Value(static_cast<std::int64_t>(i + 1)));
    }
  }
  // No match leaves the record unchanged.
  return RetType(RetCode::ERROR_FREQ_RANGE, source_name + " reference source freq is not supported!");
}

RetType UDConverter::_getRefConfigList() {
  RetType r = _invoke("_getRefConfig");
  if (!r.ok()) return r;
  // The device's single reference-type integer is split into a source and an index.
  const RefType t = enumFromInt<RefType>(udc::replyInt(r.RetData));
  auto [source, index] = udc::refConfigPair(t);
  return RetType::withData(Value::list({Value(source), Value(index)}));
}

RetType UDConverter::getRefFrequencyList(UD_REF source) {
  // Throws KeyError when the device type has no reference records.
  return RetType::withData(Value(refConfig().at(source).supported_freq));
}

RetType UDConverter::getRefConfig(bool returnIntSource) {
  RetType r = _getRefConfigList();
  if (!r.ok()) return r;
  // The list is read as [source integer, index], the shape each _getRefConfigList returns.
  const UD_REF source = enumFromInt<UD_REF>(r.RetData[0].asInt());
  const std::int64_t index = r.RetData[1].asInt();
  Value freq(0);
  std::string text = "Get reference source from config: " + Value(source).str() + ", and ";
  RefConfig& refs = refConfig();
  if (source == UD_REF::INTERNAL) {
    // For the internal source, index 0 means no output and index k selects supported_freq[k - 1];
    // for example, 2 gives 100000 with the defaults.
    if (index == 0) {
      text += "not output";
    } else {
      RefRecord& rec = refs.at(UD_REF::INTERNAL);
      freq = supportedAt(rec, index - 1, "INTERNAL");
      rec.freq = freq;
      text += "output " + udc::truncatedFreqText(freq) + "kHz";
    }
  } else {
    RefRecord& rec = refs.at(UD_REF::EXTERNAL);
    // External indices are 0-based, unlike internal ones.
    freq = supportedAt(rec, index, "EXTERNAL");
    rec.freq = freq;
    text += "accept " + udc::truncatedFreqText(freq) + "kHz";
  }
  _logger.info(text);
  return RetType::withData(Value(Dict{{Value("source"), returnIntSource ? Value(value(source)) : Value(source)},
                                      {Value("freq"), freq}}));
}

Value UDConverter::_convertToRefEnum(UD_REF source, const Value& ref_freq) {
  return Value(udc::refTypeFor(source, ref_freq));
}

RetType UDConverter::_setRefConfig(UD_REF, std::int64_t type_idx) {
  // The index is appended to the set-reference text command; the source is not used in this form.
  return _sendCMD(Value(std::string(udc::kSetRefConfig) + std::to_string(type_idx)), RspType::RSP_INT);
}

RetType UDConverter::setRefSource(UD_REF source, const Value& ext_ref_freq, double timeout) {
  requireFiniteTimeout(timeout);
  const std::string target = Value(source).str();
  _logger.info("Setting reference source to " + target + ": " + udc::truncatedFreqText(ext_ref_freq) + "kHz");
  Value freq(0);
  if (source != UD_REF::INTERNAL) {
    // An external frequency must be in that source's supported list. The internal source is
    // converted with frequency 0.
    RetType c = checkSupportedRef(name(source), ext_ref_freq);
    if (!c.ok()) return c;
    freq = ext_ref_freq;
  }
  const std::int64_t cfg = configIndex(_convertToRefEnum(source, freq), source, freq);
  RetType r = _setRefConfig(source, cfg);
  if (!r.ok()) return r;
  // A timeout of 0 returns right after the set, with no confirmation wait.
  if (timeout == 0) return RetType();

  SettleResult wait = settleWait(clock(), timeout, [&] {
    RetType poll = _invoke("_getRefStatus");
    if (!poll.ok()) return false;
    // Settled once the reference status, converted like a state reply, reads back the requested
    // source; a failed poll counts as not yet settled.
    return enumFromInt<UD_REF>(_convertUDState(poll.RetData).asInt()) == source;
  });
  if (wait.settled) {
    _logger.info("Reference source changed to " + target + " successfully");
    return RetType();
  }
  // wait.elapsed is reported to one decimal.
  return RetType(RetCode::ERROR_REF_CHANGE, fmt::format("Reference source changing timeout for {:.1f}s", wait.elapsed));
}

RetType UDConverter::getOutputReference() {
  _refLockStateQuery();  // refreshes the source; its record is not needed
  RefConfig& refs = refConfig();
  _logger.info("Get reference source: " + Value(refs.source).str());
  // With an external source there is no internal output to report, so the data is false.
  if (refs.source == UD_REF::EXTERNAL) return RetType::withData(Value(false));
  RetType r = _getRefConfigList();
  if (!r.ok()) return r;
  const std::int64_t index = r.RetData[1].asInt();
  RefRecord& rec = refs.at(UD_REF::INTERNAL);
  // The output flag and current frequency follow the device's index, where 0 means off.
  rec.output = index != 0;
  if (index != 0) rec.freq = supportedAt(rec, index - 1, "INTERNAL");
  _logger.info("Internal reference source output: " + udc::truncatedFreqText(rec.freq) + "kHz");
  return RetType::withData(Value(rec.output));
}

RetType UDConverter::setOutputReference(bool output, const Value& ref_freq) {
  RefConfig& refs = refConfig();
  if (refs.source == UD_REF::EXTERNAL)
    return RetType(RetCode::ERROR_UD_STATE, "Not allow output from external reference source.");
  _logger.info(std::string("Turn ") + (output ? "ON" : "OFF") + " internal reference source output");
  Value freq(0);
  if (output) {
    _logger.info("Setting reference source output: " + udc::truncatedFreqText(ref_freq) + " kHz");
    RetType c = checkSupportedRef("INTERNAL", ref_freq);
    if (!c.ok()) return c;
    freq = ref_freq;
  }
  // The flag is recorded before the command is sent, so it stays changed even if the send fails.
  refs.at(UD_REF::INTERNAL).output = output;
  const std::int64_t cfg = configIndex(_convertToRefEnum(UD_REF::INTERNAL, freq), UD_REF::INTERNAL, freq);
  // The command carries the current source with the internal configuration. Turning output off
  // sends the configuration for frequency 0.
  RetType r = _setRefConfig(refs.source, cfg);
  if (!r.ok()) return r;
  return RetType();
}

// ---------------------------------------------------------------- state

Value UDConverter::_transformFWState(const Value& v) { return udc::transformFWState(v); }

Value UDConverter::_convertUDState(const Value& state) { return udc::convertUDStateReply(state); }

RetType UDConverter::getUDState(OzmoState item, bool returnIntState) {
  Dict states;
  // ALL uses one query whose converted reply holds the system, PLO and reference values in that
  // order.
  if (item == OzmoState::ALL) {
    RetType r = _invoke("_getAllStatus");
    if (!r.ok()) return r;
    const Value values = _convertUDState(r.RetData);
    const auto sys = enumFromInt<Ozmo_SYS>(values[0].asInt());
    const auto plo = enumFromInt<UD_PLO>(values[1].asInt());
    const auto ref = enumFromInt<UD_REF>(values[2].asInt());
    states.set(Value("SYSTEM"), Value(sys));
    states.set(Value("PLO_LOCK"), Value(plo));
    states.set(Value("REF_LOCK"), Value(ref));
    // The reference value also becomes the current source read by the output-reference operations.
    refConfig().source = ref;
  } else {
    struct Query {
      OzmoState item;
      const char* entry;
    };
    for (const Query& q : {Query{OzmoState::SYSTEM, "_getSysStatus"}, Query{OzmoState::PLO_LOCK, "_getLOStatus"},
                           Query{OzmoState::REF_LOCK, "_getRefStatus"}}) {
      // item may combine several flags. Each selected flag is queried on its own, and a failure
      // returns at once.
      if (!contains(item, q.item)) continue;
      RetType r = _invoke(q.entry);
      if (!r.ok()) return r;
      const std::int64_t v = _convertUDState(r.RetData).asInt();
      switch (q.item) {
        case OzmoState::SYSTEM: states.set(Value(name(q.item)), Value(enumFromInt<Ozmo_SYS>(v))); break;
        case OzmoState::PLO_LOCK: states.set(Value(name(q.item)), Value(enumFromInt<UD_PLO>(v))); break;
        default: {
          const auto ref = enumFromInt<UD_REF>(v);
          states.set(Value(name(q.item)), Value(ref));
          refConfig().source = ref;
        }
      }
    }
  }
  if (returnIntState)
    for (auto& kv : states) kv.second = Value(kv.second.asInt());
  _logger.debug("UDC state: " + Value(states).str());
  return RetType::withData(Value(std::move(states)));
}

}  // namespace plvcore::vaqdev
