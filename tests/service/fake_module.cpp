// A device module built as its own shared library, loaded by the registry
// through dlopen exactly like the real device modules.
#include "vaqdev/registry.hpp"

namespace {
class ModuleDevice : public plvcore::vaqdev::Device {
  PLVCORE_OPS()
  plvcore::RetType _instanceInit() override { return plvcore::RetType(plvcore::RetCode::OK, "module device " + sn); }
};
PLVCORE_DEFINE_OPS(ModuleDevice, plvcore::vaqdev::Device) {}
}  // namespace

PLVCORE_DEVICE_MODULE(reg) { reg.add<ModuleDevice>("ModuleDevice"); }
