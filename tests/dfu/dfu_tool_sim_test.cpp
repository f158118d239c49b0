// The VAQDFU console tool: in-process against the simulated device, a
// discovery responder and in.tftpd; once as a process in a network
// namespace the test makes for itself.
#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "comm/lan_scanner.hpp"
#include "comm/vaq_comm_service.hpp"
#include "dfu/dfu_internal.hpp"
#include "dfu_test_support.hpp"
#include "sim/dfu/dfu_device_sim.hpp"
#include "sim/peers/tftpd_hpa.hpp"
#include "sim/peers/udp_sim.hpp"
#include "sim/peers/lan_comm.hpp"

using namespace plvcore;
using namespace plvcore::testing;

namespace {

// Each test drives the VAQDFU tool through runDfuTool with the fixture's DfuRuntime, whose clock,
// discovery factory, firewall probe and TFTP port are replaced, and captures its standard output
// and error in string streams. Discovery comes either from a UDP responder on loopback, reached
// through a real LAN scan, or from a VAQCommService subclass that returns a fixed scan result.
// Successful runs check the bytes the in.tftpd loader received, the commands the simulated device
// saw, the recorded pauses and the captured log lines. The last test runs the built executable
// inside a network namespace set up on a thread of its own.
struct ToolRun {
  int status;
  std::string out, err;
};

// Built once at namespace scope with seed 11, so the container image and each simulator's expected
// MD5 describe the same 70000 bytes.
const std::string kRegion = randomBytes(70000, 11);

// The extra text is spliced in before the closing brace; the default sets reboot_time 0 and
// update_time 1, which the full update expects as "Update reboot time to 0s" and "Waiting for
// 1s...".
std::string containerBytes(const std::string& extra = R"(, "reboot_time": 0, "update_time": 1)") {
  ContainerRecipe s;
  s.headerJson = R"({"ver": "1.0", "dev_type": 3, "fw_ver": "2.0.0", "dfu_type": 0)" + extra + "}";
  s.image = kRegion;
  return buildContainer(s);
}

}  // namespace

class DfuToolTest : public DfuTest {
 protected:
  void SetUp() override {
    DfuTest::SetUp();
    // Every run sees a probe result without a firewall, whatever the host's state.
    rt.firewallProbe = [](const std::string&) { return Dict{{"firewall", false}}; };
  }
  // "VAQDFU" becomes argv[0] as on a real command line; the argv pointers refer into args, which
  // lives until runDfuTool returns.
  ToolRun run(std::vector<std::string> args) {
    args.insert(args.begin(), "VAQDFU");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int status = runDfuTool(static_cast<int>(argv.size()), argv.data(), out, err, rt);
    return {status, out.str(), err.str()};
  }
  // Discovery through a real LAN scan of a responder on loopback.
  void discoverVia(UdpSim& responder) {
    // The responder is captured by reference, so it must outlive every run that scans; each scan
    // bumps the counter.
    rt.makeDiscoveryService = [&responder, this] {
      ++scans;
      return plvcore::testing::loopbackLanComm("127.0.42.49", responder.ip(), responder.port());
    };
  }
  // Discovery that answers with a fixed scan result.
  void scanGives(RetType scan) {
    // The scan result is captured by value, so later changes to the caller's RetType do not reach
    // runs already configured.
    rt.makeDiscoveryService = [scan] {
      struct Fixed : VAQCommService {
        // Empty scanner table and connection maker: only scanDevices is overridden, and it returns
        // the stored result.
        explicit Fixed(RetType r) : VAQCommService(ScannerTable{}, ConnectionMaker{}), r_(std::move(r)) {}
        RetType scanDevices(ScanMode, DevInterface) override { return r_; }
        RetType r_;
      };
      return std::make_shared<Fixed>(scan);
    };
  }
  // Counts calls to the discovery factory made through discoverVia or the argument test's factory.
  int scans = 0;
};

