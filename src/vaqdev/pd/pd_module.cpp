// The power detector's operations by name and the module's registration.
#include "vaqdev/pd/pd.hpp"
#include "vaqdev/registry.hpp"

namespace plvcore::vaqdev {

PLVCORE_DEFINE_OPS(PD, Device) {
  ops.def("getVoltageValue", &PD::getVoltageValue, {arg("freq")});
  ops.def("getPowerValue", &PD::getPowerValue, {arg("freq")});
  ops.def("setCaliConfig", &PD::setCaliConfig, {arg("config")});
  ops.def("_reboot", &PD::_reboot);
}

}  // namespace plvcore::vaqdev

PLVCORE_DEVICE_MODULE(registrar) { registrar.add<plvcore::vaqdev::PD>("PD"); }
