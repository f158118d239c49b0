// The communication service with the serial-port and USB scanners and
// connections: a scan over both interfaces lists the simulated power
// detector and the converter module behind the fake bridge, and both can be
// driven through the connection table.
#include <gtest/gtest.h>

#include <memory>

#include "comm/com_port_conn.hpp"
#include "comm/com_port_scanner.hpp"
#include "comm/connection_factory.hpp"
#include "comm/usb_conn.hpp"
#include "comm/usb_scanner.hpp"
#include "comm/vaq_comm_service.hpp"
#include "sim/pd/pd_sim.hpp"
#include "sim/peers/fake_ft4222.hpp"
#include "sim/udconverter/fake_converter_module.hpp"

using namespace plvcore;

namespace {

// Lists just the given port, with a hardware-id string the serial scanner probes.
class OneLister : public IPortLister {
 public:
  explicit OneLister(std::string port) : port_(std::move(port)) {}
  std::vector<PortInfo> listPorts() override {
    return {{port_, "USB Serial", "USB VID:PID=1A86:7523 SER= LOCATION=1-1.2:1.0"}};
  }

 private:
  std::string port_;
};

}  // namespace

// The full path through the service: one scan over both interfaces, a connect to each record, a
// command to each device, then a reboot reopen and a disconnect of the serial device.
TEST(CommServiceSerialUsb, ScanConnectAndSend) {
  plvcore::testing::PdSim pd;
  auto lib = std::make_shared<plvcore::testing::FakeFt4222>();
  auto module = lib->attach<plvcore::testing::FakeConverterModule>("FT4C1A2B", "Ozmo-7340", 529);
  module->replies[0x1000] = {23};
  // One loader is given to both the USB scanner and the connection maker, so scanning and
  // connecting reach the same fake library and module.
  const ft4222::LibraryLoader bridge = plvcore::testing::bridgeLoader(lib);

  VAQCommService::ScannerTable scanners;
  scanners[DevInterface::COMPORT] = std::make_unique<ComPortScanner>(std::make_shared<OneLister>(pd.port()));
  scanners[DevInterface::USB] = std::make_unique<USBScanner>(bridge);
  VAQCommService svc(std::move(scanners), connectionMaker(bridge));

  // The interfaces are combined as a bit mask. The serial record comes first in the result.
  RetType scan = svc.scanDevices(ScanMode::SCAN_NORMAL, DevInterface::COMPORT | DevInterface::USB);
  EXPECT_EQ(scan.RetCode, RetCode::OK) << scan.str();
  EXPECT_EQ(scan.RetData, Value::list({"PD-24010001," + pd.port() + ",40", "FT4C1A2B-7340,529,23"}));

  // The records carry what connectDevice needs: the port name and the serial.
  ASSERT_TRUE(svc.connectDevice("PD-24010001", pd.port(), DevInterface::COMPORT).ok());
  // For USB the address passed is the number from the scan record's second field.
  ASSERT_TRUE(svc.connectDevice("FT4C1A2B-7340", "529", DevInterface::USB).ok());
  // Connections are looked up by serial. The casts check that each one was made as the kind its
  // interface calls for.
  EXPECT_NE(dynamic_cast<ComPortConn*>(svc.connection("PD-24010001")), nullptr);
  EXPECT_NE(dynamic_cast<USBConn*>(svc.connection("FT4C1A2B-7340")), nullptr);

  RetType v = svc.sendDevice("PD-24010001", Value("{\"CmdId\": 4, \"Data\": [28]}\n"), RspType::RSP_INT);
  EXPECT_EQ(v.RetCode, RetCode::OK);
  EXPECT_EQ(v.RetData, Value(0.125));
  // With RSP_LIST the result stays a list. It holds the value placed in the module's reply table
  // above.
  RetType t = svc.sendDevice("FT4C1A2B-7340", Value(Bytes{0x00, 0x10, 0x00}), RspType::RSP_LIST);
  EXPECT_EQ(t.RetCode, RetCode::OK);
  EXPECT_EQ(t.RetData, Value::list({23}));

  // The reboot reopen reaches the serial connection's DTR option.
  svc.setConnParam("PD-24010001", 0.1);
  pd.sendLater(0.05, "ready\r\n");
  EXPECT_TRUE(svc._reInitPD("PD-24010001").ok());
  EXPECT_TRUE(svc.disConnDevice("PD-24010001").ok());
  EXPECT_EQ(svc.getCommState("PD-24010001").RetData, Value(false));
}

