/*
 * Drives the converter module over USB with binary frames in place of the base's text commands.
 * Construction forces the USB interface and runs the shared start-up, which reaches the identity,
 * limit and range overrides here. It then raises the IF ceiling in both frequency maps. Each query
 * entry is a prebuilt frame whose zero payload sizes the reply. Replies come back as byte lists
 * that the helpers below turn into text, versions, limits or frequencies. Setting the LO checks
 * every requested frequency against the range map, but only the UD value is sent.
 */
#include "vaqdev/udconverter/ozmo.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/numbers.hpp"
#include "vaqdev/registry.hpp"

namespace plvcore::vaqdev {

namespace {

constexpr const char* kModuleName = "DevOzmo";
constexpr std::int64_t kIFMax = 10000000;  // kHz; the module's IF reaches 10 GHz

Value minMax(const Value& lo, const Value& hi) { return Value(Dict{{Value("min"), lo}, {Value("max"), hi}}); }

// "b0.b1..." of a reply payload.
std::string dottedBytes(const Value& payload) {
  // A reply [3, 1] gives "3.1"; an empty reply gives an empty string.
  std::string out;
  for (const Value& b : payload.items()) {
    if (!out.empty()) out += '.';
    out += std::to_string(b.asInt());
  }
  return out;
}

// One character per reply byte: the character of that code, as UTF-8.
std::string charactersOf(const Value& payload) {
  std::string out;
  for (const Value& b : payload.items()) {
    const std::int64_t c = b.asInt();
    // Only 0 to 255 are accepted; any other value throws, and no text is returned.
    if (c < 0 || c > 0xFF) throw ValueError("reply value " + std::to_string(c) + " is not a byte");
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Codes 0x80 to 0xFF become two-byte UTF-8: 0xE9 gives 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The requested value in the range message: its whole part, as "%d" writes
// it, exact at any size; NaN and the infinities by name, since they too are
// refused with this message.
std::string wholeText(const Value& v) {
  // Non-finite floats have no whole part, so they are written by name instead.
  if (v.isFloat() && !std::isfinite(v.asFloat())) return num::floatText(v.asFloat());
  return num::wholeText(v);
}

}  // namespace

PLVCORE_DEFINE_OPS(Ozmo, UDConverter) {
  ops.def("queryDevType", &Ozmo::queryDevType);
  ops.def("querySN", &Ozmo::querySN);
}

void Ozmo::construct(const DeviceArgs& a) {
  // The arguments are copied, so the caller's copy keeps its own interface.
  DeviceArgs usb = a;
  usb.devinterface = DevInterface::USB;
  UDConverter::construct(usb);
  _logger.debug(fmt::format("{} init", kModuleName));
  _initDevStruct();
  // Runs after the start-up so it replaces the base's IF bounds in both maps. Both maps must
  // already exist, otherwise the accessors throw KeyError.
  limitDict().set(Value("IFFreq"), minMax(Value(udc::kIFMin), Value(kIFMax)));
  rangeDict().set(Value("IFFreq"), minMax(Value(udc::kIFMin), Value(kIFMax)));
}

void Ozmo::_initDevCmd() {
  struct Query {
    const char* key;
    std::int64_t id;
    std::int64_t replyBytes;
  };
  static const Query kQueries[] = {
      {"_reboot", 0x0050, 0},          {"_queryDevType", 0x1000, 1}, {"_qSN", 0x1001, 16},
      {"_qHWVer", 0x1010, 2},          {"_qFWVer", 0x1020, 4},       {"_getLOCapability", 0x1030, 8},
      {"_getLORange", 0x1031, 8},      {"_getAllStatus", 0x1040, 4}, {"_getSysStatus", 0x1041, 1},
      {"_getLOStatus", 0x1042, 1},     {"_getRefStatus", 0x1043, 1}, {"_queryFreq", 0x1100, 4},
      {"_getRefConfig", 0x1200, 2},
  };
  // The base's text entries are not inherited. Each key maps to a frame made of the query id and
  // replyBytes zero bytes; for example "_qSN" carries sixteen.
  for (const Query& q : kQueries)
    _cmd_list[q.key] = {Value(genCMD(Value(q.id), Value(List(static_cast<std::size_t>(q.replyBytes), Value(0))))),
                        RspType::RSP_LIST};
}

Bytes Ozmo::genCMD(const Value& header, const Value& payload) const { return udc::moduleFrame(header, payload, _endian); }

RetType Ozmo::sendCMDBytes(const Value& header, const Value& payload) {
  return _sendCMD(Value(genCMD(header, payload)), RspType::RSP_LIST);
}

// ---------------------------------------------------------------- identity

RetType Ozmo::queryDevType() {
  RetType r = _invoke("_queryDevType");
  if (!r.ok()) return r;
  // The one-byte reply is unwrapped to its single value; an empty reply throws from at().
  Value first = r.RetData.items().at(0);
  r.RetData = std::move(first);
  if (_logger.debugEnabled()) _logger.debug("queryDevType: " + r.RetData.str());
  return r;
}

RetType Ozmo::querySN() {
  RetType r = _invoke("_qSN");
  if (!r.ok()) return r;
  // Sixteen reply bytes become sixteen characters, and NUL bytes are kept.
  r.RetData = Value(charactersOf(r.RetData));
  _logger.debug("querySN: " + r.RetData.asText());
  return r;
}

RetType Ozmo::queryHWVer() {
  RetType r = _invoke("_qHWVer");
  if (r.ok()) r.RetData = Value(dottedBytes(r.RetData));
  return r;
}

RetType Ozmo::queryFWVer() {
  RetType r = _invoke("_qFWVer");
  // The four version bytes are joined with dots and then normalised through VER.
  if (r.ok()) r.RetData = Value(VER(dottedBytes(r.RetData)).str());
  return r;
}

// ---------------------------------------------------------------- capability, range, frequency

RetType Ozmo::fillLimits(const char* entry, Dict& map, const char* logLabel) {
  RetType r = _invoke(entry);
  if (!r.ok()) return r;
  // Bytes 0 to 3 and 4 to 7 of the eight-byte reply, read in the device's byte order, give the
  // lower and upper bound in kHz.
  const Value lo(static_cast<std::int64_t>(udc::readU32(r.RetData, 0, _endian)));
  const Value hi(static_cast<std::int64_t>(udc::readU32(r.RetData, 4, _endian)));
  // UD and RF get the same bounds; the IF entry set at construction is left unchanged.
  map.set(Value("UDFreq"), minMax(lo, hi));
  map.set(Value("RFFreq"), minMax(lo, hi));
  const Value data(map);
  if (_logger.debugEnabled()) _logger.debug(logLabel + data.str());
  return RetType::withData(data);
}

RetType Ozmo::getUDFreqLimit() { return fillLimits("_getLOCapability", limitDict(), "Ozmo freq capability range: "); }

RetType Ozmo::getUDFreqRange() { return fillLimits("_getLORange", rangeDict(), "Ozmo available freq range : "); }

RetType Ozmo::getUDFreq() {
  RetType r = _invoke("_queryFreq");
  if (!r.ok()) return r;
  // Only the LO frequency comes from the reply; RF and IF are reported as 0.
  Dict m{{Value("UDFreq"), Value(static_cast<std::int64_t>(udc::readU32(r.RetData, 0, _endian)))},
         {Value("RFFreq"), Value(0)},
         {Value("IFFreq"), Value(0)}};
  const Value data(std::move(m));
  // The text form of the map is only made when the line is written.
  if (_logger.debugEnabled()) _logger.debug("Fetch Freq: " + data.str());
  return RetType::withData(data);
}

RetType Ozmo::_sendUDFreqCmd(const Value& freq_ud, const Value& freq_rf, const Value& freq_if, bool forceSend) {
  const Dict requested{{Value("UDFreq"), freq_ud}, {Value("RFFreq"), freq_rf}, {Value("IFFreq"), freq_if}};
  for (const auto& [member, item] : members<UDFreq>()) {
    // With forceSend only the UD frequency is range-checked; the base then also skips the
    // frequency equation.
    if (forceSend && item != UDFreq::UDFreq) continue;
    const std::string key(member);
    const Value& want = requested.at(Value(key));
    // A non-numeric value raises TypeError instead of returning an error record.
    if (!want.isInt() && !want.isFloat()) throw TypeError(key + " must be a number, not " + want.kindName());
    const Value* range = rangeDict().find(Value(key));
    if (!range) {
      RetType e(RetCode::ERROR, "CAN NOT get " + key + " in Ozmo available range");
      _logger.error(e.msg());
      return e;
    }
    // Written so that NaN, which compares false, is refused.
    const double v = want.asFloat();
    // Example: a requested 2400000.7 outside the range is reported as "(2400000)"; NaN is reported
    // as "nan".
    if (!(range->asDict().at(Value("min")).asFloat() <= v && v <= range->asDict().at(Value("max")).asFloat())) {
      RetType e(RetCode::ERROR_FREQ_RANGE, "Set freq failed due to " + key + "(" + wholeText(want) + ") not in available range");
      _logger.error(e.msg());
      return e;
    }
  }
  // Only freq_ud is sent, truncated to an integer and packed as four bytes. RF and IF serve only
  // the range check above.
  return sendCMDBytes(Value(udc::kModuleSetLOFreq), Value(udc::u32Payload(udc::truncatedFreq(freq_ud), _endian)));
}

// ---------------------------------------------------------------- reference and state

RetType Ozmo::_getRefConfigList() { return _invoke("_getRefConfig"); }

Value Ozmo::_convertToRefEnum(UD_REF source, const Value& ref_freq) {
  // Any external frequency maps to the single external type.
  if (source != UD_REF::INTERNAL) return Value(ExtRef_Type::EXTERNAL);
  if (ref_freq.isInt() || ref_freq.isFloat()) {
    // For the internal source, 0 (no output), 10000 and 100000 kHz select types 0, 1 and 2.
    if (ref_freq == Value(0)) return Value(IntRef_Type::INTERNAL);
    if (ref_freq == Value(10000)) return Value(IntRef_Type::INTERNAL_OUT_10M);
    if (ref_freq == Value(100000)) return Value(IntRef_Type::INTERNAL_OUT_100M);
  }
  // The base's configIndex turns this empty value into a ValueError, so nothing is sent.
  return Value();  // no configuration for that frequency
}

RetType Ozmo::_setRefConfig(UD_REF source, std::int64_t type_idx) {
  // The frame payload is the source's integer followed by the type index.
  return sendCMDBytes(Value(udc::kModuleSetRefConfig), Value::list({Value(value(source)), Value(type_idx)}));
}

Value Ozmo::_convertUDState(const Value& state) {
  const List& values = state.items();
  // A one-element reply is unwrapped so the transform sees a scalar; longer replies are passed in
  // whole.
  return _transformFWState(values.size() == 1 ? values[0] : state);
}

}  // namespace plvcore::vaqdev

PLVCORE_DEVICE_MODULE(registrar) { registrar.add<plvcore::vaqdev::Ozmo>("Ozmo"); }
