// Device-module libraries that are broken in the ways a field installation
// can be: built once per flavour (see CMakeLists.txt).
#include "vaqdev/registry.hpp"

#if defined(PLVTEST_UNRESOLVED)
// Provided by nothing: the loader refuses the library.
extern "C" void plvtest_symbol_nobody_provides();
#endif

namespace {
class BrokenDevice : public plvcore::vaqdev::Device {};
}  // namespace

#if defined(PLVTEST_NO_REGISTRATION)
// Exports a function, but not the registration function.
extern "C" __attribute__((visibility("default"))) void plvtest_not_the_registration_function(
    plvcore::vaqdev::ModuleRegistrar& reg) {
  reg.add<BrokenDevice>("BrokenDevice");
}
#else
extern "C" __attribute__((visibility("default"))) void plvcore_register_device_module(
    plvcore::vaqdev::ModuleRegistrar& reg) {
#if defined(PLVTEST_UNRESOLVED)
  plvtest_symbol_nobody_provides();
#endif
  reg.add<BrokenDevice>("BrokenDevice");
  // A second class under the same name is refused; the first stays.
  reg.add<BrokenDevice>("BrokenDevice");
}
#endif
