/*
 * Builds and queries the beamformer configuration model. ChannelConfig::zeros sizes every field
 * from a chain map, grid picks one of the three per-channel grids, and toValue renders a config as
 * nested lists inside a dict. ConfigModel keeps its entries in a vector that is searched by mode
 * name; both setMode overloads replace a matching entry in place or append a new one. The const at
 * and entry overloads do the look-ups, and the non-const ones cast their result back. toValue
 * walks the entries in stored order and nests a dict per polarisation for dual entries.
 */
#include "vaqdev/vexa/vexa_config.hpp"

#include "plvcore/errors.hpp"
#include "vaqdev/vexa/vexa_values.hpp"

namespace plvcore::vaqdev {

using vexavals::gridValue;

// Example: chainMap {4} with 4 channels gives one chain of four chips, each holding four zeros, in
// DISABLE, PHASE and GAIN. COM_STEP gets one chain of four zeros.
ChannelConfig ChannelConfig::zeros(const std::vector<int>& chainMap, int channelsPerChip) {
  ChannelConfig c;
  Grid g;
  for (int chips : chainMap)
    g.emplace_back(static_cast<std::size_t>(chips), std::vector<Value>(static_cast<std::size_t>(channelsPerChip), Value(0)));
  // The one grid is assigned to all three fields, so they start equal but are separate vectors
  // afterwards.
  c.DISABLE = g;
  c.PHASE = g;
  c.GAIN = g;
  for (int chips : chainMap) c.COM_STEP.emplace_back(static_cast<std::size_t>(chips), Value(0));
  return c;
}

ChannelConfig::Grid& ChannelConfig::grid(ChField f) {
  // Delegates to the const overload and strips const from its result; the object is not const
  // here, so writing through the reference is allowed.
  return const_cast<Grid&>(static_cast<const ChannelConfig&>(*this).grid(f));
}

const ChannelConfig::Grid& ChannelConfig::grid(ChField f) const {
  switch (f) {
    case ChField::DISABLE: return DISABLE;
    case ChField::PHASE: return PHASE;
    case ChField::GAIN: return GAIN;
    // COM_STEP has no chain-chip-channel grid, so it reaches default and throws.
    default: throw ValueError("field " + name(f) + " is kept per chip, not per channel");
  }
}

Value ChannelConfig::toValue() const {
  Dict d;
  d.set(Value("DISABLE"), gridValue(DISABLE));
  d.set(Value("PHASE"), gridValue(PHASE));
  d.set(Value("GAIN"), gridValue(GAIN));
  List chains;
  // COM_STEP is one level shallower: each chain becomes a flat list of per-chip values instead of
  // going through gridValue.
  for (const auto& chain : COM_STEP) chains.push_back(Value(List(chain.begin(), chain.end())));
  d.set(Value("COM_STEP"), Value(std::move(chains)));
  return Value(std::move(d));
}

void ConfigModel::setMode(const std::string& mode, ChannelConfig single) {
  // The entry is built before the search, so the replace path and the append path move the same
  // value; polar stays empty for a single entry.
  Entry e{mode, false, std::move(single), {}};
  for (auto& m : modes_)
    if (m.mode == mode) {
      // Replacing keeps the mode's position, so the order of modes() and toValue is unchanged. A
      // mode can also switch between single and dual here.
      m = std::move(e);
      return;
    }
  modes_.push_back(std::move(e));
}

void ConfigModel::setMode(const std::string& mode, std::vector<std::pair<std::string, ChannelConfig>> perPolar) {
  Entry e{mode, true, {}, std::move(perPolar)};
  for (auto& m : modes_)
    if (m.mode == mode) {
      m = std::move(e);
      return;
    }
  modes_.push_back(std::move(e));
}

ConfigModel::Entry& ConfigModel::entry(std::string_view mode) {
  return const_cast<Entry&>(static_cast<const ConfigModel&>(*this).entry(mode));
}

const ConfigModel::Entry& ConfigModel::entry(std::string_view mode) const {
  // Returns the first match; names stay unique because setMode replaces an existing entry instead
  // of appending a second one.
  for (const auto& m : modes_)
    if (m.mode == mode) return m;
  throw KeyError("'" + std::string(mode) + "'");
}

ChannelConfig& ConfigModel::at(std::string_view mode) {
  return const_cast<ChannelConfig&>(static_cast<const ConfigModel&>(*this).at(mode));
}

const ChannelConfig& ConfigModel::at(std::string_view mode) const {
  const Entry& e = entry(mode);
  // A dual entry's single member is left default, so it is refused instead of being returned.
  if (e.dual) throw KeyError("'" + std::string(mode) + "' holds one configuration per polarisation");
  return e.single;
}

ChannelConfig& ConfigModel::at(std::string_view mode, std::string_view polar) {
  return const_cast<ChannelConfig&>(static_cast<const ConfigModel&>(*this).at(mode, polar));
}

const ChannelConfig& ConfigModel::at(std::string_view mode, std::string_view polar) const {
  const Entry& e = entry(mode);
  if (!e.dual) throw KeyError("'" + std::string(polar) + "': '" + std::string(mode) + "' has no polarisations");
  // Polarisations are matched by exact name in insertion order; an unknown one throws a KeyError
  // naming only the polarisation.
  for (const auto& [p, c] : e.polar)
    if (p == polar) return c;
  throw KeyError("'" + std::string(polar) + "'");
}

bool ConfigModel::hasPolarisation(std::string_view mode) const { return entry(mode).dual; }

std::vector<std::string> ConfigModel::modes() const {
  std::vector<std::string> out;
  for (const auto& m : modes_) out.push_back(m.mode);
  return out;
}

std::vector<std::string> ConfigModel::polarisations(std::string_view mode) const {
  std::vector<std::string> out;
  // A single entry has an empty polar list, so the result is empty rather than an error; an
  // unknown mode still throws from entry.
  for (const auto& [p, c] : entry(mode).polar) out.push_back(p);
  return out;
}

Value ConfigModel::toValue() const {
  Dict d;
  for (const auto& m : modes_) {
    // A single entry maps straight to its config dict; a dual one gets a dict from polarisation
    // name to config dict.
    if (!m.dual) {
      d.set(Value(m.mode), m.single.toValue());
      continue;
    }
    Dict pd;
    for (const auto& [p, c] : m.polar) pd.set(Value(p), c.toValue());
    d.set(Value(m.mode), Value(std::move(pd)));
  }
  return Value(std::move(d));
}

}  // namespace plvcore::vaqdev
