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

  List _supported_freq;
  List _rf_mode_list;
  Dict _cali_tbl_L2;
  Dict _cali_tbl;

 protected:
  void _initDevCmd() override;

 private:
  List init_list_;  // "__init_list": the slots the last _initBF initialised
};

}  // namespace plvcore::vaqdev
