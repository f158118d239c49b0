// The three editions opened through the service by device type, with the
// module loaded by the registry from libDevFennic.so, over loopback.
#include <gtest/gtest.h>

#include "comm/lan_scanner.hpp"
#include "comm/vaq_comm_service.hpp"
#include "plvcore/service.hpp"
#include "service/service_runtime.hpp"
#include "sim/fennic/fennic_sim.hpp"
#include "sim/peers/udp_sim.hpp"
#include "support/workdir.hpp"
#include "vaqdev/fennic/fennic.hpp"
#include "vaqdev/fennic/fennic_mirel.hpp"
#include "vaqdev/registry.hpp"

using namespace plvcore;
using namespace plvcore::testing;

namespace {

// Devices answer on port 5025; each test has addresses of its own in
// 127.0.80.x (test processes run in parallel).
class FennicService : public WorkdirTest {
 protected:
  FennicService() : WorkdirTest("fennicservice_") {}

  std::unique_ptr<PLVCoreService> service(const UdpSim& discovery) {
    auto runtime = std::make_shared<ServiceRuntime>();
    const std::string ip = discovery.ip();
    const int port = discovery.port();
    runtime->makeComm = [ip, port] {
      LANScanner::Config cfg;
      cfg.netInfo = std::make_shared<ListedNetInfo>(std::vector<ListedNetInfo::Iface>{{"eth0", true, {"127.0.80.2"}}});
      cfg.targetIP = ip;
      cfg.targetPort = port;
      VAQCommService::ScannerTable t;
      t[DevInterface::LAN] = std::make_unique<LANScanner>(cfg);
      return std::make_shared<VAQCommService>(std::move(t), VAQCommService::ConnectionMaker{});
    };
    return std::make_unique<PLVCoreService>(Callable{}, std::nullopt, root.string(), runtime);
  }

  static RetType record(const Value& v) {
    EXPECT_TRUE(v.isRecord()) << v.repr();
    return v.isRecord() ? v.asRecord() : RetType(RetCode::ERROR, "not a record");
  }

  static auto caller(PLVCoreService& svc, const std::string& sn) {
    return [&svc, sn](const char* op, List rest = {}) {
      rest.insert(rest.begin(), Value(sn));
      return record(svc.call(op, Args{std::move(rest)}));
    };
  }
};

TEST_F(FennicService, DevFennicRegistersTheBaseAndTheThreeEditions) {
  auto mod = vaqdev::loadModule("DevFennic");
  EXPECT_EQ(mod->names(), (std::vector<std::string>{"Fennic", "FennicEvb", "FennicElite", "FennicMirel"}));
}

TEST_F(FennicService, EvaluationBoardEndToEnd) {
  const std::string sn = "EVB-1";
  FennicSim dev("127.0.80.11", 5025);
  dev.setModes({1, 0, 0, 0});
  dev.setConfig(1, std::vector<int>(26, 3));
  UdpSim discovery({sn + ",127.0.80.11,12"}, "127.0.80.211");
  auto svc = service(discovery);
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);
  ASSERT_EQ(svc->initDev(sn), RetType());
  auto evb = std::dynamic_pointer_cast<vaqdev::FennicEvb>(svc->device(sn));
  ASSERT_NE(evb, nullptr);
  EXPECT_EQ(evb->_rf_mode, Value(FennicRFMode::TX));
  auto call = caller(*svc, sn);

  RetType st = call("getOperatingStatus");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.RetData["temperature"], Value(80.84));
  EXPECT_EQ(call("getOperatingConfig", {Value(1)}).RetData["HORIZON"]["COM_STEP"], Value(List{Value::list({3})}));
  // Not caught by the operations: the forwarding reports them.
  EXPECT_EQ(call("getOperatingConfig", {Value(7)}), RetType(RetCode::ERROR, "Exception from calling: getOperatingConfig"));
  dev.setConfigGarbled(true);
  EXPECT_EQ(call("getOperatingConfig", {Value(2)}), RetType(RetCode::ERROR, "Exception from calling: getOperatingConfig"));
  dev.setConfigGarbled(false);
  EXPECT_TRUE(call("getOperatingStatus").ok());  // the device keeps working
  EXPECT_EQ(svc->DeInitDev(sn), RetType());
  EXPECT_EQ(svc->device(sn), nullptr);
}

TEST_F(FennicService, EliteAndSlotEditionsOpenByType) {
  FennicSim elite("127.0.80.12", 5025);
  FennicSim mirel("127.0.80.13", 5025);
  mirel.setInitFailBits(4);
  UdpSim discovery({"ELT-1,127.0.80.12,13", "MRL-1,127.0.80.13,14"}, "127.0.80.212");
  auto svc = service(discovery);
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);

  ASSERT_EQ(svc->initDev("ELT-1"), RetType());
  ASSERT_NE(std::dynamic_pointer_cast<vaqdev::FennicElite>(svc->device("ELT-1")), nullptr);
  EXPECT_EQ(elite.commands(), (std::vector<std::string>{"QUERY_FW_VER", "QUERY_TDD", "INIT 0"}));

  ASSERT_EQ(svc->initDev("MRL-1"), RetType());
  ASSERT_NE(std::dynamic_pointer_cast<vaqdev::FennicMirel>(svc->device("MRL-1")), nullptr);
  auto call = caller(*svc, "MRL-1");
  EXPECT_EQ(call("getInitStatus"), RetType::withData(Value::list({1, 2, 4})));
  EXPECT_EQ(mirel.modes(), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(mirel.commands(), (std::vector<std::string>{"QUERY_FW_VER", "QUERY_TDD 15", "INIT 15", "TDD 0,0,11"}));
  EXPECT_EQ(svc->DeInitDev("ELT-1"), RetType());
  EXPECT_EQ(svc->DeInitDev("MRL-1"), RetType());
}

TEST_F(FennicService, UnconvertibleChipModeFailsTheConstruction) {
  const std::string sn = "EVB-2";
  FennicSim dev("127.0.80.14", 5025);
  dev.setModeReply("TDD,NONSENSE");
  UdpSim discovery({sn + ",127.0.80.14,12"}, "127.0.80.214");
  auto svc = service(discovery);
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);
  EXPECT_EQ(svc->initDev(sn).RetCode, RetCode::ERROR_INIT_OBJECT);
  EXPECT_EQ(svc->device(sn), nullptr);
  dev.setModeReply(std::nullopt);
  EXPECT_EQ(svc->initDev(sn), RetType());
}

}  // namespace
