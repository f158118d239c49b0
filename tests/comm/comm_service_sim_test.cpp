// The communication service and the service facade against simulated
// devices over real loopback sockets: scan, open, command, status.
#include <gtest/gtest.h>

#include <filesystem>

#include "comm/lan_scanner.hpp"
#include "comm/vaq_comm_service.hpp"
#include "core/logging.hpp"
#include "plvcore/service.hpp"
#include "service/service_runtime.hpp"
#include "sim/peers/tcp_sim.hpp"
#include "sim/peers/udp_sim.hpp"
#include "vaqdev/registry.hpp"
#include "sim/peers/lan_comm.hpp"

using namespace plvcore;
using plvcore::testing::CommandTable;
using plvcore::testing::TcpSim;
using plvcore::testing::UdpSim;

namespace {

// Devices answer on port 5025, so every test has a device address of its
// own in this program's range 127.0.20.x (test processes run in parallel).
CommandTable multiChipTable() {
  // Three text replies and one integer reply. The simulator answers each command it receives from
  // this table.
  CommandTable t;
  t.text("QUERY_SN", "FNC-0001\r\n")
      .text("QUERY_FW_VER", "2.0.1\r\n")
      .text("STAT:OPER?", "1,2,3,4,5,6,7,8,33,9,10,11,12,13,14,15\r\n")
      .integer("PD_READ", 300, 2);
  return t;
}

// The service's connection table over a real TCP link: connect, state, string and integer
// commands, and a status query parsed into a dict. A command sent after a disconnect reopens the
// link, which is why two connections end up accepted.
TEST(CommServiceSim, ConnectionTableOverRealLinks) {
  TcpSim dev(multiChipTable(), "127.0.20.5", 5025);
  VAQCommService comm;
  ASSERT_EQ(comm.connectDevice("FNC-0001", "127.0.20.5", DevInterface::LAN), RetType());
  EXPECT_EQ(comm.getCommState("FNC-0001"), RetType::withData(Value(true)));
  // With RSP_STRING the trailing CRLF of the device reply is not part of the result.
  EXPECT_EQ(comm.sendDevice("FNC-0001", Value("QUERY_SN"), RspType::RSP_STRING), RetType::withData(Value("FNC-0001")));
  EXPECT_EQ(comm._sendPD("FNC-0001", Value("PD_READ")), RetType::withData(Value(300)));

  RetType stat = comm._getFNCStat("FNC-0001");
  ASSERT_TRUE(stat.ok()) << stat.str();
  EXPECT_EQ(stat.RetData.asDict().at(Value("temperature")), Value(117.64));
  // The status query goes out with a CRLF terminator.
  EXPECT_EQ(dev.commands().back(), "STAT:OPER?\r\n");

  EXPECT_EQ(comm.disConnDevice("FNC-0001"), RetType());
  EXPECT_EQ(comm.getCommState("FNC-0001"), RetType::withData(Value(false)));
  // The closed link reopens with the next command.
  EXPECT_EQ(comm.sendDevice("FNC-0001", Value("QUERY_FW_VER"), RspType::RSP_STRING).RetData, Value("2.0.1"));
  EXPECT_EQ(dev.accepted(), 2);

  // Nothing listens on this address: the open fails and the table keeps the old entry.
  EXPECT_EQ(comm.connectDevice("FNC-0001", "127.0.20.9", DevInterface::LAN),
            RetType(RetCode::ERROR_COMM_INIT, "Init connection failed"));
  EXPECT_NE(comm.connection("FNC-0001"), nullptr);
  EXPECT_EQ(comm.getCommState("FNC-0001"), RetType::withData(Value(false)));
}

// A device class with no operations of its own, so the registry can create something for class 1.
class SimDev : public vaqdev::Device {
  PLVCORE_OPS()
};
PLVCORE_DEFINE_OPS(SimDev, vaqdev::Device) {}

// Discovery over UDP returns a record whose third field is 1, the same class number registered
// below. initDev then creates a SimDev and talks to the TCP simulator.
TEST(CommServiceSim, ServiceScansAndOpensASimulatedDevice) {
  TcpSim dev(multiChipTable(), "127.0.20.6", 5025);
  UdpSim discovery({"SN-SIM,127.0.20.6,1"}, "127.0.20.200");

  auto mod = std::make_shared<vaqdev::DeviceModule>("SimMod", "(test)");
  mod->addClass("SimDev", [] { return std::make_shared<SimDev>(); });
  vaqdev::registerModule(mod);
  vaqdev::setDevClassInfo(1, "SimMod", "SimDev");

  auto runtime = std::make_shared<ServiceRuntime>();
  runtime->makeComm = [&discovery] {
    return plvcore::testing::loopbackLanComm("127.0.20.2", discovery.ip(), discovery.port());
  };
  // The inner block destroys the service before the class registry is reset and its directory is
  // removed.
  const auto root = std::filesystem::path(::testing::TempDir()) / "plv_comm_service_sim";
  {
    PLVCoreService service({}, std::nullopt, root.string(), runtime);
    ASSERT_TRUE(service.running());
    RetType scan = service.scanDevices();
    ASSERT_EQ(scan.RetCode, RetCode::OK) << scan.str();
    EXPECT_EQ(scan.RetData, Value(List{Value("SN-SIM,127.0.20.6,1")}));

    RetType init = service.initDev("SN-SIM");
    ASSERT_TRUE(init.ok()) << init.str();
    Value fw = service.call("queryFWVer", Args{List{Value("SN-SIM")}, {}});
    ASSERT_TRUE(fw.isRecord()) << fw.repr();
    EXPECT_EQ(fw.asRecord().RetData, Value("2.0.1"));
    EXPECT_EQ(dev.commands(), (std::vector<std::string>{"QUERY_FW_VER"}));
  }
  // Clears the global class mapping so later code in the process does not see SimDev.
  vaqdev::resetDevClassInfo();
  std::filesystem::remove_all(root);
}

// A web-mode service whose callback is cleared makes devices that talk over
// their own links, whatever the process made before (each test runs in a
// process of its own).
TEST(CommServiceSim, WebServiceWithoutCallbackOpensDevicesOverTheirOwnLinks) {
  // A web-mode service relays through its callback and has no communication service. Once the
  // callback is cleared, initDev opens a connection of the device's own, and the callback is never
  // called.
  TcpSim dev(multiChipTable(), "127.0.20.11", 5025);
  auto mod = std::make_shared<vaqdev::DeviceModule>("SimMod", "(test)");
  mod->addClass("SimDev", [] { return std::make_shared<SimDev>(); });
  vaqdev::registerModule(mod);
  vaqdev::setDevClassInfo(1, "SimMod", "SimDev");
  const auto root = std::filesystem::path(::testing::TempDir()) / "plv_comm_service_web";
  {
    std::vector<std::string> relayed;
    PLVCoreService web(
        [&relayed](const Args& a) {
          // Records the second positional argument of every relayed call; an empty list proves no
          // call was relayed.
          relayed.push_back(a.pos.at(1).str());
          return Value();
        },
        std::nullopt, root.string());
    ASSERT_TRUE(web.running());
    EXPECT_FALSE(web.hasCommService());
    web._setWebCallback({});
    RetType init = web.initDev("S1", "127.0.20.11", 1);
    ASSERT_EQ(init.RetCode, RetCode::OK) << init.str();
    Value fw = web.call("queryFWVer", Args{Value("S1")});
    ASSERT_TRUE(fw.isRecord()) << fw.repr();
    EXPECT_EQ(fw.asRecord().RetData, Value("2.0.1"));
    EXPECT_EQ(dev.commands(), (std::vector<std::string>{"QUERY_FW_VER"}));
    EXPECT_TRUE(relayed.empty());
    // The device holds its own connection, and that connection reports itself available.
    ASSERT_NE(web.device("S1")->connection, nullptr);
    EXPECT_EQ(web.device("S1")->connection->getConnAvailable(), true);
  }
  vaqdev::resetDevClassInfo();
  std::filesystem::remove_all(root);
}

// Whether a communication service exists depends only on the mode: a local service has one, and a
// service built with a web callback does not.
TEST(CommServiceSim, LocalServiceHasTheRealTransport) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "plv_comm_service_real";
  {
    PLVCoreService service({}, std::nullopt, root.string());
    EXPECT_TRUE(service.hasCommService());
    // Web mode has no communication service of its own.
    PLVCoreService web([](const Args&) { return Value(); }, std::nullopt, root.string());
    EXPECT_FALSE(web.hasCommService());
  }
  std::filesystem::remove_all(root);
}

}  // namespace
