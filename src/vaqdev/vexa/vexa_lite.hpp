// The lite beamformer box: one board carrying one four-channel chip, in the
// 28, 26 and 39 GHz bands. The classes set values only; every operation is
// the box's.
#pragma once

#include "vaqdev/vexa/vexa.hpp"

namespace plvcore::vaqdev {

class VexaLite : public Vexa {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
};

class VexaLite28A : public VexaLite {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
};

class VexaLite26A : public VexaLite {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
};

class VexaLite39A : public VexaLite {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
};

}  // namespace plvcore::vaqdev
