// Fake device classes, a scripted connection and a fake communication
// service for the facade's tests.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "comm/comm_service_iface.hpp"
#include "service/service_runtime.hpp"
#include "vaqdev/registry.hpp"

namespace plvcore::testing {

using namespace plvcore;

struct Journal {
  std::vector<std::string> events;
  void add(std::string e) { events.push_back(std::move(e)); }
};
Journal& journal();

// Records what is sent; answers from a queue of replies (OK + "reply" by default).
class FakeConn : public DevConnection {
 public:
  explicit FakeConn(std::string addr) : addr_(std::move(addr)) {}
  ~FakeConn() override { journal().add("conn closed " + addr_); }
  bool initConnection() override {
    ready_ = true;
    return true;
  }
  std::optional<bool> getConnAvailable() override { return ready_; }
  void setConnTimeout(std::optional<double>) override {}
  RetType sendCmd(const Value& cmd, RspType rsp, double, bool trace) override {
    sent.push_back(cmd.str() + "|" + name(rsp) + (trace ? "" : "|quiet"));
    if (replies.empty()) return RetType::withData(Value("reply"));
    RetType r = replies.front();
    replies.pop_front();
    return r;
  }
  bool closeConnection() override {
    ready_ = false;
    return true;
  }
  std::vector<std::string> sent;
  std::deque<RetType> replies;

 private:
  std::string addr_;
  std::optional<bool> ready_;
};

class FakeDev : public vaqdev::Device {
  PLVCORE_OPS()
  void construct(const vaqdev::DeviceArgs& a) override;
  RetType _instanceInit() override;

  RetType setRFMode(RFMode mode, double gain);
  RetType boom();
  Value plain();
  void nothing();
  RetType _hidden();
  std::int64_t devtypeSeen = 0;
  bool webMode = false;
};

// Scan results queued by the test.
class FakeComm : public ICommService {
 public:
  RetType scanDevices(ScanMode mode, DevInterface iface) override {
    calls.push_back(std::to_string(value(mode)) + "/" + std::to_string(value(iface)));
    if (results.empty()) return RetType(RetCode::ERROR_SCAN, "nothing queued", Value(List{}));
    RetType r = results.front();
    results.pop_front();
    return r;
  }
  std::deque<RetType> results;
  std::vector<std::string> calls;
};

// Registers FakeDev as module "FakeMod" for device type 9.
void installFakes();
// Device run-time pieces whose connection maker makes FakeConn objects.
vaqdev::DeviceRuntime fakeDeviceRuntime();
// A service runtime with that device runtime and `comm` as the
// communication service.
std::shared_ptr<ServiceRuntime> fakeServiceRuntime(std::shared_ptr<ICommService> comm);

}  // namespace plvcore::testing
