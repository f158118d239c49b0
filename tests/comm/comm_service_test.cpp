// The communication service facade with fake scanners and fake connections:
// merging of scan results and the connection table.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>

#include "comm/connection_factory.hpp"
#include "comm/lan_scanner.hpp"
#include "comm/tcp_conn.hpp"
#include "comm/vaq_comm_service.hpp"
#include "core/logging.hpp"

using namespace plvcore;

namespace {

std::vector<std::string>& journal() {
  static std::vector<std::string> j;
  return j;
}

class FakeScanner : public DevScanner {
 public:
  FakeScanner(std::string tag, RetType result) : tag_(std::move(tag)), result_(std::move(result)) {}
  RetType scan(ScanMode mode) override {
    journal().push_back(tag_ + " scan " + std::to_string(value(mode)));
    return result_;
  }

 private:
  std::string tag_;
  RetType result_;
};

class FakeConn : public DevConnection {
 public:
  explicit FakeConn(std::string tag, bool opens = true) : tag_(std::move(tag)), opens_(opens) {
    journal().push_back(tag_ + " made");
  }
  bool initConnection() override {
    journal().push_back(tag_ + " init");
    if (opens_) ready_ = true;
    return opens_;
  }
  bool initConnectionWith(const ConnInitOptions& o) override {
    journal().push_back(tag_ + " init reboot=" + (o.reboot ? "1" : "0"));
    return reopens;
  }
  // Tri-state readiness: nullopt until the first successful open, true after it, false after a
  // close.
  std::optional<bool> getConnAvailable() override { return ready_; }
  void setConnTimeout(std::optional<double> t) override {
    journal().push_back(tag_ + " timeout " + (t ? std::to_string(*t) : "none"));
  }
  RetType sendCmd(const Value& cmd, RspType rsp, double delay, bool) override {
    // std::to_string prints the delay with six decimals, so 0.5 appears as "0.500000" in the
    // journal lines the tests compare against.
    journal().push_back(tag_ + " send " + cmd.repr() + " " + name(rsp) + " " + std::to_string(delay));
    if (replies.empty()) return RetType::withData(Value("reply"));
    RetType r = replies.front();
    replies.pop_front();
    return r;
  }
  bool closeConnection() override {
    journal().push_back(tag_ + " close");
    // Only a flag that was set becomes false; a never-opened link keeps reporting nullopt.
    if (ready_) ready_ = false;
    return true;
  }
  std::deque<RetType> replies;
  bool reopens = true;

 private:
  std::string tag_;
  bool opens_;
  std::optional<bool> ready_;
};

// Builds an OK record whose data is the list of given texts, with an optional message. For
// example, records({}) is OK with an empty list, which the service treats as "nothing found".
RetType records(std::initializer_list<const char*> l, std::optional<std::string> msg = std::nullopt) {
  List out;
  for (auto* s : l) out.push_back(Value(s));
  return RetType(RetCode::OK, std::move(msg), Value(out));
}

class CommServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The journal outlives each test, so it must start empty here.
    journal().clear();
    setLogLevel(spdlog::level::debug);
    // The capture sink collects log lines as "level|logger|text". TearDown removes it again so
    // sinks do not pile up across tests.
    capture = makeCaptureSink();
  }
  void TearDown() override { removeSharedSink(capture->sink()); }

  // The next connection made opens when `opens` is true.
  std::unique_ptr<VAQCommService> service(VAQCommService::ScannerTable scanners = {}) {
    // With no table given, the service gets only a LAN scanner that finds nothing; this is enough
    // for tests that never scan.
    if (scanners.empty()) scanners[DevInterface::LAN] = std::make_unique<FakeScanner>("LAN", records({}));
    return std::make_unique<VAQCommService>(
        std::move(scanners), [this](DevInterface iface, const std::string& address, const std::string& sn) {
          // Only LAN yields a connection. Any other interface gives null, which connectDevice is
          // expected to report as ERROR_COMM_INIT.
          if (iface != DevInterface::LAN) return std::unique_ptr<DevConnection>();
          // The tag is sn@address#n, where n counts every connection built by this fixture, so
          // "#2" proves a second link was made. nextOpens is read at creation time, so it must be
          // set before connectDevice is called.
          auto c = std::make_unique<FakeConn>(sn + "@" + address + "#" + std::to_string(++made), nextOpens);
          // A raw pointer into an object the service owns; it is only usable while the service
          // keeps that entry.
          last = c.get();
          return std::unique_ptr<DevConnection>(std::move(c));
        });
  }

  std::shared_ptr<CaptureSink> capture;
  bool nextOpens = true;
  int made = 0;
  FakeConn* last = nullptr;
};

