/*
 * Tests device class lookup and module loading. The cases cover the table from device type to
 * module and class, loading a module library by name through the search directories, and the typed
 * errors for a missing file, a missing registration function or an unresolved symbol. They also
 * cover the refusal of a duplicate class name. Several tests change the global class table, and
 * resetDevClassInfo restores it so later tests see the built-in entries. Expected messages are
 * built from the library directory taken from the loaded FakeModule's own path.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/dynlib.hpp"
#include "core/logging.hpp"
#include "plvcore/service.hpp"
#include "service/fake_devices.hpp"
#include "vaqdev/registry.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;

TEST(Registry, LoadsADeviceModuleFromTheLibraryDirectory) {
  plvcore::testing::installFakes();
  // Points a built-in device type at the separately built FakeModule library, so this lookup has
  // to load it from disk.
  setDevClassInfo(value(VAQDevType::DEV_RIS_RDTOOL), "FakeModule", "ModuleDevice");
  auto [mod, cls] = getDevClassInfo(value(VAQDevType::DEV_RIS_RDTOOL));
  EXPECT_EQ(cls, "ModuleDevice");
  EXPECT_EQ(mod->names(), (std::vector<std::string>{"ModuleDevice"}));
  EXPECT_NE(mod->path().find("/libFakeModule.so"), std::string::npos) << mod->path();
  // A second lookup returns the same module pointer, so the library is loaded once and then
  // reused.
  EXPECT_EQ(getDevClassInfo(value(VAQDevType::DEV_RIS_RDTOOL)).first, mod);  // loaded once
  // The device is constructed with the fake device runtime, so any connection it makes is a
  // FakeConn.
  DevicePtr d = constructDevice(*mod, cls, DeviceArgs{"M1", "addr", value(VAQDevType::DEV_RIS_RDTOOL), {}, {}, DevInterface::LAN, plvcore::testing::fakeDeviceRuntime()});
  EXPECT_EQ(d->_instanceInit().RetMsg, "module device M1");
  // The current class info reports the name registered by the library, at index 1.
  EXPECT_EQ(d->_getCurrentDevClassInfo()[1], Value("ModuleDevice"));
  // An unknown class name raises AttributeError rather than yielding a null device.
  EXPECT_THROW(mod->make("Nope"), AttributeError);
  resetDevClassInfo();
}

TEST(Registry, FailuresAreTypedAndNeverEndTheProcess) {
  // -1 matches no device type, so lookup raises ValueError instead of returning empty names.
  EXPECT_THROW(getDevClassNames(-1), ValueError);   // no device type
  // Every load failure reaches callers as the single LibraryNotFound kind, whatever the cause.
  EXPECT_THROW(loadModule("NoSuchModuleAnywhere"), LibraryNotFound);  // whatever the reason, one kind
  // A module name with path parts is refused the same way.
  EXPECT_THROW(loadModule("../etc/evil"), LibraryNotFound);
  // The built-in table names the deliverables.
  EXPECT_EQ(getDevClassNames(value(VAQDevType::DEV_VEXA_LITE_28A)),
            (std::pair<std::string, std::string>{"DevVexaLite", "VexaLite28A"}));
  EXPECT_EQ(getDevClassNames(value(VAQDevType::DEV_OZMO_USB)),
            (std::pair<std::string, std::string>{"DevOzmo", "Ozmo"}));
}

namespace {
// Forgot its own operation table: would answer with FakeDev's table under
// its own class name.
class Forgetful : public plvcore::testing::FakeDev {};
}  // namespace

TEST(Registry, RefusesAClassWithoutItsOwnOperationTable) {
  auto mod = std::make_shared<DeviceModule>("ForgetMod", "(test)");
  // Forgetful has no PLVCORE_OPS of its own. constructDevice raises TypeError for it, while plain
  // FakeDev from the same module is built.
  mod->addClass("Forgetful", [] { return std::make_shared<Forgetful>(); });
  mod->addClass("FakeDev", [] { return std::make_shared<plvcore::testing::FakeDev>(); });
  DeviceArgs a{"F1", "addr", 9, {}, {}, DevInterface::LAN, plvcore::testing::fakeDeviceRuntime()};
  EXPECT_THROW(constructDevice(*mod, "Forgetful", a), TypeError);
  EXPECT_NE(constructDevice(*mod, "FakeDev", a), nullptr);
}

namespace {

std::string libraryDir() {
  // Cuts the loaded FakeModule path at its last slash. For example, "/b/lib/libFakeModule.so"
  // gives "/b/lib".
  const std::string p = loadModule("FakeModule")->path();
  return p.substr(0, p.rfind('/'));
}

class FirstKind : public Device {};
class SecondKind : public Device {};

}  // namespace

TEST(Registry, ModuleLoadFailuresNameTheFileAndTheReason) {
  const std::string dir = libraryDir();
  struct Case {
    std::string module;
    DynLibFailure reason;
    std::string text;  // how the message starts
    std::string also;  // and a part of the loader's own words
  };
  const Case cases[] = {
      {"NoSuchModuleAnywhere", DynLibFailure::MissingFile,
       "device module 'NoSuchModuleAnywhere': missing file, searched " + dir + "/libNoSuchModuleAnywhere.so", ""},
      {"NoRegModule", DynLibFailure::MissingSymbol,
       "device module 'NoRegModule' at " + dir +
           "/libNoRegModule.so: missing registration function plvcore_register_device_module",
       ""},
      {"UnresolvedModule", DynLibFailure::UnresolvedSymbol,
       "device module 'UnresolvedModule' at " + dir + "/libUnresolvedModule.so: unresolved symbol: ",
       "plvtest_symbol_nobody_provides"},
  };
  // Each case must throw, and ADD_FAILURE marks a load that succeeded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    try {
      loadModule(c.module);
      ADD_FAILURE() << "loaded";
    } catch (const DynLibError& e) {
      EXPECT_EQ(e.reason(), c.reason);
      // rfind(text, 0) == 0 means the message starts with text.
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
      // An empty also is found at position 0, so only the unresolved case checks the loader's own
      // words.
      EXPECT_NE(std::string(e.what()).find(c.also), std::string::npos) << e.what();
      // typeName stays LibraryNotFound, so handlers that catch that kind keep catching these
      // failures.
      EXPECT_STREQ(e.typeName(), "LibraryNotFound");  // the kind callers already catch
    }
  }
}

TEST(Registry, AnUnusableFileEndsTheSearch) {
  // A search directory ahead of the library directory holds a file of the
  // module's name that is no library: it is reported, not skipped.
  const auto tmp = std::filesystem::temp_directory_path() / ("plv_mods_" + std::to_string(::getpid()));
  // The directory name carries the process id, so concurrent runs do not share it.
  std::filesystem::create_directories(tmp);
  std::ofstream(tmp / "libGarbageModule.so") << "not a shared object\n";
  // The copy exists only in the extra directory, so loading ShadowedModule proves that directory
  // is searched.
  std::filesystem::copy_file(libraryDir() + "/libFakeModule.so", tmp / "libShadowedModule.so",
                             std::filesystem::copy_options::overwrite_existing);
  ::setenv("PLVCORE_MODULE_PATH", tmp.c_str(), 1);
  try {
    // The extra directory is searched before the library directory. The garbage file found there
    // fails as LoadFailed with its path, and the search does not go on.
    loadModule("GarbageModule");
    ADD_FAILURE() << "loaded";
  } catch (const DynLibError& e) {
    EXPECT_EQ(e.reason(), DynLibFailure::LoadFailed);
    EXPECT_EQ(e.path(), (tmp / "libGarbageModule.so").string());
  }
  // A module found in the extra directory is taken from there.
  EXPECT_EQ(loadModule("ShadowedModule")->path(), (tmp / "libShadowedModule.so").string());
  ::unsetenv("PLVCORE_MODULE_PATH");
  // The environment variable is unset first, so later tests search only the library directory.
  std::filesystem::remove_all(tmp);
}

TEST(Registry, ASecondClassOfTheSameNameIsRefused) {
  auto logs = makeCaptureSink();
  DeviceModule m("Mod", "/x/libMod.so");
  ModuleRegistrar reg(m);
  // add returns true for the first class under a name and false for a repeat. The first class is
  // kept and a warning is logged.
  EXPECT_TRUE(reg.add<FirstKind>("Kind"));
  EXPECT_FALSE(reg.add<SecondKind>("Kind"));
  EXPECT_NE(std::dynamic_pointer_cast<FirstKind>(m.make("Kind")), nullptr);
  EXPECT_EQ(m.names(), std::vector<std::string>{"Kind"});
  EXPECT_TRUE(logs->contains("warning|PLVCoreService|Device class 'Kind' of module 'Mod' is registered already, "
                             "keeping the first"));
  // The same holds for a module library that registers a name twice.
  EXPECT_EQ(loadModule("DupClassModule")->names(), std::vector<std::string>{"BrokenDevice"});
  // The DupClassModule library registers BrokenDevice twice, and only one entry survives.
  EXPECT_TRUE(logs->contains("Device class 'BrokenDevice' of module 'DupClassModule' is registered already"));
  // The capture sink is removed so later tests do not collect these lines.
  removeSharedSink(logs->sink());
}

TEST(Registry, ServiceLogSaysWhichFileAndWhy) {
  plvcore::testing::installFakes();
  const auto root = std::filesystem::temp_directory_path() / ("plv_reg_svc_" + std::to_string(::getpid()));
  auto logs = makeCaptureSink();
  {
    // Builds a service with a fake comm. Each case then maps a device type to a module that fails
    // in its own way.
    PLVCoreService s({}, std::nullopt, root.string(), plvcore::testing::fakeServiceRuntime(std::make_shared<plvcore::testing::FakeComm>()));
    const std::string dir = libraryDir();
    struct Case {
      VAQDevType type;
      std::string module;
      std::string logged;
    };
    const Case cases[] = {
        {VAQDevType::DEV_RIS_RDTOOL, "NoSuchModuleAnywhere",
         "device module 'NoSuchModuleAnywhere': missing file, searched " + dir + "/libNoSuchModuleAnywhere.so"},
        {VAQDevType::DEV_RIS_CONTROLLER, "NoRegModule",
         "device module 'NoRegModule' at " + dir +
             "/libNoRegModule.so: missing registration function plvcore_register_device_module"},
        {VAQDevType::DEV_MOSK_BOARD, "UnresolvedModule",
         "device module 'UnresolvedModule' at " + dir + "/libUnresolvedModule.so: unresolved symbol: "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.module);
      // The class name is never reached, since loading the module fails first.
      setDevClassInfo(value(c.type), c.module, "AnyClass");
      // Cleared per case, so contains only sees lines from this initDev.
      logs->clear();
      RetType r = s.initDev("SN-" + c.module, "addr", value(c.type));
      // initDev catches the load error and returns ERROR_INIT_OBJECT with a fixed message. The
      // loader's detail goes only to the log, after "LibraryNotFound: ".
      EXPECT_EQ(r.RetCode, RetCode::ERROR_INIT_OBJECT);
      EXPECT_EQ(r.RetMsg, "Dev init exception");
      EXPECT_TRUE(logs->contains("error|PLVCoreService|Dev init exception\nLibraryNotFound: " + c.logged))
          << ::testing::PrintToString(logs->lines());
    }
  }
  removeSharedSink(logs->sink());
  // Restores the class table that installFakes and the cases changed.
  resetDevClassInfo();
  std::filesystem::remove_all(root);
}
