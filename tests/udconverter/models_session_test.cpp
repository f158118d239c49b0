// Whole sessions through the service: a LAN scan lists a converter box and
// a converter board, a USB scan lists the converter module behind the fake
// bridge; the registry loads each model from the build tree and the
// application drives it by serial number. One link fault each.
#include <gtest/gtest.h>

#include "comm/connection_factory.hpp"
#include "comm/lan_scanner.hpp"
#include "comm/usb_scanner.hpp"
#include "comm/vaq_comm_service.hpp"
#include "sim/peers/fake_ft4222.hpp"
#include "sim/peers/udp_sim.hpp"
#include "sim/udconverter/fake_converter_module.hpp"
#include "sim/udconverter/model_sims.hpp"
#include "udconverter/converter_wire.hpp"
#include "udconverter/models_fixture.hpp"
#include "vaqdev/udconverter/mosk.hpp"
#include "vaqdev/udconverter/ozmo.hpp"
#include "vaqdev/udconverter/tarrow.hpp"

using namespace plvcore;
using plvcore::testing::FakeConverterModule;
using plvcore::testing::TcpFault;
using plvcore::testing::TcpSim;

namespace w = plvcore::testing::udwire;

namespace {

class Session : public plvcore::testing::ModelTest {
 protected:
  RetType op(const std::string& device, const std::string& name, List args = {}) {
    args.insert(args.begin(), Value(device));
    return service->call(name, Args{std::move(args)}).asRecord();
  }
};

}  // namespace

