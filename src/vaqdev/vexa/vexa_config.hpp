// The configuration model of a beamformer device: per RF mode (and, on a
// dual-polarisation device, per polarisation) the channel fields DISABLE,
// PHASE and GAIN per chain, chip and channel, and COM_STEP per chain and
// chip. Plain values throughout, so every copy is independent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plvcore/value.hpp"
#include "vaqdev/vexa/vexa_enums.hpp"

namespace plvcore::vaqdev {

// One mode's (and polarisation's) fields.
struct ChannelConfig {
  using Grid = std::vector<std::vector<std::vector<Value>>>;  // [chain][chip][channel]
  using ChipList = std::vector<std::vector<Value>>;           // [chain][chip]
  Grid DISABLE, PHASE, GAIN;
  ChipList COM_STEP;

  // Zeros for a chain map and a channel count.
  static ChannelConfig zeros(const std::vector<int>& chainMap, int channelsPerChip);
  // DISABLE, PHASE or GAIN; ValueError for COM_STEP, which is per chip.
  Grid& grid(ChField f);
  const Grid& grid(ChField f) const;
  // {"DISABLE": [...], "PHASE": [...], "GAIN": [...], "COM_STEP": [...]}
  Value toValue() const;
  bool operator==(const ChannelConfig&) const = default;
};

// One device configuration of a chain command: one ChannelConfig on a
// single-polarisation device, HORIZON then VERTICAL on a dual one.
using ChainConfig = std::vector<ChannelConfig>;

// Mode name -> ChannelConfig (single polarisation) or mode name ->
// polarisation name -> ChannelConfig (dual). Modes and polarisations keep
// the order they were set in; a mode set again keeps its place.
class ConfigModel {
 public:
  bool empty() const { return modes_.empty(); }
  void clear() { modes_.clear(); }
  void setMode(const std::string& mode, ChannelConfig single);
  void setMode(const std::string& mode, std::vector<std::pair<std::string, ChannelConfig>> perPolar);

  // Checked look-ups: KeyError for a mode that is missing, for a
  // polarisation on a single-polarisation mode entry and for a missing
  // polarisation on a dual one.
  ChannelConfig& at(std::string_view mode);
  const ChannelConfig& at(std::string_view mode) const;
  ChannelConfig& at(std::string_view mode, std::string_view polar);
  const ChannelConfig& at(std::string_view mode, std::string_view polar) const;
  bool hasPolarisation(std::string_view mode) const;

  std::vector<std::string> modes() const;
  std::vector<std::string> polarisations(std::string_view mode) const;
  // Nested dicts as the configuration is shown and handed out by name.
  Value toValue() const;
  bool operator==(const ConfigModel&) const = default;

 private:
  struct Entry {
    std::string mode;
    bool dual = false;
    ChannelConfig single;
    std::vector<std::pair<std::string, ChannelConfig>> polar;
    bool operator==(const Entry&) const = default;
  };
  Entry& entry(std::string_view mode);
  const Entry& entry(std::string_view mode) const;
  std::vector<Entry> modes_;
};

}  // namespace plvcore::vaqdev
