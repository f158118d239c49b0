// The DevVexa module: registers the beamformer box class.
#include "vaqdev/registry.hpp"
#include "vaqdev/vexa/vexa.hpp"

PLVCORE_DEVICE_MODULE(reg) { reg.add<plvcore::vaqdev::Vexa>("Vexa"); }
