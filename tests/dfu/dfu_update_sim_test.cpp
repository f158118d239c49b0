// Boot-loader entry, the TFTP transfer and the post-update check against
// the simulated device, the in-test TFTP server and in.tftpd.
#include <sstream>
#include <thread>

#include "comm/vaq_comm_service.hpp"
#include "dfu/dfu_internal.hpp"
#include "dfu_test_support.hpp"
#include "sim/dfu/dfu_device_sim.hpp"
#include "sim/peers/tftp_sim.hpp"
#include "sim/peers/tftpd_hpa.hpp"

using namespace plvcore;
using namespace plvcore::testing;

namespace {

const std::string kHeaderBase = R"("ver": "1.0", "dev_type": 3, "fw_ver": "2.0.0")";

// An empty extra adds no separator, so the header stays valid JSON without a dangling comma;
// withHeader(R"("dfu_type": 0)") yields the three base fields followed by , "dfu_type": 0 inside
// one pair of braces.
std::string withHeader(const std::string& extra) {
  return "{" + kHeaderBase + (extra.empty() ? "" : ", " + extra) + "}";
}

// Turns the bytes the TFTP simulator received into a string so they compare directly against the
// image strings used below.
std::string simData(const TftpSim& sim) {
  const Bytes b = sim.data();
  return std::string(b.begin(), b.end());
}

// oldVersion is what the device reports before the update and what setToDFUMode returns, while
// versionReply is what postDFUCheck reads afterwards; with the defaults, setToDFUMode yields
// "1.0.0" in HeaderRebootTimeReplacesTheArgument.
DfuDeviceSim::Config device(const std::string& ip, std::optional<std::string> versionReply = std::nullopt,
                            const std::string& oldVersion = "1.0.0") {
  DfuDeviceSim::Config c;
  c.ip = ip;
  c.versionReply = std::move(versionReply);
  c.oldVersion = oldVersion;
  return c;
}

// The device must receive these three commands exactly as written and in this order, each ending
// in a space and then "\n\r".
const std::vector<std::string> kBootCommands{"QUERY_FW_VERSION \n\r", "IAPEnable 1 \n\r", "SystemReboot \n\r"};

}  // namespace

class DfuUpdateTest : public DfuTest {
 protected:
  // A checked container (header extras as given) for a device at `ip`.
  std::unique_ptr<VAQDFU> checkedContainer(const std::string& ip, const std::string& extra,
                                           const std::string& image = "IMAGE-REGION") {
    // EXPECT rather than ASSERT lets the helper still return the object; a failed header check
    // shows up as a test failure instead of aborting the helper.
    ContainerRecipe s;
    s.headerJson = withHeader(extra);
    s.image = image;
    auto d = std::make_unique<VAQDFU>(devInfo(ip), nullptr, rt);
    const RetType r = d->checkDFUHeader(file("c.vbin", buildContainer(s)));
    EXPECT_TRUE(r.ok()) << r.str();
    return d;
  }
};

// ---------------------------------------------------------------------------
// Transfer