TEST_F(CommServiceTest, VersionAndBanner) {
  auto s = service();
  EXPECT_EQ(s->queryVer(), RetType::withData(Value("1.1.3.8")));
  EXPECT_TRUE(capture->contains("info|Comm|========= VAQCommService v1.1.3.8========="));
}

TEST_F(CommServiceTest, ScanResultsAreMergedInInterfaceOrder) {
  const auto ALL = DevInterface::COMPORT | DevInterface::USB | DevInterface::LAN;
  struct Case {
    const char* label;
    std::optional<RetType> com, usb, lan;
    DevInterface iface;
    RetType expected;
    std::vector<std::string> calls;
  };
  // The expected results encode the merge rules. Records are joined in COM, USB, LAN order. A
  // failing scan's message gets "\r\n" and is appended to the others. When nothing is found, the
  // code becomes ERROR_SCAN and the text is "Can not found any device", followed by " -> " and the
  // messages when there are any. When something is found, the code is the last failing code. A
  // message on an OK scan is kept only when nothing was found.
  const Case cases[] = {
      {"all find devices", records({"P1,/dev/ttyUSB0,9"}), records({"U1,,8"}), records({"L1,10.0.0.2,3", "L2,10.0.0.3,3"}),
       ALL, records({"P1,/dev/ttyUSB0,9", "U1,,8", "L1,10.0.0.2,3", "L2,10.0.0.3,3"}),
       {"COM scan 0", "USB scan 0", "LAN scan 0"}},
      {"only the LAN scan fails", records({"P1,/dev/ttyUSB0,9"}), records({}), RetType(RetCode::ERROR_SOCKET, "lan down"),
       ALL, RetType(RetCode::ERROR_SOCKET, "lan down\r\n", Value(List{Value("P1,/dev/ttyUSB0,9")})),
       {"COM scan 0", "USB scan 0", "LAN scan 0"}},
      {"two fail, nothing found", records({}), RetType(RetCode::ERROR, "usb gone"), RetType(RetCode::ERROR_SOCKET, "lan down"),
       ALL, RetType(RetCode::ERROR_SCAN, "Can not found any device -> usb gone\r\nlan down\r\n", Value(List{})),
       {"COM scan 0", "USB scan 0", "LAN scan 0"}},
      {"nothing and no message", records({}), records({}), records({}), ALL,
       RetType(RetCode::ERROR_SCAN, "Can not found any device", Value(List{})), {"COM scan 0", "USB scan 0", "LAN scan 0"}},
      {"empty with message", std::nullopt, std::nullopt, records({}, "Down interfaces: ['10.0.0.1']"), DevInterface::LAN,
       RetType(RetCode::ERROR_SCAN, "Can not found any device -> Down interfaces: ['10.0.0.1']\r\n", Value(List{})),
       {"LAN scan 0"}},
      {"records with a message drop it", std::nullopt, std::nullopt, records({"L1,10.0.0.2,3"}, "note"), DevInterface::LAN,
       records({"L1,10.0.0.2,3"}), {"LAN scan 0"}},
      {"no flag scans nothing", records({"P1,x,9"}), records({"U1,,8"}), records({"L1,y,3"}), static_cast<DevInterface>(0),
       RetType(RetCode::ERROR_SCAN, "Can not found any device", Value(List{})), {}},
      {"failure without message", std::nullopt, std::nullopt, RetType(RetCode::ERROR_SOCKET), DevInterface::LAN,
       RetType(RetCode::ERROR_SCAN, "Can not found any device -> \r\n", Value(List{})), {"LAN scan 0"}},
      {"last failing code stays", RetType(RetCode::ERROR, "a"), RetType(RetCode::ERROR_SOCKET, "b"), records({"L1,y,3"}),
       ALL, RetType(RetCode::ERROR_SOCKET, "a\r\nb\r\n", Value(List{Value("L1,y,3")})),
       {"COM scan 0", "USB scan 0", "LAN scan 0"}},
      // A LAN scan that failed on one address still lists the others' devices.
      {"failure with records", std::nullopt, std::nullopt,
       RetType(RetCode::ERROR_SOCKET, "UDP recv error", Value(List{Value("L1,y,3")})), DevInterface::LAN,
       RetType(RetCode::ERROR_SOCKET, "UDP recv error\r\n", Value(List{Value("L1,y,3")})), {"LAN scan 0"}},
  };
  // Each case gets a fresh service whose table holds only the scanners the case gives; a nullopt
  // entry leaves that interface out entirely.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    journal().clear();
    VAQCommService::ScannerTable t;
    if (c.com) t[DevInterface::COMPORT] = std::make_unique<FakeScanner>("COM", *c.com);
    if (c.usb) t[DevInterface::USB] = std::make_unique<FakeScanner>("USB", *c.usb);
    if (c.lan) t[DevInterface::LAN] = std::make_unique<FakeScanner>("LAN", *c.lan);
    auto s = service(std::move(t));
    RetType r = s->scanDevices(ScanMode::SCAN_NORMAL, c.iface);
    EXPECT_EQ(r.RetCode, c.expected.RetCode);
    EXPECT_EQ(r.RetMsg, c.expected.RetMsg);
    EXPECT_EQ(r.RetData, c.expected.RetData) << r.RetData.repr();
    std::vector<std::string> calls;
    // Keeps only the scan lines, which shows which scanners ran and in what order.
    for (const auto& j : journal())
      if (j.find(" scan ") != std::string::npos) calls.push_back(j);
    EXPECT_EQ(calls, c.calls);
  }
}

