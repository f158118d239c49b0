// Small value helpers shared by the channel, beam and gain-check sources of
// the beamformer box: numbers of either kind, text forms of messages, the
// polarisation names of a selection, and a guard that puts a configuration
// back unless the call that changed it completed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/numbers.hpp"
#include "plvcore/enums.hpp"
#include "plvcore/errors.hpp"
#include "plvcore/value.hpp"
#include "vaqdev/vexa/vexa_config.hpp"

namespace plvcore::vaqdev::vexavals {

inline constexpr const char* kPolarNames[] = {"HORIZON", "VERTICAL"};

// A number of any kind (truth values count as 1 and 0).
inline double number(const Value& v) {
  if (v.isBool()) return v.asBool() ? 1.0 : 0.0;
  if (!v.isNumber()) throw TypeError(std::string("expected a number, got ") + v.kindName());
  return v.asFloat();
}

// a + b, an int when both are ints.
inline Value addNum(const Value& a, const Value& b) {
  if (a.isInt() && b.isInt()) return Value(a.asInt() + b.asInt());
  return Value(number(a) + number(b));
}

// a + b for angles in degrees, which only count modulo 360: as addNum, but
// two integers whose sum would overflow are added by their remainders, the
// same angle.
inline Value addPhase(const Value& a, const Value& b) {
  if (a.isInt() && b.isInt()) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a.asInt(), b.asInt(), &sum)) return Value(sum);
    return Value(num::floorMod(a.asInt(), std::int64_t{360}) + num::floorMod(b.asInt(), std::int64_t{360}));
  }
  return addNum(a, b);
}

// Integer conversion: truth values 1/0, floats truncated toward zero.
inline std::int64_t toInt(const Value& v) {
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isInt() || v.isEnum()) return v.asInt();
  if (v.isFloat()) return num::truncToInt(v.asFloat());
  throw TypeError(std::string("expected an integer, got ") + v.kindName());
}

// A number as a whole number, fraction cut off: kept as a value of any size
// (a device setting stored for the device to judge), and written exactly for
// messages, log lines and command values.
using num::wholeValue;
using num::wholeText;

// "%1.1f" and "%f".
inline std::string f1(double x) { return fmt::format("{:1.1f}", x); }
inline std::string f6(double x) { return fmt::format("{:f}", x); }

// Name of an RF mode given as a member of any mode enumeration or as an
// RFMode integer.
inline std::string modeName(const Value& mode) {
  if (mode.isEnum()) return mode.asEnum().name;
  return name(enumFromInt<RFMode>(mode.asInt()));
}

// "HORIZON" and/or "VERTICAL", in that order, for a polarisation selection.
inline std::vector<std::string> polarNames(const Value& polar) {
  const POLARIZATION p = polar.asEnumOf<POLARIZATION>();
  std::vector<std::string> out;
  if (contains(p, POLARIZATION::HORIZON)) out.emplace_back(kPolarNames[0]);
  if (contains(p, POLARIZATION::VERTICAL)) out.emplace_back(kPolarNames[1]);
  return out;
}

inline Value gridValue(const ChannelConfig::Grid& g) {
  List chains;
  for (const auto& chain : g) {
    List chips;
    for (const auto& chip : chain) chips.push_back(Value(List(chip.begin(), chip.end())));
    chains.push_back(Value(std::move(chips)));
  }
  return Value(std::move(chains));
}

inline ChannelConfig::Grid gridFromValue(const Value& v) {
  ChannelConfig::Grid g;
  for (const auto& chain : v.items()) {
    std::vector<std::vector<Value>> chips;
    for (const auto& chip : chain.items()) chips.emplace_back(chip.items().begin(), chip.items().end());
    g.push_back(std::move(chips));
  }
  return g;
}

// A configuration map {"DISABLE": ..., "PHASE": ..., "GAIN": ..., "COM_STEP": ...}.
inline ChannelConfig configFromValue(const Value& v) {
  ChannelConfig c;
  c.DISABLE = gridFromValue(v["DISABLE"]);
  c.PHASE = gridFromValue(v["PHASE"]);
  c.GAIN = gridFromValue(v["GAIN"]);
  for (const auto& chain : v["COM_STEP"].items()) c.COM_STEP.emplace_back(chain.items().begin(), chain.items().end());
  return c;
}

// Puts `model` back as it was at construction unless keep() was called.
class ConfigRestore {
 public:
  explicit ConfigRestore(ConfigModel& model) : model_(model), saved_(model) {}
  ~ConfigRestore() {
    if (kept_) return;
    try {
      model_ = std::move(saved_);
    } catch (...) {  // destructors never throw
    }
  }
  ConfigRestore(const ConfigRestore&) = delete;
  ConfigRestore& operator=(const ConfigRestore&) = delete;
  void keep() { kept_ = true; }

 private:
  ConfigModel& model_;
  ConfigModel saved_;
  bool kept_ = false;
};

}  // namespace plvcore::vaqdev::vexavals