TEST_F(DfuUpdateTest, TransferAnnouncesTheImageAndSendsItAsHelloTxt) {
  // Each test uses its own 127.0.42.x address so simulators never collide, and rt.tftpPort points
  // the transfer at the simulator's port.
  TftpSim sim("127.0.42.10");
  rt.tftpPort = sim.port();
  {
    SCOPED_TRACE("plain image");
    const std::string image = randomBytes(1300);
    VAQDFU d(devInfo("127.0.42.10"), nullptr, rt);
    ASSERT_TRUE(d.checkDFUHeader(file("some_name.bin", image)).ok());
    // false skips the firewall probe; TftpFailureMessages checks that the probe runs zero times in
    // that case.
    const RetType r = d.transmit(false);
    ASSERT_TRUE(r.ok()) << r.str();
    EXPECT_FALSE(r.RetMsg);
    ASSERT_TRUE(sim.request());
    EXPECT_EQ(sim.request()->name, "hello.txt");
    // A plain image goes out whole, with the options in this order: blksize 512, tsize equal to
    // the image length (1300 here), then the image's MD5 in hex.
    EXPECT_EQ(sim.request()->options, (TftpSim::Options{{"blksize", "512"}, {"tsize", "1300"}, {"md5", md5HexOf(image)}}));
    EXPECT_EQ(simData(sim), image);
    EXPECT_TRUE(logged("info|DFU|TFTP transmission start with timeout: 14.0s"));
    EXPECT_TRUE(logged("info|DFU|" + dfu::banner(71) +
                       "TFTP transmission completed ! Waiting for device flashing and reboot..." + dfu::banner(71)));
    EXPECT_FALSE(logged("Update transmission timeout"));
  }
  {
    SCOPED_TRACE("container with transmit_timeout");
    cap->clear();
    // transmit_timeout in the header replaces the 14.0 s seen for the plain image, and tsize 12 is
    // the length of "IMAGE-REGION", so only the image region is sent, not the container around it.
    auto d = checkedContainer("127.0.42.10", R"("dfu_type": "STM_TFTP", "transmit_timeout": 30)");
    ASSERT_TRUE(d->transmit(false).ok());
    EXPECT_EQ(sim.request()->options,
              (TftpSim::Options{{"blksize", "512"}, {"tsize", "12"}, {"md5", md5HexOf("IMAGE-REGION")}}));
    EXPECT_EQ(simData(sim), "IMAGE-REGION");
    const auto lines = cap->lines();
    // at returns lines.size() for a missing line, so the two ASSERT_LT checks prove both lines
    // were logged before their order is compared.
    const auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    const auto over = at("info|DFU|Update transmission timeout to 30s");
    const auto start = at("info|DFU|TFTP transmission start with timeout: 30.0s");
    ASSERT_LT(over, static_cast<long>(lines.size()));
    ASSERT_LT(start, static_cast<long>(lines.size()));
    EXPECT_LT(over, start);
  }
}

TEST_F(DfuUpdateTest, TransferToInTftpdDeliversOnlyTheImageRegion) {
  TftpdHpa server("127.0.42.11");
  // The test is skipped rather than failed when in.tftpd cannot be started here.
  if (!server.ok()) GTEST_SKIP() << server.reason();
  rt.tftpPort = server.port();
  const std::string region = randomBytes(100000, 5);
  // An integer dfu_type 0 is accepted for the TFTP path, just as "STM_TFTP" is in the previous
  // test.
  auto d = checkedContainer("127.0.42.11", R"("dfu_type": 0)", region);
  const RetType r = d->transmit(false);
  ASSERT_TRUE(r.ok()) << r.str();
  EXPECT_EQ(server.file("hello.txt"), region);
}

TEST_F(DfuUpdateTest, TftpFailureMessages) {
  const std::string stars(45, '*');
  // The message is head, then the firewall hint, then tail; with the probe off the hint has no
  // trailing ". ", with it on ". " is added, and "Detected firewall activated, " appears only when
  // some map value is true.
  const std::string tail = "\r\nReboot device and retry again\r\n" + stars + "\r\n";
  const std::string head = "\r\n" + stars + "\r\nTFTP exception occurs! ";
  struct Case {
    std::string name;
    bool probe;
    std::optional<Dict> map;  // none: the probe throws
    std::string msg;
  };
  const Case cases[] = {
      {"probe off", false, Dict{}, head + "Please check your firewall or network" + tail},
      {"probe all false", true, Dict{{"private", false}, {"public", false}},
       head + "Please check your firewall or network. " + tail},
      {"probe one true", true, Dict{{"private", false}, {"public", true}},
       head + "Please check your firewall or network. Detected firewall activated, " + tail},
      {"probe failing", true, std::nullopt, head + "Please check your firewall or network. " + tail},
  };
  TftpSim sim("127.0.42.12");
  // Reject makes every transfer fail, so each case reaches the error path that builds the message.
  sim.behave({.mode = TftpMode::Reject});
  rt.tftpPort = sim.port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int probes = 0;
    // The probe counts its calls, checks that it is given the device address, and throws OSError
    // for the case with no map, which must produce the same text as an all-false map plus a
    // warning.
    rt.firewallProbe = [&](const std::string& address) -> Dict {
      ++probes;
      EXPECT_EQ(address, "127.0.42.12");
      if (!c.map) throw OSError("firewall-cmd --state ended with status 252");
      return *c.map;
    };
    VAQDFU d(devInfo("127.0.42.12"), nullptr, rt);
    ASSERT_TRUE(d.checkDFUHeader(file("p.bin", "PLAIN")).ok());
    cap->clear();
    const RetType r = d.transmit(c.probe);
    EXPECT_EQ(r.RetCode, RetCode::ERROR_DFU_TRANSMIT);
    EXPECT_EQ(r.msg(), c.msg);
    EXPECT_TRUE(logged("error|DFU|" + c.msg));
    // The probe runs exactly once per transmit when enabled and never when disabled.
    EXPECT_EQ(probes, c.probe ? 1 : 0);
    EXPECT_EQ(logged("warning|DFU|Firewall probe failed"), !c.map);
  }
}