// With no arguments, scanDevices scans only LAN, in mode 0, even though a COM scanner is present.
TEST_F(CommServiceTest, DefaultScanIsTheLanInNormalMode) {
  VAQCommService::ScannerTable t;
  t[DevInterface::COMPORT] = std::make_unique<FakeScanner>("COM", records({"P1,x,9"}));
  t[DevInterface::LAN] = std::make_unique<FakeScanner>("LAN", records({"L1,y,3"}));
  auto s = service(std::move(t));
  EXPECT_EQ(s->scanDevices().RetData, Value(List{Value("L1,y,3")}));
  EXPECT_EQ(journal(), (std::vector<std::string>{"LAN scan 0"}));
  EXPECT_TRUE(capture->contains("info|Comm|Scan device via: DevInterface.LAN"));
}

TEST_F(CommServiceTest, UnknownSerialNumberGivesTheNoEntryRecord) {
  auto s = service();
  // The same failure record is expected from every call that looks up a serial number absent from
  // the table.
  const RetType noEntry(RetCode::ERROR_GET_SN, "Fail to get SN from connection list");
  const std::vector<std::pair<const char*, std::function<RetType()>>> ops = {
      {"getCommState", [&] { return s->getCommState("X"); }},
      {"sendDevice", [&] { return s->sendDevice("X", Value("Q"), RspType::RSP_STRING); }},
      {"setConnParam", [&] { return s->setConnParam("X", 5.0); }},
      {"_getFNCStat", [&] { return s->_getFNCStat("X"); }},
      {"_sendFNCCmd", [&] { return s->_sendFNCCmd("X", Value("Q")); }},
      {"_sendPD", [&] { return s->_sendPD("X", Value("Q")); }},
      {"_reInitPD", [&] { return s->_reInitPD("X"); }},
  };
  for (const auto& [label, op] : ops) {
    SCOPED_TRACE(label);
    capture->clear();
    EXPECT_EQ(op(), noEntry);
    // Each failing lookup logs the error exactly once.
    EXPECT_EQ(capture->count("error|Comm|Fail to get SN from connection list"), 1u);
  }
  // Disconnecting an unknown serial number is no failure and logs nothing.
  capture->clear();
  EXPECT_EQ(s->disConnDevice("X"), RetType());
  EXPECT_TRUE(capture->lines().empty());
}

