/*
 * Defines the fake device used by the service tests, a process-wide event journal, and helpers
 * that register the fake module and build runtimes whose connections are FakeConn objects. FakeDev
 * writes each construction to the journal and refuses the serials BADCTOR and BADINIT, so tests
 * can reach construction and start-up failures. installFakes must run before a service looks up
 * device type 9, 10 or 11.
 */
#include "service/fake_devices.hpp"

namespace plvcore::testing {

Journal& journal() {
  // Function-local static, so every test and every FakeConn destructor write to one journal. Tests
  // clear its events themselves.
  static Journal j;
  return j;
}

PLVCORE_DEFINE_OPS(FakeDev, Device) {
  // gain defaults to 0.0, so a call giving only sn and mode works. The service tests expect 0.0 in
  // that case.
  ops.def("setRFMode", &FakeDev::setRFMode, {arg("mode"), arg("gain", Value(0.0))});
  ops.def("boom", &FakeDev::boom);
  ops.def("plain", &FakeDev::plain);
  ops.def("nothing", &FakeDev::nothing);
  ops.def("_hidden", &FakeDev::_hidden);
}

void FakeDev::construct(const vaqdev::DeviceArgs& a) {
  // Throws before the base class is constructed, and the service then stores no device under
  // BADCTOR.
  if (a.sn == "BADCTOR") throw ValueError("constructor refused");
  Device::construct(a);
  devtypeSeen = a.devtype;
  // True when a web callback came in the arguments, which lets tests check that the service passed
  // it on.
  webMode = static_cast<bool>(a.web_callback);
  journal().add("construct " + a.sn + " " + a.address + " " + std::to_string(a.devtype));
}

RetType FakeDev::_instanceInit() {
  // Throws after construction has succeeded, so the service keeps the BADINIT device even though
  // its start-up failed.
  if (sn == "BADINIT") throw RuntimeError("start-up failed");
  _dev_state = DevInitState::ST_INIT_OK;
  return RetType(RetCode::OK, "init " + sn);
}

RetType FakeDev::setRFMode(RFMode mode, double gain) {
  return RetType::withData(Value::list({Value(sn), Value(mode), Value(gain)}));
}
RetType FakeDev::boom() { throw RuntimeError("device operation failed"); }
Value FakeDev::plain() { return Value(42); }
void FakeDev::nothing() { journal().add("nothing " + sn); }
RetType FakeDev::_hidden() { return RetType::withMsg("hidden " + sn); }

void installFakes() {
  auto mod = std::make_shared<vaqdev::DeviceModule>("FakeMod", "/fake/libFakeMod.so");
  vaqdev::ModuleRegistrar reg(*mod);
  reg.add<FakeDev>("FakeDev");
  vaqdev::registerModule(mod);
  vaqdev::setDevClassInfo(9, "FakeMod", "FakeDev");
  // Type 10 names a module that cannot be loaded, and type 11 a class FakeMod lacks. initDev must
  // return ERROR_INIT_OBJECT for both.
  vaqdev::setDevClassInfo(10, "NoSuchModule", "X");
  vaqdev::setDevClassInfo(11, "FakeMod", "NoSuchClass");
}

vaqdev::DeviceRuntime fakeDeviceRuntime() {
  vaqdev::DeviceRuntime rt;
  // Interface and serial are ignored. Each connection is a FakeConn named by its address, whose
  // destructor journals "conn closed <address>".
  rt.makeConnection = [](DevInterface, const std::string& address, const std::string&) {
    return std::make_unique<FakeConn>(address);
  };
  return rt;
}

std::shared_ptr<ServiceRuntime> fakeServiceRuntime(std::shared_ptr<ICommService> comm) {
  auto rt = std::make_shared<ServiceRuntime>();
  // Each makeComm call returns the same shared comm, so the test can queue scan results and read
  // the calls.
  rt->makeComm = [comm] { return comm; };
  rt->device = fakeDeviceRuntime();
  return rt;
}

}  // namespace plvcore::testing
