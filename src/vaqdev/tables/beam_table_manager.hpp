// Beam pattern tables of one beamformer device: the stored beams of each RF
// mode for the current operating frequency and antenna kit, kept in a JSON
// file per serial number, frequency and kit (local mode) or handed to and
// from the application's callbacks (web mode).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "core/logging.hpp"
#include "plvcore/enums.hpp"
#include "plvcore/ret_type.hpp"
#include "plvcore/value.hpp"
#include "vaqdev/tables/table_enums.hpp"

namespace plvcore::vaqdev {

// Boards, chips per board, channels per chip.
using RFLayout = std::tuple<int, int, int>;

// The device's check of one steering request: (mode, gain_db, theta, phi,
// polarisation) -> OK with the triple (gain_db, theta, phi) as the device
// will apply it, or the refusal.
using BeamCheckFn =
    std::function<RetType(RFMode mode, const Value& gain_db, const Value& theta, const Value& phi, const Value& polar)>;
// The device's check of the gains of one chip: (mode, chip index from 0 over
// the whole device, channel gains, common gain) -> OK or the refusal.
using IcGainCheckFn = std::function<RetType(RFMode mode, int chip_idx, const List& gains, const Value& com_gain)>;

struct BeamCheckFuncs {
  BeamCheckFn beam;
  IcGainCheckFn icGain;
};

class BeamPatternTableManager {
 public:
  BeamPatternTableManager(std::string sn, std::int64_t devtype, int num_beam, std::function<RFLayout()> rf_layout,
                          std::optional<BeamCheckFuncs> check_funcs,
                          std::optional<std::string> web_client_id = std::nullopt);
  BeamPatternTableManager(std::string sn, std::int64_t devtype, int num_beam, RFLayout rf_layout,
                          std::optional<BeamCheckFuncs> check_funcs,
                          std::optional<std::string> web_client_id = std::nullopt);

  // Frequency (int or float GHz) and the calibration look-ups: DR by mode
  // name to a (min, max) pair, COMDR by mode value and chip index to a
  // (min, max) pair, ELEDR by mode value and chip index to a value. On a
  // dual-polarisation device each of these is a map from polarisation name
  // to such a value; a beam of the table then serves both polarisations,
  // so its defaults are what both can take.
  void _updateFreq(Value freq, Value DR, Value comDR, Value eleDR);
  void _updateKelvo(std::string kitName);

  // Makes the table of this frequency and kit current: through the callback
  // when one is given, else from its file (upgraded, generated when missing).
  RetType _load(Value freq, std::string kelvo = "", const Callable& callback = {});
  RetType _saveToBeamTableFile(const Callable& callback = {}, std::optional<Value> new_table = std::nullopt);

  RetType getBeamIdStorage() const;
  RetType getBeamPattern(RFMode mode, std::int64_t beamId);
  // beamType: a BeamType member or its integer value.
  RetType setBeamPattern(RFMode mode, std::int64_t beamId, const Value& beamType, std::optional<Dict> config = std::nullopt,
                         std::optional<std::string> description = std::nullopt, bool save = true);

  RetType _getBatchBeamPattern(BTModeFilter mode_filter = BTModeFilter::ALL, const Callable& callback = {});
  // Integer forms: bits outside the flags throw ValueError.
  RetType _getBatchBeamPattern(std::int64_t mode_filter, const Callable& callback = {});
  RetType _setBatchBeamPattern(const Value& batch_config, BTSetOption option, const Callable& callback);
  RetType _setBatchBeamPattern(const Value& batch_config, std::int64_t option, const Callable& callback);

  // Fills `beam` with the default entry of `beam_type` for `mode` from the
  // look-ups; other members of `beam` stay. Throws when a look-up lacks an entry.
  void generateDefaultBeam(Dict& beam, BeamType beam_type, RFMode mode) const;

  // "Beam_Configuration_<sn>_<freq>GHz[_<kit>].json"
  static std::string beamTableFileName(const std::string& sn, const Value& freq, const std::string& kit);

  // Current state, for the device and for tests.
  // The table, or none when no table is loaded.
  const Value& beamTable() const { return BeamTable; }
  const std::string& path() const { return path_; }
  const Value& freq() const { return freq_; }
  // Whether the table held is the one loaded for `freq` GHz (_updateFreq
  // alone changes the ranges, not the table).
  bool holdsTableOf(const Value& freq) const;
  const std::string& kelvo() const { return kelvo_; }
  int totalChannels() const { return totalCH_; }

 private:
  void init(std::function<RFLayout()> layout);
  RetType generateDefaultBeamTableFile();
  // Converts a table of the older list form in place; a non-OK result ends the load.
  RetType upgradeTable(Dict& table);
  RetType validateChannelConfig(const Dict& config, RFMode mode);
  RetType writeTable(const Value& table);
  int numGroups() const { return num_board_ * num_ic_per_board_; }

  Logger logger_;
  bool web_mode_;
  BeamCheckFn func_beam_checking_;
  IcGainCheckFn func_ic_gain_checking_;
  std::string defaultDir_;
  std::string path_;
  std::string sn_;
  std::int64_t devtype_;
  int num_beam_;
  Value freq_;
  Value tableFreq_;  // the frequency of the last load
  Value DR_ = Value(Dict{});
  Value COMDR_ = Value(Dict{});
  Value ELEDR_ = Value(Dict{});
  std::string kelvo_;
  int num_board_ = 0, num_ic_per_board_ = 0, num_channel_per_ic_ = 0;
  int totalCH_ = 0;
  Value BeamTable;  // none until a load succeeds
};

}  // namespace plvcore::vaqdev
