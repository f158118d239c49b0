// DevFreqConv's registration: no device type maps to the base class, but
// the module loads and offers it like any device module.
#include "vaqdev/registry.hpp"
#include "vaqdev/udconverter/udconverter.hpp"

PLVCORE_DEVICE_MODULE(registrar) { registrar.add<plvcore::vaqdev::UDConverter>("UDConverter"); }
