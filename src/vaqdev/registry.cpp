/*
 * Maps device-type integers to a (module name, class name) pair, loads the named device shared
 * library on first use, and builds devices from the class factories it registers. All state lives
 * in one process-wide Registry: the type table and the cache of loaded modules, both guarded by a
 * single mutex. getDevClassInfo runs the table lookup and then loadModule. constructDevice makes
 * the object, checks that it has its own operation table, records its class info and only then
 * calls construct. Tests can replace the table with setDevClassInfo, restore it with
 * resetDevClassInfo, and inject modules with registerModule.
 */
#include "vaqdev/registry.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "core/dynlib.hpp"
#include "core/fs_util.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"

namespace plvcore::vaqdev {

// Names come out in registration order, and none repeats, because addClass refuses a name the
// module already has.
std::vector<std::string> DeviceModule::names() const {
  std::vector<std::string> out;
  for (const auto& c : classes_) out.push_back(c.first);
  return out;
}

bool DeviceModule::hasClass(const std::string& cls) const {
  for (const auto& c : classes_)
    if (c.first == cls) return true;
  return false;
}

// Since addClass keeps names unique, the first factory that matches is the only one, and each call
// returns a new object from it.
DevicePtr DeviceModule::make(const std::string& cls) const {
  for (const auto& c : classes_)
    if (c.first == cls) return c.second();
  throw AttributeError("module '" + name_ + "' has no attribute '" + cls + "'");
}

bool DeviceModule::addClass(const std::string& cls, DeviceFactory f) {
  if (hasClass(cls)) {
    // Two classes under one name would make the device type's class depend
    // on registration order; the first stays, the clash is made visible.
    getLogger("PLVCoreService")
        .warning("Device class '" + cls + "' of module '" + name_ + "' is registered already, keeping the first");
    return false;
  }
  // Appending keeps the registration order that names() reports.
  classes_.emplace_back(cls, std::move(f));
  return true;
}

namespace {

using Entry = std::pair<std::string, std::string>;

// The table is built anew on each call, so resetDevClassInfo always gets the built-in mapping.
// Several types share one class: DEV_VEXA_LITE_28A and DEV_VEXA_LITE_28A_QZ both give
// DevVexaLite/VexaLite28A.
std::map<std::int64_t, Entry> builtinTable() {
  using T = VAQDevType;
  auto v = [](T t) { return value(t); };
  return {
      {v(T::DEV_VEXA_LITE_28A), {"DevVexaLite", "VexaLite28A"}},
      {v(T::DEV_VEXA_LITE_26A), {"DevVexaLite", "VexaLite26A"}},
      {v(T::DEV_VEXA_LITE_39A), {"DevVexaLite", "VexaLite39A"}},
      {v(T::DEV_VEXA_LITE_28A_QZ), {"DevVexaLite", "VexaLite28A"}},
      {v(T::DEV_VEXA_ONE_28A), {"DevVexaOne", "VexaOne28A"}},
      {v(T::DEV_VEXA_ONE_26A), {"DevVexaOne", "VexaOne26A"}},
      {v(T::DEV_VEXA_ONE_39A), {"DevVexaOne", "VexaOne39A"}},
      {v(T::DEV_VEXA_ONE_28A_QZ), {"DevVexaOne", "VexaOne28A"}},
      {v(T::DEV_SARNA_28A), {"DevSarna", "Sarna28A"}},
      {v(T::DEV_SARNA_26A), {"DevSarna", "Sarna26A"}},
      {v(T::DEV_SARNA_39A), {"DevSarna", "Sarna39A"}},
      {v(T::DEV_FENNIC_EVB), {"DevFennic", "FennicEvb"}},
      {v(T::DEV_FENNIC_ELITE), {"DevFennic", "FennicElite"}},
      {v(T::DEV_FENNIC_MIREL), {"DevFennic", "FennicMirel"}},
      {v(T::DEV_UD_31R), {"DevTarrow", "Tarrow"}},
      {v(T::DEV_UD_31S), {"DevTarrow", "Tarrow"}},
      {v(T::DEV_MOSK_BOARD), {"DevMosk", "Mosk"}},
      {v(T::DEV_OZMO_USB), {"DevOzmo", "Ozmo"}},
      {v(T::DEV_RIS_CONTROLLER), {"DevSurface", "RISController"}},
      {v(T::DEV_RIS_RDTOOL), {"DevSurface", "RISRdtool"}},
      {v(T::DEV_PD_COMPORT), {"DevPowerSense", "PD"}},
  };
}

// Every public function below holds mu for its whole body while it reads or changes table or
// modules.
struct Registry {
  std::mutex mu;
  std::map<std::int64_t, Entry> table = builtinTable();
  std::map<std::string, std::shared_ptr<DeviceModule>> modules;
};

Registry& registry() {
  static Registry* r = new Registry();  // device objects may outlive static destruction order
  return *r;
}

// The address of this function identifies the library that holds it. When that directory cannot be
// found, the result is ".".
std::string ownDirectory() {
  return fsutil::libraryDirectory(reinterpret_cast<const void*>(&ownDirectory)).value_or(".");
}

// Order matters. PLVCORE_MODULE_PATH entries come first, split on ':' with empty pieces dropped
// ("a::b" gives a, b), and the library's own directory is always last, so the environment can
// shadow the installed modules.
std::vector<std::string> searchDirs() {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("PLVCORE_MODULE_PATH"); env && *env)
    for (auto& d : num::split(env, ":"))
      if (!d.empty()) dirs.push_back(d);
  dirs.push_back(ownDirectory());
  return dirs;
}

}  // namespace