TEST_F(DfuToolTest, ArgumentRowsEndBeforeAnyScan) {
  // A scan throws, so a row that reached discovery would fail; scans must stay at zero.
  rt.makeDiscoveryService = [this]() -> std::shared_ptr<VAQCommService> {
    ++scans;
    throw std::runtime_error("no scan expected");
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<double> pauses;
    bool help;
  };
  const Case cases[] = {
      {{"--dfu=x"}, 255, {1}, true},
      {{"--dfu", "x", "--sn"}, 2, {}, false},
      {{"--help"}, 0, {}, true},
      {{"--bogus", "1"}, 2, {}, false},
      {{"--sn", "A", "--ip"}, 2, {}, false},
      {{"--dfu", "x", "--sn", "A", "extra"}, 2, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(0) + " ... (" + std::to_string(c.args.size()) + ")");
    // A fresh clock per row, so the pauses compared belong to that run alone.
    clock = std::make_shared<RecordingClock>();
    rt.clock = clock;
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(clock->pauses(), c.pauses);
    EXPECT_EQ(r.out.find("--dfu TEXT") != std::string::npos, c.help) << r.out;
    if (c.help) {
      // find gives npos when a text is absent, and npos is the largest value, so a missing option
      // line also fails the ordering checks.
      const auto dfu = r.out.find("DFU mode: image path or url"), sn = r.out.find("The SN to DFU"),
                 ip = r.out.find("The IP Address to DFU");
      EXPECT_LT(dfu, sn);
      EXPECT_LT(sn, ip);
    }
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    }
  }
  EXPECT_EQ(scans, 0);
}