TEST_F(Session, LanScanFindsBoxAndBoardAndDrivesThem) {
  TcpSim box(plvcore::testing::boxTable(), "127.0.43.60", 5025);
  TcpSim board(plvcore::testing::boardTable(), "127.0.43.61", 5025);
  plvcore::testing::UdpSim discovery({"TRW-SCAN,127.0.43.60,20", "MSK-SCAN,127.0.43.61,22"}, "127.0.43.200");
  makeService("lan", [&discovery](ServiceRuntime& rt) {
    rt.makeComm = [&discovery] {
      LANScanner::Config cfg;
      cfg.netInfo = std::make_shared<ListedNetInfo>(std::vector<ListedNetInfo::Iface>{{"eth0", true, {"127.0.43.2"}}});
      cfg.targetIP = discovery.ip();
      cfg.targetPort = discovery.port();
      VAQCommService::ScannerTable t;
      t[DevInterface::LAN] = std::make_unique<LANScanner>(cfg);
      return std::make_shared<VAQCommService>(std::move(t), VAQCommService::ConnectionMaker{});
    };
  });
  RetType scan = service->scanDevices();
  ASSERT_EQ(scan.RetCode, RetCode::OK) << scan.str();
  EXPECT_EQ(scan.RetData, Value::list({"TRW-SCAN,127.0.43.60,20", "MSK-SCAN,127.0.43.61,22"}));
  ASSERT_EQ(service->initDev("TRW-SCAN").RetCode, RetCode::OK);
  ASSERT_EQ(service->initDev("MSK-SCAN").RetCode, RetCode::OK);
  EXPECT_NE(std::dynamic_pointer_cast<vaqdev::Tarrow>(service->device("TRW-SCAN")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<vaqdev::Mosk>(service->device("MSK-SCAN")), nullptr);

  // The box: frequency in kHz, its state string.
  EXPECT_EQ(op("TRW-SCAN", "setUDFreq", {Value(28000000), Value(25000000), Value(3000000)}), RetType());
  EXPECT_EQ(op("TRW-SCAN", "getUDFreq").RetData.repr(), "{'UDFreq': 28000000, 'RFFreq': 0, 'IFFreq': 0}");
  EXPECT_EQ(op("TRW-SCAN", "getUDState", {Value(UDState::PLO_LOCK)}), RetType::withData(Value(1)));
  EXPECT_EQ(op("TRW-SCAN", "setUDState", {Value(1), Value(UDState::OUT_10M)}).RetData.asDict().at(Value("OUT_10M")),
            Value(1));
  EXPECT_EQ(box.commands().back(), w::box::setState("100100000"));
  // A silent box: the time-out record comes back, and the next command works.
  // (A short receive time-out keeps the test quick; the connection tries
  // three times before it gives up.)
  service->device("TRW-SCAN")->connection->setConnTimeout(0.3);
  box.setFault(TcpFault::Silent, 3);
  EXPECT_EQ(op("TRW-SCAN", "getUDFreq").RetCode, RetCode::ERROR_SEND_CMD_TIMEOUT);
  EXPECT_EQ(op("TRW-SCAN", "getUDState", {Value(UDState::OUT_10M)}), RetType::withData(Value(1)));

  // The board: frequency in Hz on the wire, serial numbers, LO configuration.
  EXPECT_EQ(op("MSK-SCAN", "setUDFreq", {Value(25000000), Value(28000000), Value(3000000)}), RetType());
  EXPECT_EQ(board.commands().back(), w::setLOFreq("25000000000"));
  EXPECT_EQ(op("MSK-SCAN", "getUDFreq").RetData.asDict().at(Value("UDFreq")), Value(25000000.0));
  EXPECT_EQ(op("MSK-SCAN", "getUDState", {Value(OzmoState::PLO_LOCK), Value(true)}).RetData.repr(), "{'PLO_LOCK': 0}");
  EXPECT_EQ(op("MSK-SCAN", "querySN", {Value(UD_SN_TYPE::ALL)}).RetData.repr(),
            "{'TARROW': 'MSK-B-0001', 'UD_MODULE': 'OZM-M-0001'}");
  EXPECT_EQ(op("MSK-SCAN", "setLOConfig", {Value(UD_LO_CONFIG::LO_CFG_INTERNAL_OUT)}), RetType());
  EXPECT_EQ(op("MSK-SCAN", "getLOConfig", {Value(true)}).RetData.repr(), "{'lo': 1}");
}

TEST_F(Session, UsbScanFindsTheModuleAndDrivesIt) {
  auto lib = std::make_shared<plvcore::testing::FakeFt4222>();
  auto module = lib->attach<FakeConverterModule>("FT4C1A2B", "Ozmo-7340", 529);
  module->replies[0x1000] = {23};
  module->replies[0x1020] = {1, 0, 4, 0};
  module->replies[0x1031] = FakeConverterModule::le32pair(6000000, 20000000);
  module->replies[0x1030] = FakeConverterModule::le32pair(6000000, 20000000);
  const ft4222::LibraryLoader bridge = plvcore::testing::bridgeLoader(lib);
  makeService("usb", [&bridge](ServiceRuntime& rt) {
    rt.device.makeConnection = connectionMaker(bridge);
    rt.makeComm = [bridge] {
      VAQCommService::ScannerTable t;
      t[DevInterface::USB] = std::make_unique<USBScanner>(bridge);
      return std::make_shared<VAQCommService>(std::move(t), connectionMaker(bridge));
    };
  });
  RetType scan = service->scanDevices(DevInterface::USB);
  ASSERT_EQ(scan.RetCode, RetCode::OK) << scan.str();
  EXPECT_EQ(scan.RetData, Value::list({"FT4C1A2B-7340,529,23"}));
  sn = "FT4C1A2B-7340";
  ASSERT_EQ(service->initDev(sn).RetCode, RetCode::OK);
  auto d = std::dynamic_pointer_cast<vaqdev::Ozmo>(service->device(sn));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->_fw_ver->str(), "1.0.4.0");

  // forceSend: only the LO is checked and sent.
  EXPECT_EQ(op(sn, "setUDFreq", {Value(7000000), Value(0), Value(0), Value(100000), Value(true)}), RetType());
  EXPECT_EQ(op(sn, "getUDFreq").RetData.repr(), "{'UDFreq': 7000000, 'RFFreq': 0, 'IFFreq': 0}");
  // A valid triple: LO 9 GHz, IF 3 GHz, RF 6 GHz.
  EXPECT_EQ(op(sn, "setUDFreq", {Value(9000000), Value(6000000), Value(3000000)}), RetType());
  EXPECT_EQ(module->lastSetPayload.at(0x0100), (Bytes{0x40, 0x54, 0x89, 0x00}));
  EXPECT_EQ(op(sn, "getUDState").RetData.repr(),
            "{'SYSTEM': <Ozmo_SYS.NORMAL: 0>, 'PLO_LOCK': <UD_PLO.LOCK: 0>, 'REF_LOCK': <UD_REF.INTERNAL: 0>}");
  module->replies[0x1043] = {1};  // the external reference locks at once
  EXPECT_EQ(op(sn, "setRefSource", {Value(UD_REF::EXTERNAL), Value(10000), Value(1.5)}), RetType());
  EXPECT_EQ(module->lastSetPayload.at(0x0200), (Bytes{0x01, 0x00}));
  EXPECT_EQ(clock->pauses(), std::vector<double>{0.3});

  // One bad acknowledgement: the connection tries again and the query succeeds.
  module->writes.clear();
  module->badWriteAcks = 1;
  EXPECT_EQ(op(sn, "getUDFreq").RetData.repr(), "{'UDFreq': 9000000, 'RFFreq': 0, 'IFFreq': 0}");
  EXPECT_EQ(module->writes, (std::vector<Bytes>{{0x00, 0x11}, {0x00, 0x11}}));
}
