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

  // ---- channel and beam control (vexa_channel.cpp, vexa_beam.cpp, vexa_gain_check.cpp) ----
  // Converts requested gains/phases/switches of `mode` into device steps
  // and sends them chain by chain. Each entry of a given list is one
  // configuration of the mode (one ChannelConfig per polarisation); the
  // list is changed in place: its phases become the converted ones.
  virtual RetType _setDeviceControl(ICMode mode, std::int64_t beamID = 0,
                                    std::vector<ChainConfig>* refConfigList = nullptr);
  // A configuration given by name: a dict of fields, or on a
  // dual-polarisation device a dict of HORIZON and VERTICAL.
  ChainConfig chainConfigFromValue(const Value& c) const;
  // A copy of the requested configuration of a mode: its one branch, or
  // HORIZON then VERTICAL on a dual-polarisation device.
  ChainConfig uiChainConfig(const std::string& modeName) const;
  // Builds and sends the chain command of `chain_idx` from `config_list`
  // (empty: the mode's _dev_config); a ChainConfig holds one ChannelConfig
  // per polarisation (HORIZON, VERTICAL on a dual-polarisation device).
  RetType _setChainConfig(ICMode mode, std::int64_t chain_idx, std::int64_t beamId = 0,
                          const std::vector<ChainConfig>& config_list = {});
  // The phase grid: an int on the grid; with `divide` false the phase
  // rounded to a tenth and wrapped into [0, 360) (int for an int).
  Value _phaseDegShift(const Value& deg, std::int64_t step = 5, bool divide = true);
  // (chain, chip, channel position) of a channel numbered from 1 (board -1:
  // over the whole device); ValueError for a channel the device lacks.
  std::tuple<int, int, int> _convertChainICCh(std::int64_t channel, std::int64_t board);
  // (chain, chip) of a board numbered from 1; ValueError outside the device.
  std::pair<int, int> _convertBoard(std::int64_t board);
  RetType _setDevConfig(std::int64_t board, std::int64_t channel, ChField field, const Value& value);
  RetType getBoardCount();
  RetType getChannelCount(bool inBoard = false);
  virtual RetType switchChannel(std::int64_t channel, const Value& disable, std::int64_t board = -1);
  RetType getChannelSwitch(const Value& mode, const Value& polar = Value(), std::int64_t chain = 1);
  RetType getBeamGainList(const Value& polar = Value(POLARIZATION::DUAL));
  RetType getBeamPhaseList(const Value& polar = Value(POLARIZATION::DUAL));
  RetType setChannelGainPhase(std::int64_t channel, const Value& gain_db, const Value& phase_deg,
                              const Value& polar = Value(POLARIZATION::DUAL), std::int64_t board = -1,
                              bool applySetting = true);
  RetType setIcChannelGain(std::int64_t board, const List& ch_gain, const Value& common_gain = Value(),
                           const Value& polar = Value(POLARIZATION::DUAL), bool applySetting = true);
  virtual RetType setBeamAngle(const Value& gain_db, const Value& theta, const Value& phi,
                               const Value& polar = Value(POLARIZATION::DUAL), const Value& mode = Value());
  virtual RetType _checkBeam(const Value& mode, const Value& gain_db, const Value& theta, const Value& phi,
                             const Value& polar);
  RetType _convertAngleToPhaseMatrix(const Value& theta, const Value& phi);
  virtual RetType _syncBeamPatternTable(const Value& mode, std::int64_t beamId, std::int64_t step);
  RetType _checkDR(const Value& mode, const Value& gain, const Value& polar = Value());
  RetType _checkCommonGain(const Value& mode, std::int64_t board_idx, const Value& user_com_gain,
                           const Value& polar = Value());
  virtual RetType _checkIcChannelGain(const Value& mode, std::int64_t board_idx, const List& gain,
                                      const Value& user_com_gain = Value(), const Value& polar = Value());
  virtual RetType setFastParallelMode(bool toEnable);
  virtual RetType getFastParallelMode();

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
  // The current mode, its chip mode, the polarisation selection and the
  // selected tables inside _ui_config ("NONE" on a single-polarisation device).
  struct ChannelSel {
    Value mode;
    ICMode ic_mode = ICMode::STANDBY;
    Value polar;
    std::vector<std::pair<std::string, ChannelConfig*>> pol_config;
  };
  RetType setChannelParam(const Value& polar, ChannelSel& out);
  RetType getBeamAttr(const std::string& attr_name, const Value& polar, const std::function<Value(const Value&)>& func);
  RetType convertDictToList(const ChannelConfig::Grid& config, const std::function<Value(const Value&)>& func);
  RetType checkELEDR(const Value& ele_limit, const List& gain, const Value& com_gain = Value());
  std::optional<RetType> showErrorMsg(const RetType& ret, const std::string& func_msg);
  RetType setDeviceControlSteps(ICMode mode, std::int64_t beamID, std::vector<ChainConfig>* refConfigList);
  RetType checkIcChannelGainOne(const Value& mode, std::int64_t board_idx, const List& gain,
                                const Value& user_com_gain, const Value& polar);
  // Adds the channel and beam operations to Vexa's table.
  static void defineChannelOps(OpTable& ops);

  RetType instanceInitSteps();
  RetType setOperatingFreqSteps(const Value& freq);
  RetType exportDevLogSteps(const std::string& export_folder);

  // Set by _loadCalibrationTable: the last full load parsed its table.
  bool caliParsed_ = false;
};

}  // namespace plvcore::vaqdev