TEST_F(CommServiceTest, ConnectionTableOperations) {
  auto s = service();
  // A successful connect makes the link, opens it and returns a default RetType.
  ASSERT_EQ(s->connectDevice("SN1", "10.0.0.5", DevInterface::LAN), RetType());
  FakeConn* first = last;
  EXPECT_EQ(s->connection("SN1"), first);
  EXPECT_EQ(s->getCommState("SN1"), RetType::withData(Value(true)));

  // sendDevice passes its values unchanged and returns the record unchanged.
  RetType scripted(RetCode::ERROR_SEND_CMD_TIMEOUT, "TCP cmd exception: timed out");
  first->replies.push_back(scripted);
  // An error reply from the link is passed through unchanged, not mapped to another code.
  EXPECT_EQ(s->sendDevice("SN1", Value("QUERY_SN"), RspType::RSP_STRING, 0.5), scripted);
  EXPECT_EQ(journal().back(), "SN1@10.0.0.5#1 send 'QUERY_SN' RSP_STRING 0.500000");
  EXPECT_EQ(s->setConnParam("SN1", 10.0), RetType());
  EXPECT_EQ(journal().back(), "SN1@10.0.0.5#1 timeout 10.000000");
  // Without a timeout argument, setConnParam passes nullopt down to the link.
  EXPECT_EQ(s->setConnParam("SN1"), RetType());
  EXPECT_EQ(journal().back(), "SN1@10.0.0.5#1 timeout none");

  // Disconnect closes but keeps the entry.
  EXPECT_EQ(s->disConnDevice("SN1"), RetType());
  EXPECT_TRUE(capture->contains("info|Comm|Close connection for SN1"));
  // A closed entry reports false, not an error, because the entry is still in the table.
  EXPECT_EQ(s->getCommState("SN1"), RetType::withData(Value(false)));
  EXPECT_EQ(s->connection("SN1"), first);

  // A replacement closes the old link before the new one is made.
  journal().clear();
  ASSERT_EQ(s->connectDevice("SN1", "10.0.0.6", DevInterface::LAN), RetType());
  EXPECT_TRUE(capture->contains("info|Comm|Create new connection to replace current one"));
  // The order shows the old link is closed before the factory is even called.
  EXPECT_EQ(journal(), (std::vector<std::string>{"SN1@10.0.0.5#1 close", "SN1@10.0.0.6#2 made", "SN1@10.0.0.6#2 init"}));
  EXPECT_EQ(s->connection("SN1"), last);

  // A failed open leaves the old (now closed) entry in place.
  FakeConn* second = last;
  nextOpens = false;
  // This is connection #3, built with nextOpens false. It fails to open and is discarded, while
  // the closed #2 stays registered.
  EXPECT_EQ(s->connectDevice("SN1", "10.0.0.7", DevInterface::LAN),
            RetType(RetCode::ERROR_COMM_INIT, "Init connection failed"));
  EXPECT_EQ(s->connection("SN1"), second);
  EXPECT_EQ(s->getCommState("SN1"), RetType::withData(Value(false)));

  // An interface without a connection class cannot be opened.
  EXPECT_EQ(s->connectDevice("SN2", "/dev/ttyUSB0", DevInterface::COMPORT).RetCode, RetCode::ERROR_COMM_INIT);
  EXPECT_EQ(s->connection("SN2"), nullptr);
}

TEST_F(CommServiceTest, MultiChipStatusIsDecoded) {
  auto s = service();
  ASSERT_TRUE(s->connectDevice("F1", "10.0.0.9", DevInterface::LAN).ok());
  auto reply = [&](RetType r) {
    last->replies.push_back(std::move(r));
    return s->_getFNCStat("F1");
  };
  // A 16-field reply maps as follows: fields 1–4 give the horizon values and fields 5–8 the
  // vertical values. Field 9 is the raw temperature (100 gives 56.0). Field 10 does not appear in
  // the result. Fields 11–13 give vddPa and fields 14–16 give vdd1v8.
  RetType ok = reply(RetType::withData(Value("1, 2, 3, 4, 5, 6, 7, 8, 100, 9, 10, 11, 12, 13, 14, 15")));
  ASSERT_TRUE(ok.ok()) << ok.str();
  // The status query text, RSP_STRING and the 0.01 delay are fixed by the service.
  EXPECT_EQ(journal().back(), "F1@10.0.0.9#1 send 'STAT:OPER?\\r\\n' RSP_STRING 0.010000");
  EXPECT_EQ(ok.RetData.repr(),
            "{'pdet': {'horizon': [1, 2, 3, 4], 'vertical': [5, 6, 7, 8]}, 'temperature': 56.0, "
            "'power': {'vddPa': {'V': 10, 'I': 11, 'P': 12}, 'vdd1v8': {'V': 13, 'I': 14, 'P': 15}}}");

  struct Temp {
    int raw;
    double celsius;
  };
  // Every pair fits celsius = 148 − 0.92 × raw. For example, 33 gives 148 − 30.36 = 117.64, and
  // −10 gives 157.2.
  for (auto t : {Temp{33, 117.64}, Temp{0, 148.0}, Temp{161, -0.12}, Temp{-10, 157.2}}) {
    SCOPED_TRACE(t.raw);
    RetType r = reply(RetType::withData(Value("0,0,0,0,0,0,0,0," + std::to_string(t.raw) + ",0,0,0,0,0,0,0")));
    EXPECT_EQ(r.RetData.asDict().at(Value("temperature")), Value(t.celsius));
  }

  // 15 or 17 fields give this exact record. A non-numeric field among 16 gives the same code, but
  // its message is not checked.
  const RetType wrongCount(RetCode::ERROR_BF_STATE, "FW returns the wrong numbers of operating status");
  EXPECT_EQ(reply(RetType::withData(Value("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"))), wrongCount);
  EXPECT_EQ(reply(RetType::withData(Value("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"))), wrongCount);
  EXPECT_EQ(reply(RetType::withData(Value("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,x"))).RetCode, RetCode::ERROR_BF_STATE);
  const RetType failed(RetCode::ERROR_SEND_CMD_TIMEOUT, "TCP cmd exception: timed out");
  // A transport failure comes back unchanged instead of being parsed.
  EXPECT_EQ(reply(failed), failed);
}

