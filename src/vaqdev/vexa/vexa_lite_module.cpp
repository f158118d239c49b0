// The DevVexaLite module: registers the lite box and its band classes.
#include "vaqdev/registry.hpp"
#include "vaqdev/vexa/vexa_lite.hpp"

PLVCORE_DEVICE_MODULE(reg) {
  using namespace plvcore::vaqdev;
  reg.add<VexaLite>("VexaLite");
  reg.add<VexaLite28A>("VexaLite28A");
  reg.add<VexaLite26A>("VexaLite26A");
  reg.add<VexaLite39A>("VexaLite39A");
}
