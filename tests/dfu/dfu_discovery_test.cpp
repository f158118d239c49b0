// The firewall probe with injected systems and command outputs, and the
// parse and match steps of target discovery.
#include <sstream>

#include "comm/lan_scanner.hpp"
#include "comm/vaq_comm_service.hpp"
#include "dfu_test_support.hpp"
#include "sim/peers/udp_sim.hpp"
#include "sim/peers/lan_comm.hpp"

using namespace plvcore;
using namespace plvcore::testing;

// ---------------------------------------------------------------------------
// Firewall probe

TEST_F(DfuTest, FirewallProbeTable) {
  struct Case {
    std::string name, os;
    std::optional<std::string> osRelease;
    std::string output;
    int status = 0;
    std::optional<Dict> map;  // none: the probe fails
    std::vector<std::string> commands;
    std::vector<std::string> warnings;
    std::string stdoutText;
  };
  const std::string win = "chcp 65001 | netsh advfirewall show %s state";
  auto winCmd = [](const char* p) { return std::string("chcp 65001 | netsh advfirewall show ") + p + " state"; };
  const std::vector<Case> cases = {
      {"windows private on", "Windows", std::nullopt, "", 0, Dict{{"private", true}, {"public", false}},
       {winCmd("private"), winCmd("public")}, {"Your private firewall is ON"}, ""},
      {"windows state without letters", "Windows", std::nullopt, "State      \r\n", 0,
       Dict{{"private", false}, {"public", false}}, {winCmd("private"), winCmd("public")}, {}, ""},
      {"windows no match", "Windows", std::nullopt, "Active code page: 65001", 0, std::nullopt, {winCmd("private")}, {}, ""},
      {"ubuntu", "Linux", "ID=ubuntu\nPRETTY_NAME=\"Ubuntu 22.04 LTS\"\n", "Status: active\n", 0,
       Dict{{"firewall", true}}, {"ufw status"}, {"Your port connection is inActive"},
       "ID: ubuntu\nPretty Name: Ubuntu 22.04 LTS\nLinux firewall result: Status: active\n\n"},
      {"ubuntu inactive", "Linux", "ID=ubuntu\nPRETTY_NAME=Ubuntu\n", "Status: inactive\n", 0,
       Dict{{"firewall", false}}, {"ufw status"}, {}, "ID: ubuntu\nPretty Name: Ubuntu\nLinux firewall result: Status: inactive\n\n"},
      {"centos running", "Linux", "ID=\"centos\"\nPRETTY_NAME=\"CentOS Linux 7 (Core)\"\n", "running", 0,
       Dict{{"firewall", true}}, {"firewall-cmd --state"}, {"Your port connection is inActive"},
       "ID: centos\nPretty Name: CentOS Linux 7 (Core)\nLinux firewall result: running\n"},
      {"centos port 69 open", "Linux", "ID=centos\nPRETTY_NAME=CentOS Linux\n", "69/udp :69", 0, Dict{{"firewall", false}},
       {"firewall-cmd --state"}, {}, "ID: centos\nPretty Name: CentOS Linux\nLinux firewall result: 69/udp :69\n"},
      {"debian", "Linux", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "", 0, Dict{{"firewall", false}},
       {}, {}, "ID: debian\nPretty Name: Debian GNU/Linux 12 (bookworm)\n"},
      {"no os-release", "Linux", std::nullopt, "", 0, Dict{{"firewall", false}}, {}, {}, ""},
      {"non-zero exit", "Linux", "ID=ubuntu\n", "ERROR: You need to be root", 1, std::nullopt, {"ufw status"}, {},
       "ID: ubuntu\nPretty Name: None\n"},
      {"output not UTF-8", "Linux", "ID=ubuntu\n", "\xC3\x28", 0, std::nullopt, {"ufw status"}, {},
       "ID: ubuntu\nPretty Name: None\n"},
      {"macos enabled", "Darwin", std::nullopt, "Firewall is enabled. (State = 1)", 0, Dict{{"firewall", true}},
       {"/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate"}, {"Your firewall is Active"}, ""},
      {"macos disabled", "Darwin", std::nullopt, "Firewall is disabled. (State = 0)", 0, Dict{{"firewall", false}},
       {"/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate"}, {}, ""},
      {"other system", "FreeBSD", std::nullopt, "", 0, Dict{{"firewall", false}}, {}, {}, ""},
  };
  (void)win;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap->clear();
    const std::string osRelease = (dir / ("os-release-" + std::to_string(&c - cases.data()))).string();
    if (c.osRelease) spit(osRelease, *c.osRelease);
    std::vector<std::string> ran;
    std::ostringstream out;
    FirewallEnv env;
    env.osName = c.os;
    env.osReleasePath = osRelease;
    env.out = &out;
    env.run = [&](const std::string& cmd) -> std::pair<int, std::string> {
      ran.push_back(cmd);
      if (c.name == "windows private on")
        return {0, cmd.find("private") != std::string::npos ? "Active code page: 65001\r\nState                                 ON\r\n"
                                                              : "State                                 OFF\r\n"};
      return {c.status, c.output};
    };
    if (c.map) {
      EXPECT_EQ(getCurrentFirewall("10.0.0.9", env), *c.map);
    } else {
      EXPECT_ANY_THROW(getCurrentFirewall("10.0.0.9", env));
    }
    EXPECT_EQ(ran, c.commands);
    std::vector<std::string> warnings;
    for (const auto& l : cap->lines())
      if (l.rfind("warning|DFU|", 0) == 0) warnings.push_back(l.substr(12));
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(out.str(), c.stdoutText);
  }
}

