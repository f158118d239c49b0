// Beamformer models for the tests until the real model classes exist: the
// layouts that the box code must handle, each set up as a model class does
// (Vexa::construct first, then its own layout and defaults).
#pragma once

#include <string>
#include <vector>

#include "vaqdev/vexa/vexa.hpp"

namespace plvcore::testing {

// One board, one chip, four channels; chain map [1]; default TC
// [8, 6, 2, 11]; accepts kit files of its own device type.
class TestLite : public vaqdev::Vexa {
  PLVCORE_OPS()
  void construct(const vaqdev::DeviceArgs& a) override;
};

// Four one-chip boards on one chain listed in the order [3, 2, 1, 0].
class TestOne : public vaqdev::Vexa {
  PLVCORE_OPS()
  void construct(const vaqdev::DeviceArgs& a) override;
};

// Two boards, each on a chain of its own: chain map [1, 1].
class TestTwoChain : public vaqdev::Vexa {
  PLVCORE_OPS()
  void construct(const vaqdev::DeviceArgs& a) override;
};

// Dual polarisation: the built-in calibration record, tables loaded at
// start-up, no beam tables, and a built-in kit made and selected at start-up.
// The dual conversion belongs to the multi-chip family: here it records
// its calls ("TX:0", with "+list" when configurations are given) and
// answers deviceControlReply.
class TestDual : public vaqdev::Vexa {
  PLVCORE_OPS()
  void construct(const vaqdev::DeviceArgs& a) override;
  RetType _constructDefaultKelvo() override;
  RetType _setDeviceControl(vaqdev::ICMode mode, std::int64_t beamID,
                            std::vector<vaqdev::ChainConfig>* refConfigList) override;
  static constexpr const char* kKitName = "Dual2x2";
  std::vector<std::string> deviceControlCalls;
  RetType deviceControlReply;
};

}  // namespace plvcore::testing
