// The DevFennic module: registers the multi-chip beamformer base class and
// its three editions.
#include "vaqdev/fennic/fennic.hpp"
#include "vaqdev/fennic/fennic_mirel.hpp"
#include "vaqdev/registry.hpp"

PLVCORE_DEVICE_MODULE(reg) {
  reg.add<plvcore::vaqdev::Fennic>("Fennic");
  reg.add<plvcore::vaqdev::FennicEvb>("FennicEvb");
  reg.add<plvcore::vaqdev::FennicElite>("FennicElite");
  reg.add<plvcore::vaqdev::FennicMirel>("FennicMirel");
}