TEST_F(DfuToolTest, FullUpdateOfTheSimulatedDevice) {
  TftpdHpa loader("127.0.42.40");
  if (!loader.ok()) GTEST_SKIP() << loader.reason();
  rt.tftpPort = loader.port();
  DfuDeviceSim::Config cfg;
  cfg.ip = "127.0.42.40";
  cfg.expectedMd5 = md5HexOf(kRegion);
  cfg.bootLoaderFile = [&loader] { return loader.file("hello.txt"); };
  DfuDeviceSim dev(cfg);
  // Two records are answered; the tool prints both discovery lines, then picks SN-TOOL by serial
  // number.
  UdpSim responder({"SN-OTHER,127.0.42.41,4", "SN-TOOL,127.0.42.40,3"}, "127.0.42.48");
  discoverVia(responder);

  const ToolRun r = run({"--dfu", file("fw.vbin", containerBytes()), "--sn", "SN-TOOL"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(loader.file("hello.txt"), kRegion);
  // Version query, boot loader enable, reboot, and a second version query once the image is in.
  EXPECT_EQ(dev.commands(), (std::vector<std::string>{"QUERY_FW_VERSION \n\r", "IAPEnable 1 \n\r", "SystemReboot \n\r",
                                                      "QUERY_FW_VERSION \n\r"}));
  EXPECT_NE(r.out.find("SN:SN-OTHER, info:('127.0.42.41', 4, False)\nSN:SN-TOOL, info:('127.0.42.40', 3, False)\n"
                       "Found SN: SN-TOOL\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("50%\r100%\r"), std::string::npos);
  EXPECT_EQ(clock->pauses(), (std::vector<double>{0, 0.5, 0.5}));
  EXPECT_TRUE(logged("info|DFU|Update reboot time to 0s"));
  EXPECT_TRUE(logged("info|DFU|Waiting for 1s..."));
  EXPECT_TRUE(logged("info|DFU|[DFU] Done! FW version after upgraded: 1.0.0 -> 2.0.0"));
  EXPECT_TRUE(logged("info|DFU|" + dfu::banner(71) + "DFU processing succeeded" + dfu::banner(71)));
}

// The scan record's fourth field "DFU" marks the device as already in its boot loader: only one
// version query is sent, and the version before the upgrade is logged as empty.
TEST_F(DfuToolTest, DeviceAlreadyInItsBootLoader) {
  TftpdHpa loader("127.0.42.42");
  if (!loader.ok()) GTEST_SKIP() << loader.reason();
  rt.tftpPort = loader.port();
  DfuDeviceSim::Config cfg;
  cfg.ip = "127.0.42.42";
  cfg.expectedMd5 = md5HexOf(kRegion);
  cfg.bootLoaderFile = [&loader] { return loader.file("hello.txt"); };
  DfuDeviceSim dev(cfg);
  rt.makeDiscoveryService = [] {
    struct Fixed : VAQCommService {
      Fixed() : VAQCommService(ScannerTable{}, ConnectionMaker{}) {}
      RetType scanDevices(ScanMode, DevInterface) override {
        return RetType::withData(List{Value("SN-BL,127.0.42.42,3,DFU")});
      }
    };
    return std::make_shared<Fixed>();
  };
  const ToolRun r = run({"--dfu", file("fw.vbin", containerBytes()), "--ip", "127.0.42.42"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dev.commands(), std::vector<std::string>{"QUERY_FW_VERSION \n\r"});
  EXPECT_TRUE(logged("info|DFU|Device already in DFU mode"));
  EXPECT_TRUE(logged("info|DFU|[DFU] Done! FW version after upgraded:  -> 2.0.0"));
  EXPECT_EQ(loader.file("hello.txt"), kRegion);
}

TEST_F(DfuToolTest, FailuresEndWithStatus255) {
  DfuDeviceSim::Config cfg;
  cfg.ip = "127.0.42.43";
  DfuDeviceSim dev(cfg);
  List records{Value("SN-A,127.0.42.43,3"), Value("SN-B,127.0.42.44,5")};
  RetType scan = RetType::withData(records);
  // Captured by reference here, unlike scanGives, so reassigning scan in the last block changes
  // what later runs see.
  rt.makeDiscoveryService = [&scan] {
    struct Fixed : VAQCommService {
      explicit Fixed(RetType r) : VAQCommService(ScannerTable{}, ConnectionMaker{}), r_(std::move(r)) {}
      RetType scanDevices(ScanMode, DevInterface) override { return r_; }
      RetType r_;
    };
    return std::make_shared<Fixed>(scan);
  };
  {
    SCOPED_TRACE("no option at all");
    const ToolRun r = run({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "SN:SN-A, info:('127.0.42.43', 3, False)\nSN:SN-B, info:('127.0.42.44', 5, False)\n");
    EXPECT_TRUE(logged("error|DFU|Can not find device to DFU"));
  }
  {
    SCOPED_TRACE("image path missing");
    // Cleared between blocks so each logged() check sees only that block's run.
    cap->clear();
    const ToolRun r = run({"--dfu", (dir / "nothere.vbin").string(), "--sn", "SN-A"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Found SN: SN-A"), std::string::npos);
    EXPECT_TRUE(logged("error|DFU|Invalid DFU header"));
    EXPECT_TRUE(dev.commands().empty());
  }
  {
    SCOPED_TRACE("no --dfu");
    cap->clear();
    EXPECT_EQ(run({"--sn", "SN-A"}).status, 255);
    EXPECT_TRUE(logged("error|DFU|DFU header check failed"));
    EXPECT_TRUE(logged("error|DFU|Invalid DFU header"));
  }
  {
    SCOPED_TRACE("transfer fails");
    cap->clear();
    // The header's transmit_timeout of 0.3 bounds the wait on a port where nothing answers.
    rt.tftpPort = 9;  // nothing answers there
    ContainerRecipe s;
    s.headerJson = R"({"ver": "1.0", "dev_type": 3, "fw_ver": "2.0.0", "dfu_type": 0, "transmit_timeout": 0.3})";
    const ToolRun r = run({"--dfu", file("t.vbin", buildContainer(s)), "--sn", "SN-A"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(logged("error|DFU|DFU transmission failed"));
  }
  {
    SCOPED_TRACE("scan failed and empty");
    cap->clear();
    // A failed scan with an empty list: no discovery lines are printed and the empty-list message
    // is the last log line.
    scan = RetType(RetCode::ERROR_SCAN, std::string("Can not found any device"), List{});
    const ToolRun r = run({"--sn", "SN-A"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    const auto lines = cap->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "info|DFU|[DFU] failed due to scanned empty list, please check your device or network");
  }
}

TEST_F(DfuToolTest, RepeatedOptionsTakeTheLastValue) {
  // Both records share device type 3 and differ only in serial number and address.
  scanGives(RetType::withData(List{Value("SN-A,127.0.42.45,3"), Value("SN-B,127.0.42.46,3")}));
  const std::string first = (dir / "first.vbin").string(), last = (dir / "last.vbin").string();
  struct Case {
    std::vector<std::string> args;
    std::string found, notFound;  // discovery lines
    std::string logLine;          // empty: none expected
  };
  const Case cases[] = {
      {{"--sn", "SN-A", "--sn", "SN-B"}, "Found SN: SN-B", "Found SN: SN-A", ""},
      {{"--ip", "127.0.42.45", "--ip", "127.0.42.46"}, "Found IP: 127.0.42.46", "Found IP: 127.0.42.45", ""},
      {{"--dfu", first, "--dfu", last, "--sn", "SN-A"}, "Found SN: SN-A", "Found SN: SN-B",
       "error|DFU|DFU file: " + last + " does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(0) + " twice");
    cap->clear();
    const ToolRun r = run(c.args);
    // Past the parser: the header check fails, as there is no image.
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.out.find(c.found), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.notFound), std::string::npos) << r.out;
    EXPECT_TRUE(logged("error|DFU|Invalid DFU header"));
    // The first file's name is never logged, which shows that the earlier --dfu value was dropped
    // rather than checked.
    EXPECT_FALSE(logged("DFU file: " + first));
    if (!c.logLine.empty()) {
      EXPECT_TRUE(logged(c.logLine));
    }
  }
}

// ---------------------------------------------------------------------------
// The built tool as a process, unchanged: real LAN scan, boot loader on port 69.

TEST_F(DfuToolTest, EndToEndInANetworkNamespace) {
  // Making a network namespace with unshare needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace of its own";
  if (findInTftpd().empty()) GTEST_SKIP() << "in.tftpd (tftpd-hpa) is not installed";
  const std::string image = file("e2e.vbin", containerBytes());
  std::string skip, output;
  int status = -1;
  std::optional<std::string> received;
  std::vector<std::string> commands;
  // unshare moves only the calling thread into the new namespace, so the namespace work runs on
  // its own thread and the test thread stays where it was; the popen child inherits the new
  // namespace.
  std::thread ns([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    const char* setup =
        "ip link set lo up && ip link add plvdfu0 type veth peer name plvdfu1 && "
        "ip addr add 10.231.42.1/24 dev plvdfu0 && ip addr add 10.231.42.2/24 dev plvdfu1 && "
        "ip link set plvdfu0 up && ip link set plvdfu1 up";
    if (std::system(setup) != 0) {
      skip = "cannot set up a veth pair in the test's namespace (iproute2 missing or not permitted)";
      return;
    }
    // Gives the new links time to come up before the loader binds its address.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TftpdHpa loader("10.231.42.2", 69);
    if (!loader.ok()) {
      skip = loader.reason();
      return;
    }
    DfuDeviceSim::Config cfg;
    cfg.ip = "10.231.42.2";
    cfg.allowAnyAddress = true;
    cfg.expectedMd5 = md5HexOf(kRegion);
    cfg.bootLoaderFile = [&loader] { return loader.file("hello.txt"); };
    DfuDeviceSim dev(cfg);
    UdpSim responder({"SN-E2E,10.231.42.2,3"}, "0.0.0.0", LANScanner::BROADCAST_PORT, true);
    const std::string cmd = std::string(PLV_VAQDFU_EXE) + " --dfu " + image + " --sn SN-E2E";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      skip = "cannot start the tool";
      return;
    }
    char buf[4096];
    // Reads until end of file; pclose then waits for the tool to exit, and any exit other than a
    // normal one leaves the status at -1.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    const int st = ::pclose(p);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Results are copied out while the loader and simulator still exist, since both are destroyed
    // when the thread's lambda ends.
    received = loader.file("hello.txt");
    commands = dev.commands();
  });
  ns.join();
  // Any setup failure recorded on the thread is turned into a skip only after join.
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Found SN: SN-E2E"), std::string::npos) << output;
  // Checks the real process's own console format, " - DFU [INFO] ", rather than the fixture's
  // captured log.
  EXPECT_NE(output.find(" - DFU [INFO] " + dfu::banner(71) + "DFU processing succeeded" + dfu::banner(71)),
            std::string::npos)
      << output;
  EXPECT_EQ(received, kRegion);
  EXPECT_EQ(commands.size(), 4u);
}
