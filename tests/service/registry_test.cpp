#include <gtest/gtest.h>

#include "service/fake_devices.hpp"
#include "vaqdev/registry.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;

TEST(Registry, LoadsADeviceModuleFromTheLibraryDirectory) {
  plvcore::testing::installFakes();
  setDevClassInfo(value(VAQDevType::DEV_RIS_RDTOOL), "FakeModule", "ModuleDevice");
  auto [mod, cls] = getDevClassInfo(value(VAQDevType::DEV_RIS_RDTOOL));
  EXPECT_EQ(cls, "ModuleDevice");
  EXPECT_EQ(mod->names(), (std::vector<std::string>{"ModuleDevice"}));
  EXPECT_NE(mod->path().find("/libFakeModule.so"), std::string::npos) << mod->path();
  EXPECT_EQ(getDevClassInfo(value(VAQDevType::DEV_RIS_RDTOOL)).first, mod);  // loaded once
  DevicePtr d = constructDevice(*mod, cls, DeviceArgs{"M1", "addr", value(VAQDevType::DEV_RIS_RDTOOL), {}, {}});
  EXPECT_EQ(d->_instanceInit().RetMsg, "module device M1");
  EXPECT_EQ(d->_getCurrentDevClassInfo()[1], Value("ModuleDevice"));
  EXPECT_THROW(mod->make("Nope"), AttributeError);
  resetDevClassInfo();
}

TEST(Registry, FailuresAreTypedAndNeverEndTheProcess) {
  EXPECT_THROW(getDevClassNames(-1), ValueError);   // no device type
  EXPECT_THROW(loadModule("NoSuchModuleAnywhere"), LibraryNotFound);
  EXPECT_THROW(loadModule("../etc/evil"), LibraryNotFound);
  // The built-in table names the deliverables.
  EXPECT_EQ(getDevClassNames(value(VAQDevType::DEV_VEXA_LITE_28A)),
            (std::pair<std::string, std::string>{"DevVexaLite", "VexaLite28A"}));
  EXPECT_EQ(getDevClassNames(value(VAQDevType::DEV_OZMO_USB)),
            (std::pair<std::string, std::string>{"DevOzmo", "Ozmo"}));
}