TEST_F(DfuUpdateTest, FailingProbeDoesNotStopTheTransfer) {
  TftpSim sim("127.0.42.13");
  rt.tftpPort = sim.port();
  // A throwing probe only leads to a warning that carries the exception type and text; the
  // transfer still runs to completion.
  rt.firewallProbe = [](const std::string&) -> Dict { throw OSError("ufw status ended with status 1"); };
  VAQDFU d(devInfo("127.0.42.13"), nullptr, rt);
  ASSERT_TRUE(d.checkDFUHeader(file("p.bin", "PLAIN")).ok());
  EXPECT_TRUE(d.transmit(true).ok());
  EXPECT_TRUE(sim.complete());
  EXPECT_TRUE(logged("warning|DFU|Firewall probe failed, firewall state unknown: OSError: ufw status ended with status 1"));
}

TEST_F(DfuUpdateTest, OnlyACheckedTftpImageIsSent) {
  TftpSim sim("127.0.42.14");
  rt.tftpPort = sim.port();
  const std::string notChecked = "DFU image not checked: transmit needs a successful checkDFUHeader";
  {
    // An object never passed through checkDFUHeader refuses to transmit with ERROR_DFU_HEADER.
    VAQDFU fresh(devInfo("127.0.42.14"), nullptr, rt);
    const RetType r = fresh.transmit(false);
    EXPECT_EQ(r.RetCode, RetCode::ERROR_DFU_HEADER);
    EXPECT_EQ(r.msg(), notChecked);
  }
  {
    // Rejected by its window after an earlier good check: the record stays, the permission goes.
    ContainerRecipe s;
    s.headerJson = withHeader(R"("dfu_type": 0, "hw_ver_min": "2.0", "hw_ver_max": "3.0")");
    // The "1.0" given to devInfo lies outside the header's 2.0 to 3.0 window, so the second check
    // fails even though the first one passed.
    VAQDFU d(devInfo("127.0.42.14", 3, false, "1.0"), nullptr, rt);
    ASSERT_TRUE(d.checkDFUHeader(file("ok.bin", "PLAIN")).ok());
    EXPECT_EQ(d.checkDFUHeader(file("w.vbin", buildContainer(s))).RetCode, RetCode::ERROR_DFU_HEADER);
    // The failed check leaves the parsed header in _dfu_struct, yet transmit still refuses, so
    // permission is tracked apart from the stored header.
    EXPECT_TRUE(d._dfu_struct.contains("header"));
    EXPECT_EQ(d.transmit(false).msg(), notChecked);
  }
  {
    // A parse after the check may swap the image the check vouched for: the permission goes with it.
    const std::pair<std::string, bool> parses[] = {
        {file("other.bin", randomBytes(777, 9)), true},
        {file("other.vbin", buildContainer(ContainerRecipe{})), true},
        {(dir / "gone.bin").string(), false},
    };
    // Every parse after a good check revokes the permission, whether it succeeds or fails, as the
    // missing gone.bin does.
    for (const auto& [path, parsed] : parses) {
      SCOPED_TRACE(path);
      VAQDFU d(devInfo("127.0.42.14"), nullptr, rt);
      ASSERT_TRUE(d.checkDFUHeader(file("ok.bin", "PLAIN")).ok());
      EXPECT_EQ(d._parseDFUFile(path).ok(), parsed);
      const RetType r = d.transmit(false);
      EXPECT_EQ(r.RetCode, RetCode::ERROR_DFU_HEADER);
      EXPECT_EQ(r.msg(), notChecked);
    }
  }
  // Each of these dfu_type values is refused with ERROR_DFU_TYPE; a missing key and a JSON null
  // both print as None.
  const std::pair<std::string, std::string> types[] = {
      {R"("dfu_type": 1)", "DFU type not support: 1"},
      {R"("dfu_type": "ARDUINO")", "DFU type not support: ARDUINO"},
      {"", "DFU type not support: None"},
      {R"("dfu_type": 7)", "DFU type not support: 7"},
      {R"("dfu_type": null)", "DFU type not support: None"},
  };
  for (const auto& [extra, msg] : types) {
    SCOPED_TRACE(msg);
    auto d = checkedContainer("127.0.42.14", extra);
    const RetType r = d->transmit(false);
    EXPECT_EQ(r.RetCode, RetCode::ERROR_DFU_TYPE);
    EXPECT_EQ(r.msg(), msg);
    EXPECT_TRUE(logged("error|DFU|" + msg));
  }
  // Across every refused case above, no request ever reached the simulator.
  EXPECT_FALSE(sim.request()) << "nothing may be sent";
}

