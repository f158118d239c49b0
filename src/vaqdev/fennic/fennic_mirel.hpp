// The slot-based edition of the multi-chip beamformer: up to four slots of
// 16 x 16 elements, addressed by a slot mask that most commands carry. Its
// start-up initialises the slots and puts the initialised ones into standby;
// it loads no tables.
#pragma once

#include <optional>

#include "vaqdev/fennic/fennic.hpp"

namespace plvcore::vaqdev {

class FennicMirel : public Fennic {
  PLVCORE_OPS()

  void construct(const DeviceArgs& a) override;
  RetType _instanceInit() override;

  static List allSlots();
  std::int64_t _convertDictToList(const List& slots) override;
  RetType _initBF(const List& slots);
  RetType getInitStatus() const;
  // Per slot: slot number as text -> FennicRFMode value. The box's
  // no-argument hook asks for all four slots.
  RetType getRFModeSlots(const List& slots);
  RetType getRFMode() override { return getRFModeSlots(allSlots()); }
  RetType getOperatingConfig(const Value& mode) override;
  RetType setRFMode(const Value& mode, const std::optional<List>& slots = std::nullopt) override;

  // ---- frequency, LO, calibration table, beams ----------------------------------
  RetType getFrequencyList(bool force_refresh = false) override;
  RetType setOperatingFreq(const Value& freq) override;
  RetType getCaliTable(const List& slots);
  // Takes attenuation steps and slots: it hides the box's setBeamAngle, on
  // purpose (the table binds this one by name).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
  RetType setBeamAngle(const Value& gain_att_step, const Value& theta, const Value& phi, const Value& mode,
                       const Value& polar, const List& slots);
#pragma GCC diagnostic pop
  RetType setFlexibleBeam(const Value& gain_att_step, const Value& theta, const Value& phi, const Value& mode,
                          const Value& polar, const List& beam_range);
  // beam_range: a slot mask (int) or a list of two coordinate pairs.
  RetType _setBeamBase(const Value& gain_att_step, const Value& theta, const Value& phi, const Value& mode,
                       const Value& polar, const Value& beam_range);

  // ---- attenuation, slots, LO state, reference ----------------------------------------
  RetType setAmpAttenuation(const Value& mode, const Value& polar, const Value& att_com, const Value& att_ele,
                            const List& slots);
  RetType setUdAttenuation(const Value& mode, const Value& polar, const Value& ud_att_step, const List& slots);
  RetType disableSlot(bool disable, const Value& mode, const Value& polar, const List& slots);
  RetType getUDState(bool returnIntState = false);
  RetType getRefConfig(bool returnIntSource = false);
  RetType _setRefConfig(UD_REF source);
  RetType setRefSource(const Value& source, const Value& ext_ref_freq, const Value& timeout);
  RetType setFastParallelMode(bool toEnable) override { return setRelayFastParallelMode(toEnable); }
  RetType getFastParallelMode() override { return getRelayFastParallelMode(); }

  List _supported_freq;
  List _rf_mode_list;
  Dict _cali_tbl_L2;
  Dict _cali_tbl;

 protected:
  void _initDevCmd() override;

 private:
  // The slot operations' mode check: STANDBY and SLEEP are refused.
  std::optional<RetType> refusedMode(FennicRFMode m);
  RetType attReply(const RetType& r, const char* format);
  List init_list_;  // "__init_list": the slots the last _initBF initialised
};

}  // namespace plvcore::vaqdev