TEST_F(CommServiceTest, PowerDetectorRelays) {
  auto s = service();
  ASSERT_TRUE(s->connectDevice("PD-1", "10.0.0.9", DevInterface::LAN).ok());
  RetType scripted = RetType::withData(Value(7));
  last->replies.push_back(scripted);
  // _sendPD relays the text with RSP_INT and a 0.01 delay and returns the reply as is.
  EXPECT_EQ(s->_sendPD("PD-1", Value("{\"cmd\":1}")), scripted);
  EXPECT_EQ(journal().back(), "PD-1@10.0.0.9#1 send '{\"cmd\":1}' RSP_INT 0.010000");

  // _reInitPD reopens through initConnectionWith with reboot set, not through initConnection.
  EXPECT_EQ(s->_reInitPD("PD-1"), RetType());
  EXPECT_EQ(journal().back(), "PD-1@10.0.0.9#1 init reboot=1");

  // A reopen that fails is reported, and the entry stays.
  last->reopens = false;
  EXPECT_EQ(s->_reInitPD("PD-1"),
            RetType(RetCode::ERROR_COMM_INIT, "ComPort connection init failed, please check ComPort status"));
  EXPECT_EQ(s->connection("PD-1"), last);
}

TEST_F(CommServiceTest, DefaultScannerTableCoversEveryInterface) {
  // The default table is expected to hold a non-null scanner for each of the three interfaces,
  // with a LANScanner for LAN.
  auto t = VAQCommService::defaultScanners();
  for (auto iface : {DevInterface::LAN, DevInterface::COMPORT, DevInterface::USB}) {
    SCOPED_TRACE(name(iface));
    ASSERT_EQ(t.count(iface), 1u);
    EXPECT_NE(t.at(iface), nullptr);
  }
  EXPECT_NE(dynamic_cast<LANScanner*>(t.at(DevInterface::LAN).get()), nullptr);
}

TEST_F(CommServiceTest, ConnectionMakerMakesUnopenedLinks) {
  // For LAN the maker builds a TCPConn to port 5025 that is not opened yet, so its flag is
  // nullopt. A combined interface flag gets no connection.
  const ConnectionMaker makeConnection = connectionMaker();
  auto lan = makeConnection(DevInterface::LAN, "10.1.2.3", "SN");
  auto* tcp = dynamic_cast<TCPConn*>(lan.get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->HOST, "10.1.2.3");
  EXPECT_EQ(tcp->PORT, 5025);
  EXPECT_FALSE(tcp->getConnAvailable().has_value());
  EXPECT_EQ(makeConnection(DevInterface::LAN | DevInterface::USB, "x", "SN"), nullptr);
}

TEST_F(CommServiceTest, LogConfigurationFile) {
  const std::string path = ::testing::TempDir() + "/plv_comm_logcfg.txt";
  {
    // The config format is a default level, then Logger=level pairs; lines starting with # are
    // skipped.
    std::ofstream(path) << "# levels\ninfo, Comm=debug\n";
  }
  loadLogConfig(path);
  EXPECT_TRUE(getLogger("Comm").debugEnabled());
  EXPECT_FALSE(getLogger("SomethingElse").debugEnabled());
  // Sets the level back to debug for the rest of the test, after the config load changed it.
  setLogLevel(spdlog::level::debug);
  {
    std::ofstream(path) << "Comm=loud\n";
  }
  // "loud" is no level name, so loading fails with ValueError. A service given a config path that
  // does not exist fails with OSError.
  EXPECT_THROW(loadLogConfig(path), ValueError);
  EXPECT_THROW(VAQCommService(std::optional<std::string>(path + ".missing")), OSError);
  std::remove(path.c_str());
}

}  // namespace
