// The dual-polarisation multi-chip beamformer: one four-channel chip in two
// rows of two with two polarisations, on top of the beamformer box. It reads
// the chip's RF mode from the device when it is made and, at start-up, the
// chip's configuration for both RF modes. Its editions (evaluation board,
// elite, slot-based) run Fennic::construct first and then set their own
// attributes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "vaqdev/fennic/fennic_enums.hpp"
#include "vaqdev/vexa/vexa.hpp"

namespace plvcore::vaqdev {

class Fennic : public Vexa {
  PLVCORE_OPS()

  void construct(const DeviceArgs& a) override;
  RetType _instanceInit() override;

  // ---- RF mode, A/B index, default kit -----------------------------------------
  // Reads the chip mode from the device and stores the RF mode of that name.
  RetType getRFMode() override;
  // The chip mode of `mode` by member name (any mode enumeration); without a
  // mode (or one whose name is no chip mode) the device is asked, with
  // `slot_bit`'s text as the argument. A refused query gives its record.
  std::variant<ICMode, RetType> icModeOf(const Value& mode = Value(), const Value& slot_bit = Value());
  // The box's hook: a refused query throws RuntimeError carrying its text.
  ICMode _getICRFMode(const Value& mode = Value()) override;
  // By name: the chip mode member, or the refused query's record.
  Value getICRFModeValue(const Value& mode, const Value& slot_bit);
  std::int64_t _getABValue(const Value& pol) const;
  RetType _constructDefaultKelvo() override;

  // ---- configuration and status read-back ----------------------------------------
  virtual RetType getOperatingConfig(const Value& mode);
  RetType getOperatingStatus();
  // Whether the _dev_config entry of a mode holds what the device has (read
  // back, or sent by the conversion); reset by the start-up.
  bool configKnown(const std::string& modeName) const;

  // ---- channels, common gain, device control -------------------------------------------
  // Switches channels of the current mode (channel from 1 over the device, 0
  // for all) and sends the chain's whole configuration. Refused while the
  // mode's configuration is not known. It takes a polarisation where the
  // box's takes a board, so it hides the box's operation: the table binds
  // this one by name, so callers by name reach only it. The hiding is the
  // point, hence no overloaded-virtual warning for it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
  virtual RetType switchChannel(std::int64_t channel, const Value& disable, const Value& polar);
#pragma GCC diagnostic pop
  // Common gain of one chip (board from 1) or of all (0) for one or both
  // polarisations, with the chip's own common-gain commands.
  RetType setIcComGain(const Value& polar, std::int64_t board, const Value& common_gain);
  // Converts the requested phases and gains of both polarisations into chip
  // steps through the antenna kit and the built-in calibration record.
  RetType _setDeviceControl(ICMode mode, std::int64_t beamID = 0,
                            std::vector<ChainConfig>* refConfigList = nullptr) override;

  // ---- gains of all channels, polarisation synthesis ---------------------------------
  // Refused: it would store and send nothing, so success would be a lie.
  RetType setAllGainPhase(const Value& polar, const Value& common_gain, const Value& gain_db, const Value& phase_deg,
                          bool applySetting);
  // The phase difference of the vertical over the horizontal polarisation,
  // kept for the caller (0 to 359 degrees); not applied to any phase.
  RetType _setPolarSynthesis(std::int64_t delta_phase);
  RetType _getPolarSynthesis() const;
  RetType _getPolarSynthesisName() const;

  static constexpr const char* kDefaultKit = "Fenn2x2";

  int _delta_polar_phase = 0;

 protected:
  void _initDevCmd() override;
  void markConfigKnown(const std::string& modeName, bool known) { configKnown_[modeName] = known; }
  void putCmd(const char* key, const char* text, RspType rsp) { _cmd_list[key] = {Value(text), rsp}; }
  // The link's time-out: relayed as "conn_param:<seconds>" in web mode, set
  // on the connection otherwise.
  void setLinkTimeout(int seconds);
  // The FennicRFMode member of an int or of a member of any mode enumeration
  // (by name); ValueError otherwise.
  static FennicRFMode fennicMode(const Value& mode);
  static POLARIZATION polarisation(const Value& polar);
  // A number argument that goes out as given: an int or a real, nothing else.
  static const Value& number(const Value& v, const char* what);
  // The operation code of a mode and a polarisation (KeyError for a pair
  // that has none: STANDBY, SLEEP, DUAL).
  static OPType opType(FennicRFMode mode, POLARIZATION polar);

  // Shared by the elite and slot-based editions, listed by their tables only.
  // A set command succeeded when its code is OK and its data 0; otherwise
  // "[sn" + label + subject + the device's error, logged, with `failCode`.
  RetType checkSetReply(const RetType& r, const std::string& label, const std::string& subject, RetCode failCode);
  // The LO frequency in kHz, cut toward zero.
  RetType setLOFreq(const Value& freq);
  // Fast parallel mode of the elite and slot-based editions: the device's
  // T/R relay switch. The base and the evaluation board keep the box's mode.
  RetType setRelayFastParallelMode(bool toEnable);
  RetType getRelayFastParallelMode();

 private:
  RetType deviceControlSteps(ICMode mode, std::int64_t beamID, std::vector<ChainConfig>* refConfigList);
  std::map<std::string, bool> configKnown_;
};

// The evaluation board: a 2 x 2 array at 28 GHz.
class FennicEvb : public Fennic {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
};

// The elite edition: a 32 x 32 array at 29.5 GHz that steers its beams
// itself; no tables at start-up and no configuration read-back.
class FennicElite : public Fennic {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
  RetType getOperatingConfig(const Value& mode) override;
  // Switches every channel of a polarisation; only channel 0 (all) is taken.
  RetType switchChannel(std::int64_t channel, const Value& disable, const Value& polar) override;
  RetType setPwrIC(std::int64_t pwr_ic, const Value& disable);
  // setBeamAngle takes a polarisation where the box's takes a mode, so it
  // hides the box's operation rather than overriding it (deliberately, as
  // switchChannel above).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
  RetType setBeamAngle(const Value& gain_db, const Value& theta, const Value& phi, const Value& polar);
#pragma GCC diagnostic pop
  RetType setFastParallelMode(bool toEnable) override { return setRelayFastParallelMode(toEnable); }
  RetType getFastParallelMode() override { return getRelayFastParallelMode(); }

 protected:
  void _initDevCmd() override;
};

}  // namespace plvcore::vaqdev
