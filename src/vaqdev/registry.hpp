// Device-class registry: device type -> (module, class name). A module is a
// device shared library, loaded on first use from the directory of
// PLVCoreBase (or from PLVCORE_MODULE_PATH) and asked to register its class
// factories through its one exported registration function.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vaqdev/device.hpp"

namespace plvcore::vaqdev {

using DeviceFactory = std::function<DevicePtr()>;

class DeviceModule {
 public:
  DeviceModule(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  // Names of the classes the module offers, in registration order.
  std::vector<std::string> names() const;
  bool hasClass(const std::string& cls) const;
  // Makes (first phase only) an object of the class; throws AttributeError
  // for a class the module does not offer.
  DevicePtr make(const std::string& cls) const;
  // Adds a class; a name the module has already keeps its first factory:
  // the refusal is logged and the result is false.
  bool addClass(const std::string& cls, DeviceFactory f);
  std::string str() const { return "<module '" + name_ + "' from '" + path_ + "'>"; }

 private:
  std::string name_;
  std::string path_;
  std::vector<std::pair<std::string, DeviceFactory>> classes_;
};

// What a module's registration function receives.
class ModuleRegistrar {
 public:
  explicit ModuleRegistrar(DeviceModule& m) : m_(m) {}
  // False when the module has a class of that name already (the first stays).
  template <class T>
  bool add(const std::string& cls) {
    return m_.addClass(cls, [] { return std::make_shared<T>(); });
  }

 private:
  DeviceModule& m_;
};

// Name of the function every device module exports (extern "C").
inline constexpr const char* kModuleRegisterSymbol = "plvcore_register_device_module";
using ModuleRegisterFn = void (*)(ModuleRegistrar&);

// Defines a module's registration function, the one symbol the registry
// looks up in it:
//   PLVCORE_DEVICE_MODULE(r) { r.add<MyDev>("MyDev"); }
// It is exported even when the module hides its other symbols.
#define PLVCORE_DEVICE_MODULE(registrar)                                                 \
  extern "C" __attribute__((visibility("default"))) void plvcore_register_device_module( \
      ::plvcore::vaqdev::ModuleRegistrar&);                                              \
  static_assert(::std::string_view(::plvcore::vaqdev::kModuleRegisterSymbol) ==          \
                    "plvcore_register_device_module",                                    \
                "the registration function must carry the name the registry looks up");  \
  static_assert(::std::is_same_v<decltype(&plvcore_register_device_module),              \
                                 ::plvcore::vaqdev::ModuleRegisterFn>);                  \
  extern "C" __attribute__((visibility("default"))) void plvcore_register_device_module( \
      ::plvcore::vaqdev::ModuleRegistrar& registrar)

// (module name, class name) for a device type; throws ValueError for a
// type that is no VAQDevType and KeyError for one without a class.
std::pair<std::string, std::string> getDevClassNames(std::int64_t devType);
// The module loaded (on first use) and the class name.
std::pair<std::shared_ptr<DeviceModule>, std::string> getDevClassInfo(std::int64_t devType);

// Loads (once) and returns the named module. Throws DynLibError (a
// LibraryNotFound) naming the file and the reason: no such library in any
// search directory, a library without the registration function, or one
// that the loader refuses (an unresolved symbol, a broken file). A library
// that is present but unusable ends the search.
std::shared_ptr<DeviceModule> loadModule(const std::string& moduleName);

// For tests and embedding: a module given directly, and a type mapping.
void registerModule(std::shared_ptr<DeviceModule> module);
void setDevClassInfo(std::int64_t devType, const std::string& moduleName, const std::string& className);
void resetDevClassInfo();  // back to the built-in table

// Constructs a device: make, record class info, then construct(args).
DevicePtr constructDevice(const DeviceModule& module, const std::string& cls, const DeviceArgs& args);

}  // namespace plvcore::vaqdev
