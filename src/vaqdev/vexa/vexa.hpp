// The beamformer box device: layout, configuration model, start-up, RF mode,
// operating frequency, antenna kit selection, table loading, temperature
// compensation and device log export. Base class of the beamformer model
// classes and of the multi-chip family, which run Vexa::construct first and
// then overwrite the public attributes below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "plvcore/version.hpp"
#include "vaqdev/device.hpp"
#include "vaqdev/tables/beam_table_manager.hpp"
#include "vaqdev/tables/cali_table_manager.hpp"
#include "vaqdev/tables/kelvo_table_manager.hpp"
#include "vaqdev/vexa/vexa_config.hpp"
#include "vaqdev/vexa/vexa_enums.hpp"

namespace plvcore::vaqdev {

// Temperature-compensation table [chain][chip]: each chip entry a list of
// four integers in TCField order (a dual-polarisation chip: a list of two
// such lists, HORIZON then VERTICAL).
using TCTable = std::vector<std::vector<Value>>;

class Vexa : public Device {
  PLVCORE_OPS()

  void construct(const DeviceArgs& a) override;

  // ---- layout and configuration ------------------------------------------
  // (boards, chips per board, channels per chip); logs them.
  std::tuple<int, int, int> _getRFLayout();
  // Writes `data` into every channel of one field, bounded by the layout
  // attributes (not by the size of `config`: a smaller grid throws).
  void fillConfigData(ChannelConfig::Grid& config, const Value& data) const;
  int totalChannels() const { return _num_board * _num_ic_per_board * _num_channel_per_ic; }
  bool dualPolarisation() const { return _num_polarization > 1; }

  // ---- start-up -------------------------------------------------------------
  RetType _instanceInit() override;

  // ---- versions, frequency, kit ----------------------------------------------
  RetType queryHWVer() override;
  RetType queryMAC();
  // freq: an int or a float (TypeError otherwise).
  virtual RetType setOperatingFreq(const Value& freq);
  RetType getOperatingFreq();
  RetType selectKelvo(const std::string& kitName);

  // ---- RF mode ----------------------------------------------------------------
  // mode: an RFMode or FennicRFMode member or an int (TypeError otherwise).
  virtual RetType setRFMode(const Value& mode, const std::optional<List>& slots = std::nullopt);
  virtual RetType getRFMode();
  // The chip mode of `mode` (none: the stored mode).
  virtual ICMode _getICRFMode(const Value& mode = Value());

  // ---- table loading ------------------------------------------------------------
  RetType _loadCalibrationTable(bool forceLoad = false);
  RetType _loadKelvoTable(bool preLoad = false);
  RetType _loadBeamPatternTable(bool forceLoad = false, bool syncToDev = false);

  // ---- device log --------------------------------------------------------------
  RetType exportDevLog(const std::string& export_folder = ".");

  // ---- temperature compensation -----------------------------------------------
  void _constructDefaultTC(const List& per_IC_config);
  virtual RetType queryTCEnable();
  RetType queryTCConfig();
  RetType _checkTCConfig();
  RetType _setTCChainConfig(std::int64_t chain_idx);
  RetType getTemperatureADC();

  // ---- operations of the multi-chip family; fail here ---------------------------
  virtual std::int64_t _convertDictToList(const List& slots);
  virtual RetType _constructDefaultKelvo();

  // ---- channel and beam control hooks; fail until that control is built ------
  virtual RetType _checkBeam(const Value& mode, const Value& db, const Value& theta, const Value& phi,
                             const Value& polar);
  virtual RetType _checkIcChannelGain(const Value& mode, std::int64_t chip_idx, const List& gains,
                                      const Value& com_gain, const Value& polar);
  virtual RetType _syncBeamPatternTable(const Value& mode, std::int64_t beamId, std::int64_t step);

  // ---- the table managers' operations, on the manager held at call time --------
  virtual RetType getFrequencyList(bool force_refresh = false);
  RetType checkCaliTableLocation();
  RetType queryCaliTableVer();
  RetType getDR(const Value& rf_mode = Value());
  RetType getCOMDR();
  RetType getELEDR();
  RetType getKelvoList(bool force_refresh = false, const Callable& callback = {});
  RetType getKelvoInfo(const std::optional<std::string>& kitName = std::nullopt, bool local = false);
  RetType setKelvoInfo(const std::string& kitName, const List& spacing, const List& steeringH, const List& steeringV,
                       const Value& offsetTx, const Value& offsetRx, std::int64_t custom = 1,
                       const Callable& callback = {}, const Value& dev_type = Value(),
                       const std::optional<std::string>& newKitName = std::nullopt);
  RetType deleteKelvoInfo(const std::string& kitName, const Callable& callback = {}, bool check = true);
  RetType saveKelvoFile(const std::optional<std::string>& kitName = std::nullopt, const Callable& callback = {},
                        bool check = true, const std::optional<Dict>& context = std::nullopt);
  RetType getBeamIdStorage();
  RetType getBeamPattern(RFMode mode, std::int64_t beamId);
  RetType setBeamPattern(RFMode mode, std::int64_t beamId, const Value& beamType,
                         const std::optional<Dict>& config = std::nullopt,
                         const std::optional<std::string>& description = std::nullopt, bool save = true);

  // ---- attributes, in the order construct() sets them ---------------------------
  std::unique_ptr<CalibrationTableManager> _cali_mgt;
  std::unique_ptr<KelvoTableManager> _kelvo_mgt;
  std::unique_ptr<BeamPatternTableManager> _beam_mgt;
  // VAQDevType member -> its integer code, in insertion order: the device
  // types whose kit files this device accepts.
  Dict _supportDevTypes;
  Value _freq = Value(28);  // GHz, int or float as given
  std::string _kelvo_name;
  Value _rf_mode;  // none, or the RFMode / FennicRFMode member last accepted
  int _num_board = 1;
  int _num_ic_per_board = 1;
  int _num_channel_per_ic = 4;
  int _num_channel_per_row = 4;
  int _num_polarization = 1;
  int _beam_storage_limit = 64;
  int _beam_saving_count = 2;
  std::vector<int> _ic_order;
  std::vector<int> _chain_ic_map;
  TCTable TC_config_defalut;
  TCTable TC_config;
  ConfigModel _dev_config;
  ConfigModel _ui_config;
  bool _pre_load_table = false;
  bool _load_beam_table = true;
  // Firmware version; 0.0.0 when the device could not tell it, so every
  // firmware gate answers as for old firmware.
  VER _fw_ver{"0.0.0"};

  // ---- device log export settings (tests lower the bounds) ----------------------
  // Local time for the log file name.
  std::function<std::tm()> localTime;
  std::size_t devLogByteLimit = 16u * 1024u * 1024u;
  double devLogSecondsLimit = 60.0;

 protected:
  void _initDevCmd() override;

  // The managers, or AttributeError "'NoneType' object has no attribute '<op>'".
  CalibrationTableManager& caliMgr(const char* op) const;
  KelvoTableManager& kelvoMgr(const char* op) const;
  BeamPatternTableManager& beamMgr(const char* op) const;
  // TC_config of `chain`/`chip` as four integers.
  std::array<std::int64_t, 4> tcValues(std::size_t chain, std::size_t chip) const;

 private:
  RetType instanceInitSteps();
  RetType setOperatingFreqSteps(const Value& freq);
  RetType exportDevLogSteps(const std::string& export_folder);

  // Set by _loadCalibrationTable: the last full load parsed its table.
  bool caliParsed_ = false;
};

}  // namespace plvcore::vaqdev
