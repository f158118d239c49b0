/*
 * Defines the Sarna board's by-name operations, its construction and the band classes that fix its
 * frequency and default TC entry. Construction runs Vexa::construct first, then narrows the layout
 * to one board with one four-channel chip on a single chain and switches beam-table reloading off.
 * Each band class then builds its default TC table from the chain map that Sarna set. setTCConfig
 * and the three step setters write into tables built at start-up and push them to the device, so
 * they need _instanceInit to have run. The disabler's stubs are installed last in Sarna's table,
 * after its own definitions.
 */
#include "vaqdev/vexa/sarna.hpp"

#include <algorithm>

#include "vaqdev/vexa/vexa_models.hpp"

namespace plvcore::vaqdev {

using namespace models;
using T = VAQDevType;

// Each message is built once, outside the stub, and the lambda holds its own copy of it. With
// SARNA_DISABLED_METHODS declared empty, no stub is added.
void MethodDisabler::apply(OpTable& ops, const std::string& className) const {
  for (const std::string& n : names_) {
    const std::string msg = n + " is not supported in " + className;
    ops.defRaw(n, [msg](Invocable&, Args&) -> Value { return Value(RetType(RetCode::ERROR_NOT_SUPPORT, msg)); });
  }
}

// Takes the list by value and moves it into the disabler, so a temporary list is not copied a
// second time.
MethodDisabler disable_methods(std::vector<std::string> method_names) { return MethodDisabler(std::move(method_names)); }

PLVCORE_DEFINE_OPS(Sarna, Vexa) {
  // Class-level operations take no object; by name they bind their
  // arguments like any operation.
  ops.defRaw("get_disabled_methods", [](Invocable&, Args& args) -> Value {
    // Binding against an empty parameter list is what makes this operation accept no arguments.
    bindArguments("get_disabled_methods", {}, args);
    List names;
    for (const auto& n : Sarna::get_disabled_methods()) names.push_back(Value(n));
    return Value(std::move(names));
  });
  ops.defRaw("is_method_disabled", [](Invocable&, Args& args) -> Value {
    std::vector<Value> bound = bindArguments("is_method_disabled", {arg("method_name")}, args);
    std::string name;
    try {
      name = FromValue<std::string>::get(bound.at(0));
    } catch (const TypeError& e) {
      throw TypeError(std::string("is_method_disabled() argument 1: ") + e.what());
    }
    return Value(Sarna::is_method_disabled(name));
  });
  // setTCConfig defaults to board 1, while the step setters default to -1. What each board number
  // selects is left to _convertBoard and _setDevConfig.
  ops.def("setTCConfig", &Sarna::setTCConfig, {arg("config"), arg("board", Value(1))});
  ops.def("setChannelPhaseStep", &Sarna::setChannelPhaseStep,
          {arg("channel"), arg("phase_step"), arg("board", Value(-1))});
  ops.def("setChannelGainStep", &Sarna::setChannelGainStep,
          {arg("channel"), arg("gain_step"), arg("board", Value(-1))});
  ops.def("setComGainStep", &Sarna::setComGainStep, {arg("gain_step"), arg("board", Value(-1))});
  // This runs after the defs above, so a name listed in SARNA_DISABLED_METHODS replaces even one
  // of Sarna's own operations.
  disable_methods(SARNA_DISABLED_METHODS).apply(ops, "Sarna");
}

std::vector<std::string> Sarna::get_disabled_methods() { return SARNA_DISABLED_METHODS; }

bool Sarna::is_method_disabled(const std::string& method_name) {
  return std::find(SARNA_DISABLED_METHODS.begin(), SARNA_DISABLED_METHODS.end(), method_name) !=
         SARNA_DISABLED_METHODS.end();
}

// Vexa::construct already sets these counts; they are restated here. _chain_ic_map, which Vexa
// leaves empty, gets a single chain holding one chip.
void Sarna::construct(const DeviceArgs& a) {
  Vexa::construct(a);
  _logger.debug("DevSarna init");
  _num_board = 1;
  _num_ic_per_board = 1;
  _num_channel_per_ic = 4;
  _chain_ic_map = {1};
  // With this false, setOperatingFreq reloads only the calibration table and skips the beam table.
  _load_beam_table = false;
  acceptOwnType(*this);
}

RetType Sarna::setTCConfig(const std::vector<std::int64_t>& config, std::int64_t board) {
  // The list must hold exactly one value per TCField member, in the order the error message spells
  // out. A wrong count is logged and returned without raising.
  if (config.size() != members<TCField>().size()) {
    RetType r(RetCode::ERROR_BF_TC, "Wrong TC config list, please follow to [TXC,TXQ,RXC,RXQ]");
    _logger.error(r.msg());
    return r;
  }
  // Raises for a board the device does not have: nothing stored or sent.
  const auto [chain, chip] = _convertBoard(board);
  // The chip number from _convertBoard is mapped through _ic_order to a slot in the chain's TC
  // row. Vexa::construct leaves _ic_order as {0} for one board, so chip 0 maps to slot 0.
  const auto c = static_cast<std::size_t>(chain);
  const auto i = static_cast<std::size_t>(_ic_order.at(static_cast<std::size_t>(chip)));
  // Before start-up the TC table is empty and this raises.
  if (c >= TC_config.size() || i >= TC_config[c].size())
    throw IndexError("no TC entry for chain " + std::to_string(c) + " chip " + std::to_string(i) +
                     " (the TC table is built at start-up)");
  // Each value lands at the index given by its field's numeric value. .at on either side throws if
  // the entry or the list is shorter than that index.
  List& entry = TC_config[c][i].items();
  for (const auto& [fname, f] : members<TCField>()) {
    const auto k = static_cast<std::size_t>(value(f));
    entry.at(k) = Value(config.at(k));
  }
  // The whole chain is re-sent from TC_config, so any other chips on the chain go out with their
  // stored entries.
  return _setTCChainConfig(chain);
}

RetType Sarna::setChannelPhaseStep(std::int64_t channel, std::int64_t phase_step, std::int64_t board) {
  // Each setter only chooses the ChField. Board lookup, storage and sending are all done by
  // _setDevConfig.
  return _setDevConfig(board, channel, ChField::PHASE, Value(phase_step));
}

RetType Sarna::setChannelGainStep(std::int64_t channel, std::int64_t gain_step, std::int64_t board) {
  return _setDevConfig(board, channel, ChField::GAIN, Value(gain_step));
}

// Channel 0 stands for the chip's common arm.
RetType Sarna::setComGainStep(std::int64_t gain_step, std::int64_t board) {
  return _setDevConfig(board, 0, ChField::COM_STEP, Value(gain_step));
}

PLVCORE_DEFINE_OPS(Sarna28A, Sarna) {}
void Sarna28A::construct(const DeviceArgs& a) {
  Sarna::construct(a);
  logBandInit(*this);
  // This needs _chain_ic_map from Sarna::construct. With the map {1}, it yields one chain holding
  // one copy of this list.
  _constructDefaultTC(tcList(8, 6, 2, 11));
  acceptDevTypes(*this, {T::DEV_VEXA_LITE_28A, T::DEV_VEXA_LITE_28A_QZ});
}

PLVCORE_DEFINE_OPS(Sarna26A, Sarna) {}
void Sarna26A::construct(const DeviceArgs& a) {
  Sarna::construct(a);
  logBandInit(*this);
  // Overrides the 28 that Vexa::construct sets; Sarna28A keeps that default.
  _freq = Value(26);
  _constructDefaultTC(tcList(8, 6, 2, 11));
  acceptDevTypes(*this, {T::DEV_VEXA_LITE_26A});
}

PLVCORE_DEFINE_OPS(Sarna39A, Sarna) {}
void Sarna39A::construct(const DeviceArgs& a) {
  Sarna::construct(a);
  logBandInit(*this);
  _freq = Value(39);
  // Same map walk as the other bands, but each chip gets this band's own list.
  _constructDefaultTC(tcList(9, 20, 6, 23));
  acceptDevTypes(*this, {T::DEV_VEXA_LITE_39A});
}

}  // namespace plvcore::vaqdev
