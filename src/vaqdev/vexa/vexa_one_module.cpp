// The DevVexaOne module: registers the one box and its band classes.
#include "vaqdev/registry.hpp"
#include "vaqdev/vexa/vexa_one.hpp"

PLVCORE_DEVICE_MODULE(reg) {
  using namespace plvcore::vaqdev;
  reg.add<VexaOne>("VexaOne");
  reg.add<VexaOne26A>("VexaOne26A");
  reg.add<VexaOne28A>("VexaOne28A");
  reg.add<VexaOne39A>("VexaOne39A");
}
