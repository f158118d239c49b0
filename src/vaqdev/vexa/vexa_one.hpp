// The one beamformer box: four boards of one four-channel chip each, sixteen
// channels in one chain, in the 26, 28 and 39 GHz bands. The classes set
// values only; every operation is the box's.
#pragma once

#include "vaqdev/vexa/vexa.hpp"

namespace plvcore::vaqdev {

class VexaOne : public Vexa {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
};

class VexaOne26A : public VexaOne {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
};

class VexaOne28A : public VexaOne {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
};

class VexaOne39A : public VexaOne {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
};

}  // namespace plvcore::vaqdev