TEST_F(DfuTest, OsReleaseReading) {
  EXPECT_EQ(get_linux_distribution((dir / "none").string()), std::nullopt);
  const std::string p = (dir / "os-release").string();
  spit(p, "# comment\nNAME=\"Debian\"\n  ID=debian  \nHOME_URL=\"https://x.org/?a=b\"\nno equals\nID=\"\"debian2\"\"\n");
  const auto d = get_linux_distribution(p);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Dict{{"NAME", "Debian"}, {"ID", "debian2"}, {"HOME_URL", "https://x.org/?a=b"}}));
}

// ---------------------------------------------------------------------------
// Discovery

TEST_F(DfuTest, ScanRecordsAreNormalised) {
  List devs{Value(" SN-A , 10.0.0.5 , 007 , DFU "), Value("SN-B,10.0.0.6,3,dfu"), Value("SN-C,10.0.0.7,4,DFU,x"),
            Value("SN-A,10.0.0.8,+9"), Value("SN-D,10.0.0.9"), Value("SN-E,10.0.0.10,x1"), Value("SN-F,10.0.0.11,5")};
  const Dict table = parseScanedResult(devs);
  EXPECT_EQ(devs, (List{Value("SN-A,10.0.0.5,7,DFU"), Value("SN-B,10.0.0.6,3"), Value("SN-C,10.0.0.7,4"),
                        Value("SN-A,10.0.0.8,9"), Value("SN-F,10.0.0.11,5")}));
  EXPECT_EQ(table.keys(), (std::vector<Value>{"SN-A", "SN-B", "SN-C", "SN-F"}));
  EXPECT_EQ(table.at("SN-A"), Value::tuple({"10.0.0.8", 9, false}));
  EXPECT_EQ(table.at("SN-C"), Value::tuple({"10.0.0.7", 4, false}));
  EXPECT_TRUE(logged("info|DFU|[SCAN] SN          : SN-A"));
  EXPECT_TRUE(logged("info|DFU|[SCAN] ADDRESS     : 10.0.0.5"));
  EXPECT_TRUE(logged("info|DFU|[SCAN] DEVICE_TYPE : 7"));
  EXPECT_TRUE(logged("info|DFU|[SCAN] DFU_STATUS  : True"));
  EXPECT_TRUE(logged("warning|DFU|Skipping malformed scan record 'SN-D,10.0.0.9'"));
  EXPECT_TRUE(logged("warning|DFU|Skipping malformed scan record 'SN-E,10.0.0.10,x1'"));
  List empty;
  cap->clear();
  EXPECT_TRUE(parseScanedResult(empty).empty());
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(cap->lines().empty());
}

// A communication service whose scan gives fixed records at once.
class FixedScan : public VAQCommService {
 public:
  explicit FixedScan(RetType r) : VAQCommService(ScannerTable{}, ConnectionMaker{}), r_(std::move(r)) {}
  RetType scanDevices(ScanMode, DevInterface) override { return r_; }

 private:
  RetType r_;
};

class DfuDiscoveryTest : public DfuTest {
 protected:
  DiscoveryResult discover(std::vector<std::string> records, std::optional<std::string> sn,
                           std::optional<std::string> ip, std::string* printed = nullptr) {
    List l;
    for (auto& r : records) l.emplace_back(r);
    RetType scan = l.empty() ? RetType(RetCode::ERROR_SCAN, std::string("Can not found any device"), List{})
                             : RetType::withData(l);
    std::ostringstream out;
    rt.out = &out;
    rt.makeDiscoveryService = [scan] { return std::make_shared<FixedScan>(scan); };
    DiscoveryResult r = findTargetDevice(sn, ip, rt);
    if (printed) *printed = out.str();
    return r;
  }
};

