// The DevSarna module: registers the board model and its band classes.
#include "vaqdev/registry.hpp"
#include "vaqdev/vexa/sarna.hpp"

PLVCORE_DEVICE_MODULE(reg) {
  using namespace plvcore::vaqdev;
  reg.add<Sarna>("Sarna");
  reg.add<Sarna28A>("Sarna28A");
  reg.add<Sarna26A>("Sarna26A");
  reg.add<Sarna39A>("Sarna39A");
}
