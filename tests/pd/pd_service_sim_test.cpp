// The power detector end to end through the service: a serial-port scan
// finds the simulated detector, the registry loads DevPowerSense from the
// build tree, and the detector is driven by serial number.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "comm/com_port_scanner.hpp"
#include "comm/connection_factory.hpp"
#include "comm/vaq_comm_service.hpp"
#include "core/logging.hpp"
#include "plvcore/service.hpp"
#include "service/service_runtime.hpp"
#include "sim/pd/pd_sim.hpp"
#include "vaqdev/device.hpp"

using namespace plvcore;
using plvcore::testing::PdSim;
namespace fs = std::filesystem;

namespace {

// Presents one port with the USB ids of the detector's serial bridge.
class OneLister : public IPortLister {
 public:
  explicit OneLister(std::string port) : port_(std::move(port)) {}
  std::vector<PortInfo> listPorts() override {
    return {{port_, "USB Serial", "USB VID:PID=1A86:7523 SER= LOCATION=1-1.2:1.0"}};
  }

 private:
  std::string port_;
};

class PdServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("plv_pd_svc_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  std::unique_ptr<PLVCoreService> makeService() {
    auto rt = std::make_shared<ServiceRuntime>();
    const std::string port = sim.port();
    rt->makeComm = [port]() -> std::shared_ptr<ICommService> {
      VAQCommService::ScannerTable scanners;
      scanners[DevInterface::COMPORT] = std::make_unique<ComPortScanner>(std::make_shared<OneLister>(port));
      return std::make_shared<VAQCommService>(std::move(scanners), connectionMaker());
    };
    // The devices get the communication library's own connections.
    return std::make_unique<PLVCoreService>(Callable(), std::nullopt, root.string(), rt);
  }

  RetType call(PLVCoreService& svc, const std::string& op, List args) {
    Args a;
    a.pos.push_back(Value(sim.sn()));
    a.pos.insert(a.pos.end(), args.begin(), args.end());
    return svc.call(op, std::move(a)).asRecord();
  }

  PdSim sim;
  fs::path root;
};

}  // namespace

TEST_F(PdServiceTest, ScanOpenAndDriveTheDetectorBySerialNumber) {
  auto svc = makeService();
  const std::string sn = sim.sn();

  RetType scan = svc->scanDevices(DevInterface::COMPORT);
  ASSERT_EQ(scan.RetCode, RetCode::OK) << scan.str();
  EXPECT_EQ(scan.RetData, Value::list({sn + "," + sim.port() + ",40"}));

  EXPECT_EQ(svc->initDev(sn), RetType());
  EXPECT_EQ(sim.startups(), 1u);
  auto dev = svc->device(sn);
  ASSERT_NE(dev, nullptr);
  const Value info = dev->_getCurrentDevClassInfo();
  EXPECT_EQ(fs::path(info[0].asText()).filename(), "libDevPowerSense.so");
  EXPECT_EQ(info[1], Value("PD"));
  EXPECT_EQ(dev->_dev_state, DevInitState::ST_INIT_OK);
  EXPECT_EQ(dev->_dev_interface, DevInterface::COMPORT);

  RetType v = call(*svc, "getVoltageValue", {Value(28)});
  EXPECT_EQ(v.RetCode, RetCode::OK) << v.str();
  EXPECT_EQ(v.RetData, Value(125.0));

  const Dict cali{{"28GHz", Value(Dict{{"lowPower", -30}, {"lowVolt", 12}, {"highPower", 5}, {"highVolt", 850}})}};
  RetType set = call(*svc, "setCaliConfig", {Value(cali)});
  EXPECT_TRUE(set.ok()) << set.str();
  EXPECT_TRUE(set.RetData.isNone());

  sim.setPower(-1000);
  EXPECT_EQ(call(*svc, "getPowerValue", {Value(28)}), RetType(RetCode::ERROR_PD_CALI, "Please calibrate PD"));

  sim.setPower(-12.5);
  sim.sendLater(0.2, "PD ready\r\n");  // the detector's line after the DTR restart
  EXPECT_EQ(call(*svc, "_reboot", {}), RetType());
  EXPECT_EQ(sim.startups(), 2u);
  const auto cal = sim.calibrations();
  ASSERT_EQ(cal.size(), 2u);  // sent, then sent again after the reboot
  EXPECT_EQ(cal[0], cal[1]);
  EXPECT_EQ(cal[1].begin().key(), "28GHz");
  EXPECT_EQ(call(*svc, "getPowerValue", {Value(28.0)}).RetData, Value(-12.5));

  // Failures raised by the detector's operations come back as records.
  EXPECT_EQ(call(*svc, "getVoltageValue", {Value("28")}),
            RetType(RetCode::ERROR, "Exception from calling: getVoltageValue"));
  EXPECT_EQ(call(*svc, "setCaliConfig", {Value::list({"28GHz"})}),
            RetType(RetCode::ERROR, "Exception from calling: setCaliConfig"));
  EXPECT_EQ(sim.count("{\"CmdId\": 4, \"Data\": [\"28\"]}"), 0u);
}

// A reading whose frequency the frame cannot carry, on a detector whose port
// is gone: the link is brought back first (reboot, start-up, calibration
// sent again), then the reading is refused and its frame never sent.
TEST_F(PdServiceTest, LostLinkIsRecoveredBeforeARefusedFrequencyFails) {
  auto svc = makeService();
  ASSERT_EQ(svc->initDev(sim.sn(), sim.port(), 40), RetType());
  const Dict cali{{"28GHz", Value(Dict{{"lowPower", -30}, {"lowVolt", 12}, {"highPower", 5}, {"highVolt", 850}})}};
  ASSERT_TRUE(call(*svc, "setCaliConfig", {Value(cali)}).ok());
  auto logs = makeCaptureSink();

  struct Case {
    const char* op;
    Value freq;
  } cases[] = {
      {"getVoltageValue", Value(std::nan(""))},
      {"getPowerValue", Value(std::numeric_limits<double>::infinity())},
      {"getVoltageValue", Value("28")},
      {"getPowerValue", Value(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.freq.repr());
    ASSERT_TRUE(svc->device(sim.sn())->connection->closeConnection());
    const std::size_t startups = sim.startups(), calibrations = sim.calibrations().size(),
                      lines = sim.lines().size();
    logs->clear();
    sim.sendLater(0.2, "PD ready\r\n");  // the detector's line after the DTR restart
    EXPECT_EQ(call(*svc, c.op, {c.freq}), RetType(RetCode::ERROR, std::string("Exception from calling: ") + c.op));
    EXPECT_EQ(logs->count("Detect PD not cennected, trying to reconnect and re-init & re-cali"), 1u);
    EXPECT_EQ(sim.startups(), startups + 1);
    ASSERT_EQ(sim.calibrations().size(), calibrations + 1);
    EXPECT_EQ(sim.calibrations().back().begin().key(), "28GHz");
    EXPECT_EQ(sim.lines().size(), lines + 2);  // the start-up and the calibration, no reading
    EXPECT_EQ(svc->device(sim.sn())->_dev_state, DevInitState::ST_INIT_OK);
  }
  // The link is back: the next reading goes straight to the detector.
  logs->clear();
  EXPECT_EQ(call(*svc, "getVoltageValue", {Value(28)}).RetData, Value(125.0));
  EXPECT_EQ(logs->count("Detect PD not cennected"), 0u);
  removeSharedSink(logs->sink());
}