TEST_F(DfuDiscoveryTest, MatchingRows) {
  const std::vector<std::string> scan{"SN-A,10.0.0.12,3", "SN-B,10.0.0.1,5,DFU", "SN-C,10.0.1.7,4"};
  struct Case {
    std::optional<std::string> sn, ip;
    std::string found;  // empty: none
  };
  const Case cases[] = {
      {"SN-B", std::nullopt, "SN-B"},
      {"SN-B ", std::nullopt, ""},
      {"sn-b", std::nullopt, ""},
      {std::nullopt, "10.0.0.1", "SN-B"},  // a longer address scanned first does not match
      {std::nullopt, "10.0.0.12", "SN-A"},
      {std::nullopt, "1.7", "SN-C"},       // a unique piece
      {std::nullopt, "10.0.0", ""},        // an ambiguous piece
      {"SN-C", "10.0.0.12", "SN-A"},       // the first entry matching either
      {"", "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sn.value_or("-") + " / " + c.ip.value_or("-"));
    cap->clear();
    const DiscoveryResult r = discover(scan, c.sn, c.ip);
    if (c.found.empty()) {
      EXPECT_EQ(r.outcome, DiscoveryResult::Outcome::NotFound);
      EXPECT_TRUE(logged("error|DFU|Can not find device to DFU"));
    } else {
      ASSERT_EQ(r.outcome, DiscoveryResult::Outcome::Found);
      EXPECT_EQ(r.dfu_dev_info.at("sn"), Value(c.found));
    }
  }
  cap->clear();
  discover(scan, std::nullopt, "10.0.0");
  EXPECT_TRUE(logged("error|DFU|IP '10.0.0' is ambiguous, it is part of 2 addresses: SN-A (10.0.0.12), SN-B (10.0.0.1)"));
}

TEST_F(DfuDiscoveryTest, PrintedLinesAndDeviceData) {
  std::string printed;
  const DiscoveryResult r = discover({"SN-A,10.0.0.12,3", "SN-B,10.0.0.1,5,DFU", "SN-C,10.0.1.7,4"}, "SN-B",
                                     std::nullopt, &printed);
  EXPECT_EQ(printed,
            "SN:SN-A, info:('10.0.0.12', 3, False)\nSN:SN-B, info:('10.0.0.1', 5, True)\nFound SN: SN-B\n");
  EXPECT_EQ(r.dfu_dev_info.keys(), (std::vector<Value>{"sn", "address", "dev_type", "in_dfu"}));
  EXPECT_EQ(r.dfu_dev_info.at("address"), Value("10.0.0.1"));
  EXPECT_EQ(r.dfu_dev_info.at("dev_type"), Value(5));
  EXPECT_EQ(r.dfu_dev_info.at("in_dfu"), Value(true));
  EXPECT_TRUE(logged("info|DFU|Start DFU scan/checking"));

  // Once through a real LAN scan of a responder on loopback.
  UdpSim responder({"SN-C,10.0.1.7,4"}, "127.0.42.50");
  std::ostringstream out;
  rt.out = &out;
  rt.makeDiscoveryService = [&responder] {
    return plvcore::testing::loopbackLanComm("127.0.42.51", responder.ip(), responder.port());
  };
  const DiscoveryResult viaLan = findTargetDevice(std::nullopt, "10.0.1.7", rt);
  EXPECT_EQ(viaLan.outcome, DiscoveryResult::Outcome::Found);
  EXPECT_EQ(out.str(), "SN:SN-C, info:('10.0.1.7', 4, False)\nFound IP: 10.0.1.7\n");
}

TEST_F(DfuDiscoveryTest, FailedScans) {
  std::string printed;
  const DiscoveryResult empty = discover({}, "SN-A", std::nullopt, &printed);
  EXPECT_EQ(empty.outcome, DiscoveryResult::Outcome::ScanFailed);
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(logged("info|DFU|[DFU] failed due to scanned empty list, please check your device or network"));
  EXPECT_FALSE(logged("Start DFU scan/checking"));
}

TEST_F(DfuDiscoveryTest, PartlyFailedScanGoesOn) {
  // A scan that failed on one interface but found devices on another.
  rt.makeDiscoveryService = [] {
    return std::make_shared<FixedScan>(
        RetType(RetCode::ERROR_SCAN, std::string("port busy\r\n"), List{Value("SN-A,10.0.0.5,3")}));
  };
  std::ostringstream out;
  rt.out = &out;
  const DiscoveryResult r = findTargetDevice("SN-A", std::nullopt, rt);
  EXPECT_EQ(r.outcome, DiscoveryResult::Outcome::Found);
  EXPECT_TRUE(logged("warning|DFU|There is some errors while scanning but still found devices in another interface"));
}