// The maker chooses the connection kind from the interface. For USB, usbSerial here is the part of
// the device serial before the hyphen.
TEST(CommServiceSerialUsb, ConnectionMakerMakesTheKindByInterface) {
  auto lib = std::make_shared<plvcore::testing::FakeFt4222>();
  lib->attach<plvcore::testing::FakeConverterModule>("FT4C1A2B", "Ozmo-7340", 529);
  const ConnectionMaker make = connectionMaker(plvcore::testing::bridgeLoader(lib));
  auto com = make(DevInterface::COMPORT, "/dev/ttyUSB7", "PD-24010001");
  auto usb = make(DevInterface::USB, "529", "FT4C1A2B-7340");
  auto* c = dynamic_cast<ComPortConn*>(com.get());
  auto* u = dynamic_cast<USBConn*>(usb.get());
  ASSERT_NE(c, nullptr);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(c->devPort(), std::optional<std::string>("/dev/ttyUSB7"));
  EXPECT_EQ(u->usbSerial(), "FT4C1A2B");
  // The USB connection opens through the bridge library the maker was given.
  EXPECT_TRUE(u->initConnection());
  EXPECT_EQ(lib->opens, std::vector<std::string>{"FT4C1A2B"});
  // A mask naming two interfaces matches no single kind, so no connection is made.
  EXPECT_EQ(make(DevInterface::LAN | DevInterface::USB, "x", "SN"), nullptr);
}

// The bridge loader in CommOptions reaches both the USB scanner and the connections the service
// makes. The second service, whose loader has no library, fails its scan with ERROR_SCAN and its
// connect with ERROR_COMM_INIT.
TEST(CommServiceSerialUsb, ServiceOptionsReachTheUsbScannerAndConnections) {
  auto lib = std::make_shared<plvcore::testing::FakeFt4222>();
  lib->attach<plvcore::testing::FakeConverterModule>("FT4C1A2B", "Ozmo-7340", 529)->replies[0x1000] = {7};
  VAQCommService svc(std::nullopt, {}, CommOptions{plvcore::testing::bridgeLoader(lib)});
  RetType scan = svc.scanDevices(ScanMode::SCAN_NORMAL, DevInterface::USB);
  EXPECT_EQ(scan.RetData, Value::list({"FT4C1A2B-7340,529,23"})) << scan.str();
  ASSERT_TRUE(svc.connectDevice("FT4C1A2B-7340", "529", DevInterface::USB).ok());
  EXPECT_EQ(svc.sendDevice("FT4C1A2B-7340", Value(Bytes{0x00, 0x10, 0x00}), RspType::RSP_LIST).RetData,
            Value::list({7}));

  // A service without the library reports its absence and cannot connect.
  VAQCommService bare(std::nullopt, {}, CommOptions{plvcore::testing::bridgeLoader(nullptr)});
  RetType none = bare.scanDevices(ScanMode::SCAN_NORMAL, DevInterface::USB);
  EXPECT_EQ(none.RetCode, RetCode::ERROR_SCAN);
  EXPECT_NE(none.msg().find("USB scan failed due to FT4222 module not found!"), std::string::npos) << none.msg();
  EXPECT_EQ(bare.connectDevice("FT4C1A2B-7340", "529", DevInterface::USB).RetCode, RetCode::ERROR_COMM_INIT);
}