// There are two separate failures: a number outside VAQDevType fails in enumFromInt, while a valid
// type with no entry gives KeyError. The pair is returned by value, so nothing refers into the map
// after the lock is released.
std::pair<std::string, std::string> getDevClassNames(std::int64_t devType) {
  enumFromInt<VAQDevType>(devType);  // ValueError for a value that is no device type
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.table.find(devType);
  if (it == r.table.end()) throw KeyError("no device class for device type " + std::to_string(devType));
  return it->second;
}

// The lock stays held through the whole load, including the module's registration function.
// Concurrent first loads of one name therefore load it once. A cached name is returned before the
// name checks.
std::shared_ptr<DeviceModule> loadModule(const std::string& moduleName) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (auto it = r.modules.find(moduleName); it != r.modules.end()) return it->second;
  // Refusing '/' and ".." keeps the built path inside the search directories.
  if (moduleName.empty() || moduleName.find('/') != std::string::npos || moduleName.find("..") != std::string::npos)
    throw LibraryNotFound("invalid module name '" + moduleName + "'");
  const std::string what = "device module '" + moduleName + "'";
  // Collects each missing path, comma-separated, for the final error.
  std::string tried;
  for (const auto& dir : searchDirs()) {
    // For example, module DevSurface in directory /opt/m gives /opt/m/libDevSurface.so.
    const std::string path = dir + "/lib" + moduleName + ".so";
    std::optional<DynLib> lib;
    try {
      lib.emplace(path);
    } catch (const DynLibError& e) {
      // Only a missing file lets the search go on to the next directory.
      if (e.reason() == DynLibFailure::MissingFile) {
        tried += (tried.empty() ? "" : ", ") + path;
        continue;
      }
      // The file is there but unusable: that is the module meant, and
      // looking further would hide why it failed.
      throw DynLibError(e.reason(), path, e.detail(),
                        what + " at " + path + ": " + dynLibFailureText(e.reason()) + ": " + e.detail());
    }
    // Until release() below, lib still owns the handle, so this throw unloads the library again.
    auto fn = reinterpret_cast<ModuleRegisterFn>(lib->find(kModuleRegisterSymbol));
    if (!fn)
      throw DynLibError(DynLibFailure::MissingSymbol, path, kModuleRegisterSymbol,
                        what + " at " + path + ": missing registration function " + kModuleRegisterSymbol);
    // The module's code backs device objects for the life of the process;
    // it stays loaded even when its registration throws, as the exception
    // may come from its code.
    lib->release();
    auto mod = std::make_shared<DeviceModule>(moduleName, path);
    ModuleRegistrar reg(*mod);
    // If registration throws, mod is not cached, so a later call tries the load again.
    fn(reg);
    r.modules[moduleName] = mod;
    return mod;
  }
  // This is reached only when every directory lacked the file, and tried names them all.
  throw DynLibError(DynLibFailure::MissingFile, tried, "", what + ": missing file, searched " + tried);
}

std::pair<std::shared_ptr<DeviceModule>, std::string> getDevClassInfo(std::int64_t devType) {
  // The two calls lock separately, one after the other. std::mutex is not recursive, so nesting
  // them would deadlock.
  auto [mod, cls] = getDevClassNames(devType);
  return {loadModule(mod), cls};
}

// Replaces any cached module of that name. Later loadModule calls return this one without touching
// the disk.
void registerModule(std::shared_ptr<DeviceModule> module) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.modules[module->name()] = std::move(module);
}

// Adds or overwrites a mapping. getDevClassNames still rejects a devType that is not a VAQDevType
// value.
void setDevClassInfo(std::int64_t devType, const std::string& moduleName, const std::string& className) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.table[devType] = {moduleName, className};
}

// Only the table is reset; modules already loaded or registered stay cached.
void resetDevClassInfo() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.table = builtinTable();
}

DevicePtr constructDevice(const DeviceModule& module, const std::string& cls, const DeviceArgs& args) {
  DevicePtr d = module.make(cls);
  // A class that forgot its own operation table would silently offer its
  // parent's operations under its name: refuse to make it.
  const Device& made = *d;
  // A null owner skips the check. typeid on the polymorphic reference gives the object's dynamic
  // class.
  const std::type_info* owner = made.opTable().owner();
  if (owner && *owner != typeid(made))
    throw TypeError("class '" + cls + "' of module '" + module.name() +
                    "' has no operation table of its own (it declares no PLVCORE_OPS)");
  // Class info is recorded before construct so that construct can read it, as RISRdtool::construct
  // does.
  d->setClassInfo(module.path(), cls);
  d->construct(args);
  return d;
}

}  // namespace plvcore::vaqdev