TEST_F(DfuUpdateTest, OtherTransferFailures) {
  // An address that cannot be used makes the transfer throw; the caller gets a generic message
  // while the log records the exception.
  VAQDFU d(devInfo("not-an-address"), nullptr, rt);
  ASSERT_TRUE(d.checkDFUHeader(file("p.bin", "PLAIN")).ok());
  const RetType r = d.transmit(false);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_DFU_TRANSMIT);
  EXPECT_EQ(r.msg(), "DFU transmission failed");
  EXPECT_TRUE(logged("error|DFU|DFU transmission exception"));
}

// ---------------------------------------------------------------------------
// Boot-loader entry

TEST_F(DfuUpdateTest, BootLoaderEntrySendsTheCommandsAndWaits) {
  // The device answers "v1.4.2 build 7", and setToDFUMode extracts only "1.4.2" from that reply.
  DfuDeviceSim dev(device("127.0.42.20", std::nullopt, "v1.4.2 build 7"));
  VAQDFU d(devInfo("127.0.42.20"), nullptr, rt);
  ASSERT_TRUE(d.checkDFUHeader(file("p.bin", "PLAIN")).ok());
  // The result is optional: nullopt when the connection fails, "" when no version was found,
  // otherwise the version.
  const auto ver = d.setToDFUMode(kBootCommands);
  ASSERT_TRUE(ver);
  EXPECT_EQ(*ver, "1.4.2");
  EXPECT_EQ(dev.commands(), kBootCommands);
  // Without a wait argument, one pause of 8 s follows the commands; the second call's 2.5 s shows
  // that the argument sets this pause.
  EXPECT_EQ(clock->pauses(), std::vector<double>{8});
  // No comm service was passed, so the first call creates one and warns about it.
  EXPECT_TRUE(logged("warning|DFU|VAQCommService is not initialized, initialize it first"));
  EXPECT_TRUE(logged("info|DFU|Device into DFU mode"));
  EXPECT_TRUE(logged("info|DFU|FW version before upgrade: 1.4.2"));
  EXPECT_TRUE(d.commServ());

  // A second call keeps the service: no second warning.
  cap->clear();
  // An empty command list returns "" but still opens a connection, and it reuses the service made
  // by the first call, so there is no second warning.
  EXPECT_EQ(d.setToDFUMode({}, 2.5), "");
  EXPECT_FALSE(logged("VAQCommService is not initialized"));
  EXPECT_EQ(clock->pauses(), (std::vector<double>{8, 2.5}));
  // The empty list still connected (the accept may trail the client's disconnect a little).
  for (int i = 0; i < 200 && dev.tcp().accepted() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(dev.tcp().accepted(), 2);
}

TEST_F(DfuUpdateTest, BootLoaderEntryVersionRows) {
  struct Case {
    std::vector<std::string> cmds;
    std::string result;
  };
  int queries = 0;
  CommandTable table;
  // Replies "1.0.N", where N counts the queries so far; two queries give "1.0.2", so the last
  // version reply wins.
  table.prefix("QUERY_FW_VERSION", [&](CmdContext&) -> std::optional<Bytes> {
    ++queries;
    return textBytes("1.0." + std::to_string(queries));
  });
  table.text("IAPEnable 1", "OK").text("SystemReboot", "OK");
  TcpSim dev(table, "127.0.42.21", 5025);
  // Matching is by prefix and case-sensitive: "QUERY_FW_VERSION?" still matches, lowercase does
  // not, and with no query at all the result is "".
  const Case cases[] = {
      {{"IAPEnable 1 \n\r", "SystemReboot \n\r"}, ""},
      {{"QUERY_FW_VERSION \n\r", "QUERY_FW_VERSION \n\r"}, "1.0.2"},
      {{"QUERY_FW_VERSION? \n\r"}, "1.0.1"},
      {{"query_fw_version \n\r"}, ""},
  };
  // A service passed in means the not-initialized warning never appears.
  auto comm = std::make_shared<VAQCommService>();
  for (const auto& c : cases) {
    // The counter is reset so each case numbers its replies from 1.
    queries = 0;
    VAQDFU d(devInfo("127.0.42.21"), comm, rt);
    EXPECT_EQ(d.setToDFUMode(c.cmds), c.result);
  }
  EXPECT_FALSE(logged("VAQCommService is not initialized"));
}

TEST_F(DfuUpdateTest, BootLoaderEntryWithoutAVersion) {
  // Neither a reply with no version nor a lone non-text byte yields a version; both return "" and
  // log a warning.
  for (const auto& reply : {std::string("no version here"), std::string("\xff", 1)}) {
    SCOPED_TRACE(reply);
    CommandTable table;
    table.raw("QUERY_FW_VERSION", textBytes(reply));
    TcpSim dev(table, "127.0.42.22", 5025);
    cap->clear();
    VAQDFU d(devInfo("127.0.42.22"), nullptr, rt);
    EXPECT_EQ(d.setToDFUMode({"QUERY_FW_VERSION \n\r"}), "");
    EXPECT_TRUE(logged("warning|DFU|FW version query before upgrade"));
  }
}

TEST_F(DfuUpdateTest, BootLoaderEntryConnectFailsAtOnce) {
  VAQDFU d(devInfo("127.0.42.23"), nullptr, rt);  // nothing listens there
  // When the connection fails, nullopt comes back at once with no pause, but the service created
  // beforehand is kept.
  EXPECT_EQ(d.setToDFUMode(kBootCommands), std::nullopt);
  EXPECT_TRUE(clock->pauses().empty());
  EXPECT_TRUE(logged("info|DFU|Device connect failed"));
  EXPECT_FALSE(logged("Device into DFU mode"));
  EXPECT_TRUE(d.commServ()) << "the service made before the failure stays";
}

TEST_F(DfuUpdateTest, HeaderRebootTimeReplacesTheArgument) {
  DfuDeviceSim dev(device("127.0.42.24"));
  auto d = checkedContainer("127.0.42.24", R"("dfu_type": 0, "reboot_time": 12)");
  // reboot_time 12 from the header overrides the argument 3, so the only pause is 12 s.
  EXPECT_EQ(d->setToDFUMode(kBootCommands, 3), "1.0.0");
  EXPECT_EQ(clock->pauses(), std::vector<double>{12});
  EXPECT_TRUE(logged("info|DFU|Update reboot time to 12s"));
}

// ---------------------------------------------------------------------------
// Post-update check

TEST_F(DfuUpdateTest, ProgressTicks) {
  struct Case {
    double wait;
    std::string ticks;
  };
  // Ticks come every 0.5 s and are truncated: 3 s gives 6 ticks, with 1/6 printed as 16% and 4/6
  // as 66%, and 1.2 s counts as 2 s, giving 4 ticks.
  const Case cases[] = {
      {3, "16%\r33%\r50%\r66%\r83%\r100%\r"},
      {0, ""},
      {1.2, "25%\r50%\r75%\r100%\r"},  // a fraction counts as the next second
  };
  DfuDeviceSim dev(device("127.0.42.30", "2.0.0"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    std::ostringstream out;
    // rt.out receives the tick text, and a fresh RecordingClock per case keeps each case's pause
    // count separate.
    rt.out = &out;
    auto recorder = std::make_shared<RecordingClock>();
    rt.clock = recorder;
    EXPECT_TRUE(postDFUCheck("127.0.42.30", "1.0.0", c.wait, std::nullopt, rt));
    EXPECT_EQ(out.str(), c.ticks);
    // There is exactly one 0.5 s pause per tick, and none when the wait is 0.
    EXPECT_EQ(recorder->pauses(), std::vector<double>(c.ticks.empty() ? 0 : std::count(c.ticks.begin(), c.ticks.end(), '\r'), 0.5));
  }
  std::ostringstream out;
  rt.out = &out;
  // At 25 s there are 50 ticks, each zero-padded to two digits (the first is 02%); the 29th reads
  // 57%, one below the exact 58%, so changes to the percentage arithmetic must keep this result.
  EXPECT_TRUE(postDFUCheck("127.0.42.30", "1.0.0", 25, std::nullopt, rt));
  std::vector<std::string> ticks;
  std::istringstream in(out.str());
  for (std::string t; std::getline(in, t, '\r');) ticks.push_back(t);
  ASSERT_EQ(ticks.size(), 50u);
  EXPECT_EQ(ticks[28], "57%");
  EXPECT_EQ(ticks[0], "02%");
  EXPECT_TRUE(logged("info|DFU|Waiting for 25s..."));
}

TEST_F(DfuUpdateTest, PostUpdateVersionLines) {
  DfuDeviceSim dev(device("127.0.42.31", "2.0.0"));
  std::ostringstream out;
  rt.out = &out;
  // The old version is printed before the arrow: nullopt prints nothing, while "" leaves two
  // spaces.
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {"1.0.0", "[DFU] Done! FW version after upgraded: 1.0.0 -> 2.0.0"},
      {std::nullopt, "[DFU] Done! FW version after upgraded: -> 2.0.0"},
      {"", "[DFU] Done! FW version after upgraded:  -> 2.0.0"},
  };
  for (const auto& [ver, line] : rows) {
    cap->clear();
    // VER("2.0") accepts the device's "2.0.0"; a wait of 0 causes no pause, and each call makes
    // one connection and sends one version query.
    EXPECT_TRUE(postDFUCheck("127.0.42.31", ver, 0, VER("2.0"), rt));
    EXPECT_EQ(cap->count("info|DFU|[DFU] Done!"), 1u);
    EXPECT_TRUE(logged("info|DFU|" + line));
    EXPECT_TRUE(logged("info|DFU|Trying to check connection..."));
  }
  EXPECT_EQ(dev.tcp().accepted(), 3);
  EXPECT_EQ(dev.commands(), std::vector<std::string>(3, "QUERY_FW_VERSION \n\r"));
  EXPECT_TRUE(clock->pauses().empty());
}

TEST_F(DfuUpdateTest, PostUpdateCheckFailures) {
  {
    SCOPED_TRACE("never accepts");
    // With no listener, three tries one second apart fail and return false.
    EXPECT_FALSE(postDFUCheck("127.0.42.32", "1.0.0", 0, std::nullopt, rt));
    EXPECT_EQ(clock->pauses(), (std::vector<double>{1, 1, 1}));
    EXPECT_FALSE(logged("[DFU] Done!"));
  }
  {
    SCOPED_TRACE("no version in the reply");
    // A reply such as "booting" has no version, so the check logs an error and fails.
    DfuDeviceSim dev(device("127.0.42.33", "booting"));
    EXPECT_FALSE(postDFUCheck("127.0.42.33", "1.0.0", 0, std::nullopt, rt));
    EXPECT_TRUE(logged("error|DFU|FW version query after update failed: "));
    EXPECT_FALSE(logged("[DFU] Done!"));
  }
  {
    SCOPED_TRACE("not the image's version");
    DfuDeviceSim dev(device("127.0.42.34", "1.0.0"));
    // A version that differs from the image's expected version fails the check even though the
    // device answered.
    EXPECT_FALSE(postDFUCheck("127.0.42.34", "1.0.0", 0, VER("2.0.0"), rt));
    EXPECT_TRUE(logged("error|DFU|FW version after update 1.0.0 differs from the image's 2.0.0"));
    EXPECT_FALSE(logged("[DFU] Done!"));
  }
}
