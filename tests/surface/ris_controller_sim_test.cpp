// The surface controller and tool board against the simulated controller
// over real loopback sockets: construction and module information, network
// settings, pattern upload and read-back, steering by angle.
#include <cmath>

#include "surface/ris_fixture.hpp"

using namespace plvcore;
using namespace plvcore::testing;
using vaqdev::RISController;

namespace {

// Collects the module ids of the controller's frequency configuration in its iteration order, so a
// test can compare the ids it configured against a plain vector.
std::vector<std::string> moduleIds(const RISController& d) {
  std::vector<std::string> ids;
  for (const auto& [id, cfg] : d.freqConfig()) ids.push_back(id);
  return ids;
}

// Collects each configured module's serial number in the same order as moduleIds, so the two
// vectors line up position by position.
std::vector<std::string> moduleSns(const RISController& d) {
  std::vector<std::string> sns;
  for (const auto& [id, cfg] : d.freqConfig()) sns.push_back(cfg.module_sn);
  return sns;
}

// Serial numbers of the fixed 28 GHz and 4.7 GHz default records that the controller uses when it
// does not take the device's own report.
const std::string k28 = "RIS-6830470-0900";
const std::string k47 = "RIS-6830470-0910";

// A reported record of a 4.7 GHz module with a 16 x 16 antenna on a 16 x 32 drive; only the serial
// number varies between callers.
std::string record47(const std::string& sn) {
  return RisSim::moduleRecord(sn, 4700, "[27000, 27000]", "[16, 16]", "[16, 32]", "[50180, 51820, 51590, 50410]");
}
// A reported 28 GHz record whose antenna and drive sizes can be changed, so tests can build small
// or mismatched modules; both sizes default to 32 x 32.
std::string record28(const std::string& sn, const std::string& antenna = "[32, 32]",
                     const std::string& driver = "[32, 32]") {
  return RisSim::moduleRecord(sn, 28000, "[5400, 5400]", antenna, driver, "[49100, 50500, 49760, 49840]");
}

// Returns the raw pattern bytes that follow the upload header, or an empty vector when the command
// is some other text. The header is 24 characters, and the upload test checks that 128 bytes
// follow it.
Bytes blockOf(const std::string& cmd) {
  const std::string head = "SET_PATTERN_DIRECT #3128";
  if (cmd.rfind(head, 0) != 0) return {};
  return Bytes(cmd.begin() + static_cast<std::ptrdiff_t>(head.size()), cmd.end());
}

}  // namespace

// ---- construction and module information ---------------------------------

TEST_F(RisTest, VersionMatrixChoosesTheSourceOfModuleInformation) {
  // Two reported module sets: one mixing a 28 GHz and a 4.7 GHz module on ports 1 and 3, and one
  // adding a 3.5 GHz module for which no default record exists.
  const std::string mixed = "{'1': " + record28("RIS-28-X001") + ", '3': " + record47("RIS-47-X003") + "}";
  const std::string with3500 = "{'1': " + record28("RIS-28-X001") + ", '2': " +
                               RisSim::moduleRecord("RIS-35-X002", 3500, "[40000, 40000]", "[10, 10]", "[10, 32]",
                                                    "[1000, 1000, 1000, 1000]") +
                               "}";
  // One row of the version matrix: the firmware and hardware the simulator reports, the module
  // report it gives (empty keeps the simulator's default), whether construction must query it, and
  // the code, ids and serials expected afterwards.
  struct Case {
    std::string fw, hw, feInfo;
    bool feSent;
    RetCode code;
    std::vector<std::string> ids, sns;
  } cases[] = {
      {"0.0.0.3", "0.0.0.0", "", false, RetCode::OK, {"1"}, {k28}},
      {"0.0.0.3", "0.0.0.1", "", false, RetCode::OK, {"1"}, {k47}},
      {"0.0.0.3", "0.0.0.2", "", false, RetCode::ERROR_RIS_MODULE, {}, {}},
      {"0.0.0.4", "0.0.0.0", "", true, RetCode::OK, {"1"}, {k28}},
      {"0.0.0.4", "0.0.0.1", "", true, RetCode::OK, {"1"}, {k47}},
      {"0.0.0.4", "0.0.0.2", "", true, RetCode::OK, {"1", "2", "3", "4"}, {"RIS-28-0001", "RIS-28-0002", "RIS-28-0003", "RIS-28-0004"}},
      {"0.0.0.5", "0.0.0.0", "", true, RetCode::OK, {"1"}, {k28}},
      {"0.0.0.5", "0.0.0.1", "", true, RetCode::OK, {"1"}, {k47}},
      {"0.0.0.5", "0.0.0.2", mixed, true, RetCode::OK, {"1", "3"}, {k28, k47}},
      {"0.0.0.5", "0.0.0.2", with3500, true, RetCode::OK, {"1", "2"}, {k28, "RIS-35-X002"}},
      {"0.0.0.6", "0.0.0.0", mixed, true, RetCode::OK, {"1", "3"}, {"RIS-28-X001", "RIS-47-X003"}},
      {"0.0.0.6", "0.0.0.1", mixed, true, RetCode::OK, {"1", "3"}, {"RIS-28-X001", "RIS-47-X003"}},
      {"0.0.0.6", "0.0.0.2", mixed, true, RetCode::OK, {"1", "3"}, {"RIS-28-X001", "RIS-47-X003"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("FW " + c.fw + " HW " + c.hw);
    // Logs are cleared per case so that the log expectations below see only this construction and
    // query.
    logs_->clear();
    // Each case builds a fresh controller against the same loopback address; the lambda sets the
    // simulator replies that construction then reads.
    auto d = make("127.0.41.1", [&](RisSim& s) {
      s.setFwVer(c.fw);
      s.setHwVer(c.hw);
      if (!c.feInfo.empty()) s.setFeInfo(c.feInfo);
    });
    ASSERT_TRUE(d);
    EXPECT_EQ(sim().count("GET_FE_INFO"), c.feSent ? 1u : 0u);
    EXPECT_EQ(moduleIds(*d), c.ids);
    EXPECT_EQ(moduleSns(*d), c.sns);
    // One stored pattern per configured module, so an empty configuration also leaves no patterns.
    EXPECT_EQ(d->patterns().size(), c.ids.size());
    // A second query after construction must give the same outcome, which shows that the source
    // choice depends only on the two versions.
    RetType again = d->getRISModuleInfo();
    EXPECT_EQ(again.RetCode, c.code) << again.str();
    if (c.code == RetCode::ERROR_RIS_MODULE) {
      EXPECT_EQ(again.msg(), "No module information source for HW 0.0.0.2 on FW 0.0.0.3");
      // With no source, the module dictionary is never logged.
      EXPECT_FALSE(logs_->contains("mymod: "));
    } else {
      EXPECT_EQ(Value(again.RetData.asDict().keys()), Value(List(c.ids.begin(), c.ids.end())));
    }
    if (c.feInfo == with3500) {
      // The band without a default record keeps what the device reported.
      EXPECT_TRUE(logs_->contains("Not support create module info for this freq:3500MHz!"));
      EXPECT_TRUE(logs_->contains("Module 2: no default information for 3500MHz, keeping the reported record"));
    }
  }
}

TEST_F(RisTest, ReportedModuleInformationOfThe47GHzDefault) {
  auto d = make("127.0.41.2", [](RisSim& s) {
    s.setFwVer("0.0.0.3");
    s.setHwVer("0.0.0.1");
  });
  EXPECT_TRUE(sim().commands() == (std::vector<std::string>{"GET_FW_VER", "GET_HW_VER"}));
  RetType r = d->getRISModuleInfo();
  ASSERT_TRUE(r.ok()) << r.str();
  // The reported form keeps the device units, such as the edge gaps in thousands, and gives a
  // frequency range around the 4700 MHz centre.
  EXPECT_EQ(r.RetData.repr(),
            "{'1': {'module_sn': 'RIS-6830470-0910', 'hw_ver': '0', 'fpga_ver': '0.0.0.0', 'element_spacing': [27000, "
            "27000], 'antenna_size': [16, 16], 'edge_gap_size': [50180, 51820, 51590, 50410], 'freq_mhz': "
            "{'central': 4700, 'min': 4200, 'max': 5200, 'step': 100}}}");
  // The working form converts units: 4700 MHz becomes 4.7e9 Hz, a spacing of 27000 becomes 27.0
  // and an edge gap of 50180 becomes 50.18. It also carries driver_size, which the reported form
  // omits.
  EXPECT_EQ(vaqdev::ris::toValue(d->freqConfig()).repr(),
            "{'1': {'module_sn': 'RIS-6830470-0910', 'freq_hz': 4700000000.0, 'hw_ver': '0', 'fpga_ver': '0.0.0.0', "
            "'element_spacing': [27.0, 27.0], 'antenna_size': [16, 16], 'driver_size': [16, 32], 'edge_gap_size': "
            "[50.18, 51.82, 51.59, 50.41]}}");
  EXPECT_TRUE(logs_->contains("mymod: {'1': {'module_sn': 'RIS-6830470-0910', 'freq': 4700,"));
  // The construction lines: versions, then one line per module.
  EXPECT_TRUE(logs_->contains("RIS controller: HW:0.0.0.1, FW: 0.0.0.3"));
  EXPECT_TRUE(logs_->contains("\t-[1] 4.7 GHz"));
}

TEST_F(RisTest, RepliesInEitherQuotingAndAnEmptyReply) {
  // Two reported 28 GHz modules; each gets its own construction line and a 32 x 32 zero pattern.
  auto d = make("127.0.41.3", [](RisSim& s) { s.setFeInfo(RisSim::modules28(2)); });
  ASSERT_EQ(moduleIds(*d), (std::vector<std::string>{"1", "2"}));
  // Two module lines and two 32 x 32 zero patterns after construction.
  EXPECT_EQ(logs_->count("\t-[1] 28.0 GHz"), 1u);
  EXPECT_EQ(logs_->count("\t-[2] 28.0 GHz"), 1u);
  ASSERT_EQ(d->patterns().size(), 2u);
  for (const auto& [id, p] : d->patterns()) EXPECT_EQ(p, vaqdev::ris::zeroPattern(32, 32)) << id;

  // The same report with every single quote turned into a double quote, so both quoting styles
  // must parse to the same two modules.
  std::string doubleQuoted = RisSim::modules28(2);
  for (auto& c : doubleQuoted)
    if (c == '\'') c = '"';
  sim().setFeInfo(doubleQuoted);
  RetType r = d->getRISModuleInfo();
  ASSERT_TRUE(r.ok()) << r.str();
  EXPECT_EQ(moduleIds(*d), (std::vector<std::string>{"1", "2"}));

  // An empty report is an error, but it leaves the previous configuration in place rather than
  // clearing it.
  sim().setFeInfo("{}");
  EXPECT_EQ(d->getRISModuleInfo(),
            RetType(RetCode::ERROR_RIS_MODULE, "No module information found, please check module connection"));
  EXPECT_EQ(moduleIds(*d), (std::vector<std::string>{"1", "2"}));

  // A failed query is returned as the connection made it.
  sim().refuse("GET_FE_INFO");
  RetType refused = d->getRISModuleInfo();
  EXPECT_EQ(refused.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(moduleIds(*d), (std::vector<std::string>{"1", "2"}));
}

// With no report set, the simulator's default gives four modules. A later query with three modules
// replaces the configuration, while the stored patterns stay at four, as the loop below checks.
TEST_F(RisTest, ASecondQueryRebuildsAndAMalformedOneKeepsTheConfiguration) {
  auto d = make("127.0.41.4");
  ASSERT_EQ(moduleIds(*d).size(), 4u);
  sim().setFeInfo(RisSim::modules28(3));
  ASSERT_TRUE(d->getRISModuleInfo().ok());
  EXPECT_EQ(moduleIds(*d), (std::vector<std::string>{"1", "2", "3"}));

  // Malformed replies: the failure reaches the caller, the working
  // configuration and the stored patterns stay.
  const std::string bad[] = {
      "{'1': " + record28("OK-1") + ", '2': {'module_sn': 'X'}}",   // a record without its keys
      "{'1': " + record28("OK-1") + ", '2': " + RisSim::moduleRecord("B", 6000, "[1, 1]", "[2, 2]", "[2, 2]",
                                                                     "[1, 1, 1, 1]") + "}",  // unknown band
      "{'1': {'module_sn': 'X', 'freq': 28000, 'hw_ver': 'beta', 'fpga_ver': '1', 'element_spacing': [1, 1], "
      "'antenna_size': [32, 32], 'driver_size': [32, 32], 'edge_gap_size': [1, 1, 1, 1]}}",  // a bad version
      "{'1': ",                                                                             // not JSON
  };
  // Each malformed reply must throw out of getRISModuleInfo. Afterwards the three-module
  // configuration, the first serial and all four stored patterns remain untouched.
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    sim().setFeInfo(text);
    EXPECT_ANY_THROW(d->getRISModuleInfo());
    EXPECT_EQ(moduleIds(*d), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(moduleSns(*d)[0], "RIS-28-0001");
    EXPECT_EQ(d->patterns().size(), 4u);
  }
}

TEST_F(RisTest, FailedVersionQueries) {
  // Hardware query refused: construction ends silently, nothing configured.
  auto d = make("127.0.41.5", [](RisSim& s) { s.setHwVer(std::nullopt); });
  EXPECT_EQ(sim().commands(), (std::vector<std::string>{"GET_FW_VER", "GET_HW_VER"}));
  EXPECT_TRUE(d->freqConfig().empty());
  EXPECT_TRUE(d->patterns().empty());
  EXPECT_FALSE(logs_->contains("RIS controller: HW:"));
  EXPECT_FALSE(d->hwVer());

  // Firmware query refused: never compared as a version.
  logs_->clear();
  // A refused firmware query is logged as "None" and is never compared as a version, so
  // construction also skips the module report query.
  d = make("127.0.41.5", [](RisSim& s) { s.setFwVer(std::nullopt); });
  EXPECT_EQ(sim().count("GET_FE_INFO"), 0u);
  EXPECT_TRUE(d->freqConfig().empty());
  EXPECT_TRUE(logs_->contains("RIS controller: HW:0.0.0.2, FW: None"));
  // The count before the calls below, to prove that neither the module query nor the upload sends
  // anything with an unknown firmware.
  const std::size_t before = sent();
  EXPECT_EQ(d->getRISModuleInfo(), RetType(RetCode::ERROR_FW_NOT_SUPPORT, "Firmware version unknown"));
  // An upload to a module configured by hand stops before the channel selection.
  Dict info = d->_createDefaultModuleInfo().asDict();
  d->_updateFreqConfig(info);
  EXPECT_EQ(d->setRISPattern(patternValue(samplePattern(1))),
            RetType(RetCode::ERROR_FW_NOT_SUPPORT, "Firmware version unknown"));
  EXPECT_EQ(sent(), before);
}

TEST_F(RisTest, ToolBoardTableFlagAndFixedModule) {
  // Built with the default class name, the controller supports device firmware update and its
  // command table has the loader version entry.
  auto c = make("127.0.41.6");
  EXPECT_TRUE(c->_dfu_support);
  auto controllerTable = c->_cmd_list;
  EXPECT_TRUE(controllerTable.count("_qLoaderVer"));
  // Table keys and the command texts they send. Among these, only _setGateway expects an integer
  // reply; all the others expect text.
  const std::pair<const char*, const char*> entries[] = {
      {"_querySN", "GET_SN"},           {"_qFWVer", "GET_FW_VER"},           {"_qHWVer", "GET_HW_VER"},
      {"_qIPMode", "GET_IP_MODE"},      {"_setIPMode", "SET_IP_MODE"},       {"_qSubnetMsk", "GET_SUBNET_MASK"},
      {"_setSubnetMsk", "SET_SUBNET_MASK"}, {"_qGateway", "GET_GATEWAY"},    {"_setGateway", "SET_GATEWAY"},
      {"_getModuleInfo", "GET_FE_INFO"}, {"_setRISchannel", "SET_RIS_CHANNEL"}, {"_qMAC", "QUERY_MAC"},
      {"_queryStaticIP", "QUERY_STATIC_IP"},
  };
  for (const auto& [key, text] : entries) {
    ASSERT_TRUE(controllerTable.count(key)) << key;
    EXPECT_EQ(controllerTable.at(key).cmd, Value(text)) << key;
    EXPECT_EQ(controllerTable.at(key).rsp, std::string(key) == "_setGateway" ? RspType::RSP_INT : RspType::RSP_STRING)
        << key;
  }

  // Built as the tool board, the table lacks the loader entry but otherwise has as many entries as
  // the controller's.
  auto t = make("127.0.41.6", "RISRdtool");
  EXPECT_FALSE(t->_dfu_support);
  auto toolTable = t->_cmd_list;
  EXPECT_FALSE(toolTable.count("_qLoaderVer"));
  controllerTable.erase("_qLoaderVer");
  EXPECT_EQ(toolTable.size(), controllerTable.size());
  // The tool board sends only the version queries and uses one fixed 28 GHz module regardless of
  // the reported hardware.
  EXPECT_EQ(sim().commands(), (std::vector<std::string>{"GET_FW_VER", "GET_HW_VER"}));
  EXPECT_EQ(moduleIds(*t), (std::vector<std::string>{"1"}));
  EXPECT_EQ(moduleSns(*t), (std::vector<std::string>{k28}));
  ASSERT_EQ(t->patterns().size(), 1u);
  EXPECT_EQ(t->patterns()[0].second, vaqdev::ris::zeroPattern(32, 32));
  EXPECT_TRUE(logs_->contains("RISRdtool init"));
  // Its module information does not depend on the firmware and sends nothing.
  const std::size_t before = sent();
  RetType r = t->getRISModuleInfo();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.RetData["1"]["module_sn"], Value(k28));
  EXPECT_EQ(sent(), before);
}

// ---- network settings ----------------------------------------------------

TEST_F(RisTest, NetworkInformation) {
  auto d = make("127.0.41.7");
  // Five queries make up the network information: MAC, IP mode, static IP, subnet mask and
  // gateway. The current IP comes from the connection itself, not from a query.
  std::size_t before = sent();
  RetType r = d->getNetInfo();
  ASSERT_TRUE(r.ok()) << r.str();
  EXPECT_EQ(Value(r.RetData.asDict().keys()), Value(List{"mac", "ip_mode", "ip", "static_ip", "subnet_mask", "gateway"}));
  EXPECT_EQ(r.RetData["ip"], Value("127.0.41.7"));
  EXPECT_TRUE(r.RetData["ip_mode"].isEnumOf<IPMode>());
  EXPECT_EQ(r.RetData["ip_mode"], Value(IPMode::STATIC));
  EXPECT_EQ(r.RetData["static_ip"], Value("192.168.100.100"));
  EXPECT_EQ(sent() - before, 5u);

  // The first failed query is reported; all five have gone out all the same.
  sim().refuse("QUERY_MAC");
  before = sent();
  r = d->getNetInfo();
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(r.msg().rfind("Get mac error: Wrong response(0x", 0), 0u) << r.msg();
  auto cmds = sim().commands();
  EXPECT_EQ(std::vector<std::string>(cmds.begin() + static_cast<std::ptrdiff_t>(before), cmds.end()),
            (std::vector<std::string>{"QUERY_MAC", "GET_IP_MODE", "QUERY_STATIC_IP", "GET_SUBNET_MASK", "GET_GATEWAY"}));
  EXPECT_TRUE(logs_->contains("Get mac error: "));

  // The tool board refuses the network query before sending anything.
  auto t = make("127.0.41.7", "RISRdtool");
  before = sent();
  EXPECT_EQ(t->getNetInfo(),
            RetType(RetCode::ERROR_METHOD_NOT_SUPPORT, "Not support for getting network info on RD Tool"));
  EXPECT_EQ(sent(), before);
}

TEST_F(RisTest, NetworkSettersSendTheirTexts) {
  auto d = make("127.0.41.8");
  // Dotted addresses go out with commas between the four parts, as the last command shows.
  EXPECT_EQ(d->setSubnetMsk("255.255.0.0"), RetType());
  EXPECT_EQ(sim().commands().back(), "SET_SUBNET_MASK 255,255,0,0");
  EXPECT_EQ(d->setGateway("10.0.0.254"), RetType());
  EXPECT_EQ(sim().commands().back(), "SET_GATEWAY 10,0,0,254");
  // An IPMode member and its plain integer send the same text.
  EXPECT_EQ(d->setIPMode(Value(IPMode::DHCP)), RetType());
  EXPECT_EQ(sim().commands().back(), "SET_IP_MODE 0");
  EXPECT_EQ(d->setIPMode(Value(0)), RetType());
  EXPECT_EQ(sim().commands().back(), "SET_IP_MODE 0");
  // The integer goes out without being compared with the members.
  EXPECT_EQ(d->setIPMode(Value(7)), RetType());
  EXPECT_EQ(sim().commands().back(), "SET_IP_MODE 7");
  // Sets the mode back to a regular value before reading the settings, so the read-back compares
  // the mask and gateway that were just set.
  EXPECT_EQ(d->setIPMode(Value(1)), RetType());

  RetType info = d->getNetInfo();
  ASSERT_TRUE(info.ok()) << info.str();
  // The simulator keeps what the setters sent, so the read-back returns the dotted form again.
  EXPECT_EQ(info.RetData["subnet_mask"], Value("255.255.0.0"));
  EXPECT_EQ(info.RetData["gateway"], Value("10.0.0.254"));

  // A refused setter returns the command's record.
  sim().refuse("SET_GATEWAY");
  EXPECT_EQ(d->setGateway("10.0.0.1").RetCode, RetCode::ERROR_SEND_CMD);

  // Texts that are not four dot-separated parts of 0 to 255 with nothing else around them.
  // Examples are an embedded line break with a second command, three or five parts, 256, letters,
  // a leading space and the empty text. Each is refused by both setters before anything is sent.
  const std::string refused[] = {"255.255.255.0\nREBOOT", "1.2.3", "256.0.0.1", "", "1.2.3.4.5", "a.b.c.d", " 1.2.3.4"};
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    const std::size_t before = sent();
    EXPECT_EQ(d->setSubnetMsk(text), RetType(RetCode::ERROR_CMD_PARAM, "Invalid subnet mask: " + text));
    EXPECT_EQ(d->setGateway(text), RetType(RetCode::ERROR_CMD_PARAM, "Invalid gateway: " + text));
    EXPECT_EQ(sent(), before);
  }
  // A mode given as text is a type error and is not converted to an integer.
  EXPECT_THROW(d->setIPMode(Value("0")), TypeError);
}

// ---- pattern upload and read-back ----------------------------------------

TEST_F(RisTest, UploadOfOneFullSizePattern) {
  const surface::Pattern p = samplePattern(3);
  // Firmware 0.0.0.4 selects the channel first.
  auto d = make("127.0.41.9", [](RisSim& s) { s.setFwVer("0.0.0.4"); });
  std::size_t before = sent();
  EXPECT_EQ(d->setRISPattern(patternValue(p)), RetType());
  auto cmds = sim().commands();
  ASSERT_EQ(cmds.size() - before, 2u);
  EXPECT_EQ(cmds[before], "SET_RIS_CHANNEL 1");
  Bytes expected;
  // Builds the expected block by writing each 32-bit word least significant byte first. This is
  // the byte order the upload must use for the simulator to decode the same words.
  for (std::uint32_t w : wordsOf(p))
    for (int b = 0; b < 4; ++b) expected.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  EXPECT_EQ(blockOf(cmds[before + 1]), expected);
  EXPECT_EQ(sim().words(1), wordsOf(p));
  // A pattern already at drive size, 32 x 32 here, is uploaded unscaled.
  EXPECT_TRUE(logs_->contains("Skip scaling"));
  EXPECT_EQ(d->getRISPattern().RetData, patternValue(p));

  // Firmware 0.0.0.3 sends the block alone.
  d = make("127.0.41.9", [](RisSim& s) {
    s.setFwVer("0.0.0.3");
    s.setHwVer("0.0.0.0");
  });
  before = sent();
  EXPECT_EQ(d->setRISPattern(patternValue(p)), RetType());
  cmds = sim().commands();
  ASSERT_EQ(cmds.size() - before, 1u);
  EXPECT_EQ(cmds.back().substr(0, 24), "SET_PATTERN_DIRECT #3128");
  EXPECT_EQ(cmds.back().size(), 24u + 128u);
  EXPECT_EQ(sim().words(1), wordsOf(p));
}

TEST_F(RisTest, SmallModulesAreScaledAndSizesChecked) {
  // 4.7 GHz: 16 x 16 on a drive of [16, 32].
  auto d = make("127.0.41.10", [](RisSim& s) {
    s.setFwVer("0.0.0.3");
    s.setHwVer("0.0.0.1");
  });
  surface::Pattern small(16, surface::PatternRow(16, 0));
  small[0][0] = 1;
  EXPECT_EQ(d->setRISPattern(patternValue(small)), RetType());
  EXPECT_TRUE(logs_->contains("Scaling pattern from the ratio: (x2, x1)"));
  std::vector<std::uint32_t> words = sim().words(1);
  ASSERT_EQ(words.size(), 32u);
  EXPECT_EQ(words[0], 0xC0000000u);
  for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ(words[i], 0u);
  // The read-back returns the pattern as given, not the scaled one that was uploaded.
  EXPECT_EQ(d->getRISPattern(Value(1)).RetData, patternValue(small));

  // 16 x 16 on a 28 GHz module: the size message, nothing sent.
  d = make("127.0.41.10");
  std::size_t before = sent();
  EXPECT_EQ(d->setRISPattern(patternValue(small)),
            RetType(RetCode::ERROR_CMD_PARAM, "Module 1's Pattern size: 16 x 16 is NOT equal to antenna size: 32 x 32"));
  EXPECT_EQ(sent(), before);

  // A module of antenna [2, 4] on a drive of [2, 32].
  d = make("127.0.41.10", [](RisSim& s) { s.setFeInfo("{'1': " + record28("S", "[2, 4]", "[2, 32]") + "}"); });
  // A 2 x 4 antenna on a 2 x 32 drive repeats each of the 4 columns 8 times. The row 1 0 0 1
  // becomes 0xFF0000FF, the row 0 1 1 0 becomes 0x00FFFF00, and the later words stay zero.
  EXPECT_EQ(d->setRISPattern(Value(List{Value(List{1, 0, 0, 1}), Value(List{0, 1, 1, 0})})), RetType());
  words = sim().words(1);
  ASSERT_EQ(words.size(), 32u);
  EXPECT_EQ(words[0], 0xFF0000FFu);
  EXPECT_EQ(words[1], 0x00FFFF00u);
  EXPECT_EQ(words[2], 0u);
  // Four rows of two are refused against this antenna; the message gives both sizes in the order
  // the controller prints them.
  RetType wrong = d->setRISPattern(Value(List{Value(List{1, 0}), Value(List{0, 1}), Value(List{1, 0}), Value(List{0, 1})}));
  EXPECT_EQ(wrong, RetType(RetCode::ERROR_CMD_PARAM, "Module 1's Pattern size: 2 x 4 is NOT equal to antenna size: 4 x 2"));
}

TEST_F(RisTest, PatternsThatCannotBePackedAreRefusedBeforeSending) {
  // Module 2 has a 16 x 12 antenna on a 32-column drive. This exercises the case where the column
  // ratio is not a whole number.
  auto d = make("127.0.41.11", [](RisSim& s) {
    s.setFeInfo("{'1': " + record28("A") + ", '2': " + record28("B", "[16, 12]", "[16, 32]") + "}");
  });
  // A ragged row, a value of 2, and a text "1" in place of an integer. Each stops the packing, and
  // the error names the first offending row or element.
  surface::Pattern ragged = samplePattern(1);
  ragged[5].pop_back();
  surface::Pattern two = samplePattern(1);
  two[4][6] = 2;
  Value text = patternValue(samplePattern(1));
  text.asList()[0].asList()[0] = Value("1");
  struct Case {
    Value map;
    std::string message;
  } cases[] = {
      {Value(Dict{{Value(1), patternValue(ragged)}}), "Module 1's pattern cannot be uploaded: row 5 has 31 elements, row 0 has 32"},
      {Value(Dict{{Value(1), patternValue(two)}}), "Module 1's pattern cannot be uploaded: element at row 4, column 6 is 2, not 0 or 1"},
      {Value(Dict{{Value(1), text}}), "Module 1's pattern cannot be uploaded: element at row 0, column 0 is '1', not 0 or 1"},
      {Value(Dict{{Value(2), patternValue(samplePattern(1, 16, 12))}}),
       "Module 2's pattern cannot be brought to 32 x 32: 12 columns on a drive of 32 columns give rows of 24 elements, not 32"},
  };
  // Every refusal returns a parameter error, sends nothing and logs its message.
  for (const auto& c : cases) {
    const std::size_t before = sent();
    EXPECT_EQ(d->setRISPattern(c.map), RetType(RetCode::ERROR_CMD_PARAM, c.message));
    EXPECT_EQ(sent(), before);
    EXPECT_TRUE(logs_->contains(c.message));
  }
  // None of the refused uploads changed module 1's stored zero pattern.
  EXPECT_EQ(d->getRISPattern(Value(1)).RetData, patternValue(vaqdev::ris::zeroPattern(32, 32)));

  const std::size_t before = sent();
  // An empty map gives a parameter error. An unknown port and an empty pattern list instead throw
  // out of the call, and nothing is sent in any of the three cases.
  EXPECT_EQ(d->setRISPattern(Value(Dict{})), RetType(RetCode::ERROR_CMD_PARAM, "No module pattern given"));
  // A port without a module and an empty pattern fail the call.
  EXPECT_THROW(d->setRISPattern(Value(Dict{{Value(7), patternValue(samplePattern(1))}})), KeyError);
  EXPECT_THROW(d->setRISPattern(Value(List{})), IndexError);
  EXPECT_EQ(sent(), before);
}

TEST_F(RisTest, MapsOfPatternsAndFailedUploads) {
  const surface::Pattern a = samplePattern(1), b = samplePattern(2);
  auto d = make("127.0.41.12");

  // The second pattern has the wrong size: the first module is uploaded.
  RetType r = d->setRISPattern(Value(Dict{{Value(1), patternValue(a)}, {Value("2"), patternValue(samplePattern(2, 16, 16))}}));
  EXPECT_EQ(r, RetType(RetCode::ERROR_CMD_PARAM, "Module 2's Pattern size: 16 x 16 is NOT equal to antenna size: 32 x 32"));
  EXPECT_EQ(sim().words(1), wordsOf(a));
  EXPECT_EQ(d->getRISPattern(Value(1)).RetData, patternValue(a));
  EXPECT_TRUE(sim().words(2).empty());

  // The first upload fails, the second succeeds: the failure is the result.
  sim().setUpload(RisSim::Upload::Refuse, 1);
  r = d->setRISPattern(Value(Dict{{Value(1), patternValue(b)}, {Value(2), patternValue(b)}}));
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(r.msg().rfind("Module 1: Wrong response(0x", 0), 0u) << r.msg();
  EXPECT_EQ(d->getRISPattern(Value(1)).RetData, patternValue(vaqdev::ris::zeroPattern(32, 32)));
  EXPECT_EQ(d->getRISPattern(Value(2)).RetData, patternValue(b));
  EXPECT_EQ(sim().words(2), wordsOf(b));
  // Restores normal uploads so the refusal does not leak into the channel selection check below.
  sim().setUpload(RisSim::Upload::Answer, 1);

  // A refused channel selection returns its record; nothing of the module
  // is sent or stored.
  sim().refuse("SET_RIS_CHANNEL");
  const int uploads = sim().uploads(1);
  r = d->setRISPattern(Value(Dict{{Value(3), patternValue(a)}}));
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(sim().commands().back(), "SET_RIS_CHANNEL 3");
  EXPECT_EQ(sim().uploads(1), uploads);
  EXPECT_EQ(d->getRISPattern(Value(3)).RetData, patternValue(vaqdev::ris::zeroPattern(32, 32)));
}

TEST_F(RisTest, ReadBackForms) {
  auto d = make("127.0.41.13");
  const surface::Pattern a = samplePattern(4);
  // Only module 2 gets a pattern, so the other modules read back as zero patterns.
  ASSERT_TRUE(d->setRISPattern(Value(Dict{{Value(2), patternValue(a)}})).ok());
  // Without an argument the read-back returns the first module's pattern, which is still the zero
  // pattern here.
  EXPECT_EQ(d->getRISPattern().RetData, patternValue(vaqdev::ris::zeroPattern(32, 32)));
  // Nested lists of ports are flattened, and the result is keyed by port text in ascending order.
  RetType nested = d->getRISPattern(Value(List{Value(List{2, 1}), 3}));
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(Value(nested.RetData.asDict().keys()), Value(List{"1", "2", "3"}));
  EXPECT_EQ(nested.RetData["2"], patternValue(a));
  // An unknown port inside a list is skipped and gives an empty map, whereas a bare unknown port
  // throws.
  EXPECT_EQ(d->getRISPattern(Value(List{5})), RetType::withData(Value(Dict{})));
  EXPECT_THROW(d->getRISPattern(Value(5)), KeyError);
}

// ---- steering by angle ---------------------------------------------------

TEST_F(RisTest, SteeringRejectionsInTheirOrder) {
  // Ports 1, 3 and 4 hold 28 GHz modules and port 2 holds a 4.7 GHz one, so the mixed-band check
  // and the per-band frequency check can both fire.
  auto d = make("127.0.41.14", [](RisSim& s) {
    s.setFeInfo("{'1': " + record28("A") + ", '2': " + record47("B") + ", '3': " + record28("C") + ", '4': " +
                record28("D") + "}");
  });
  const Value ok = dir(Value(30));
  const Value arr = Value(List{Value(List{1, 3}), Value(List{4, 1})});
  struct Case {
    Value inc, ref, cfg;
    // The cases follow the order of the checks. The incident theta runs from 0 to 60 inclusive
    // (60.5, -1 and NaN fail), then comes the reflection theta, then the shape of the module list.
    // Missing ports are checked before row lengths, then the bands must match, then the rotation
    // values, keyed even by ports outside the array. The frequency must be a whole number in the
    // module band, 26000 to 30000 MHz for 28 GHz.
    std::string message;  // empty: accepted
  } cases[] = {
      {dir(Value(60)), dir(Value(60)), moduleConfig(Value(1)), ""},
      {dir(Value(60.5)), ok, moduleConfig(Value(1)), "Invalid incident theta: 60.5"},
      {dir(Value(-1)), ok, moduleConfig(Value(1)), "Invalid incident theta: -1"},
      {dir(Value(std::nan(""))), ok, moduleConfig(Value(1)), "Invalid incident theta: nan"},
      {dir(Value(0)), dir(Value(70)), moduleConfig(Value(1)), "Invalid reflection theta: 70"},
      {ok, ok, moduleConfig(Value(List{1, 2})), "Invalid module list: [1, 2]"},
      {ok, ok, moduleConfig(Value(List{})), "Invalid module list: []"},
      {ok, ok, moduleConfig(Value(List{Value(List{})})), "Invalid module list: [[]]"},
      {ok, ok, moduleConfig(Value(List{Value(List{1}), 3})), "Invalid module list: [[1], 3]"},
      {ok, ok, moduleConfig(Value("1")), "Invalid module list: 1"},
      {ok, ok, moduleConfig(Value(List{Value(List{1, 3}), Value(List{5, 6})})),
       "Module on port 5 not available! Please check module connected"},
      // A missing module is reported before the short row it sits in.
      {ok, ok, moduleConfig(Value(List{Value(List{1, 3}), Value(List{5})})),
       "Module on port 5 not available! Please check module connected"},
      {ok, ok, moduleConfig(Value(List{Value(List{1, 3}), Value(List{4})})),
       "Given array is NOT a quadrilateral!, Please check mxn of array"},
      {ok, ok, moduleConfig(Value(List{Value(List{1, 2}), Value(List{4})})),
       "Given freq of array is NOT equal !, Please check freq of array"},
      {ok, ok, moduleConfig(Value(1), Value(28000), Value(Dict{{Value(1), Value(45)}})),
       "Invalid rotate degree: 45, must be multiple of 90"},
      {ok, ok, moduleConfig(Value(1), Value(28000), Value(Dict{{Value(1), Value("90")}})),
       "Invalid rotate degree: 90, please use number"},
      {ok, ok, moduleConfig(Value(1), Value(28000), Value(Dict{{Value(7), Value(45)}})),
       "Invalid rotate degree: 45, must be multiple of 90"},
      {ok, ok, moduleConfig(Value(1), Value(28000), Value(Dict{{Value(1), Value(90.7)}})), ""},
      {ok, ok, moduleConfig(arr, Value(28000), Value(Dict{{Value(4), Value(-90)}})), ""},
      {ok, ok, moduleConfig(Value(1), Value(26000)), ""},
      {ok, ok, moduleConfig(Value(1), Value(30000)), ""},
      {ok, ok, moduleConfig(Value(1), Value(28000.5)), "Given freq: 28000.5 MHz is not allowed!"},
      {ok, ok, moduleConfig(Value(1), Value(30100)), "Given freq: 30100 MHz is not allowed!"},
      {ok, ok, moduleConfig(Value(1), Value(4700)), "Given freq: 4700 MHz is not allowed!"},
      {ok, ok, moduleConfig(Value(2), Value(4700)), ""},
  };
  // An accepted request must send something. A refused one must send nothing and must log the same
  // message it returns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.repr() + " inc " + c.inc.repr());
    const std::size_t before = sent();
    RetType r = d->setRISAngle(c.inc, c.ref, c.cfg);
    if (c.message.empty()) {
      EXPECT_EQ(r, RetType()) << r.str();
      EXPECT_GT(sent(), before);
    } else {
      EXPECT_EQ(r, RetType(RetCode::ERROR_CMD_PARAM, c.message));
      EXPECT_EQ(sent(), before);
      EXPECT_TRUE(logs_->contains(c.message));
    }
  }
  // Failures outside the checks reach the caller.
  EXPECT_THROW(d->setRISAngle(Value(Dict{}), dir(Value(0)), moduleConfig(Value(1))), KeyError);
  EXPECT_THROW(d->setRISAngle(dir(Value(0)), dir(Value(0)), Value(Dict{{Value("module"), Value(1)}})), KeyError);
}

namespace {

// The generator's patterns for a request, computed independently.
surface::PatternList generated(const RISController& d, const std::string& firstId, std::int64_t m, std::int64_t n,
                               const Value& inc, const Value& ref, double mhz, bool arrayVariant = true) {
  // Starts from the first module's working record, replaces its frequency with the requested one
  // in Hz, and appends the array size and the two directions. It then calls either the
  // numeric-array generator or the plain-math one.
  Value cfg = vaqdev::ris::findModule(d.freqConfig(), firstId)->toValue();
  cfg["freq_hz"] = Value(mhz * 1000000.0);
  cfg.asDict().set(Value("module_mn"), Value::tuple({Value(m), Value(n)}));
  cfg.asDict().set(Value("incident"), inc);
  cfg.asDict().set(Value("reflection"), ref);
  return arrayVariant ? surface::calc_numpy(cfg) : surface::calc_math(cfg);
}

}  // namespace

// The single port in every form maps to a 1 x 1 array. One row of two gives m = 2 and n = 1, and
// two rows of one give m = 1 and n = 2. Patterns come back row by row, matching the ports in the
// order they are listed.
TEST_F(RisTest, SteeringPortFormsReachTheirModules) {
  auto d = make("127.0.41.15");
  const Value inc = dir(Value(20), Value(10), 1.5), ref = dir(Value(35), Value(-20), 2.0);
  struct Case {
    Value module;
    std::int64_t m, n;
    std::vector<int> ports;  // in module order
  } cases[] = {
      {Value(1), 1, 1, {1}},
      {Value(List{1}), 1, 1, {1}},
      {Value(List{Value(List{1})}), 1, 1, {1}},
      {Value(List{Value(List{1, 2})}), 2, 1, {1, 2}},
      {Value(List{Value(List{1}), Value(List{2})}), 1, 2, {1, 2}},
      {Value(List{Value(List{3, 4}), Value(List{1, 2})}), 2, 2, {3, 4, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module.repr());
    ASSERT_EQ(d->setRISAngle(inc, ref, moduleConfig(c.module, Value(28100))), RetType());
    // The expected patterns are generated from the record of the first listed port, because the
    // controller also uses that module's record for the whole array.
    const auto expected = generated(*d, std::to_string(c.ports[0]), c.m, c.n, inc, ref, 28100);
    ASSERT_EQ(expected.size(), c.ports.size());
    for (std::size_t k = 0; k < c.ports.size(); ++k) {
      EXPECT_EQ(sim().words(c.ports[k]), wordsOf(expected[k])) << "port " << c.ports[k];
      EXPECT_EQ(d->getRISPattern(Value(c.ports[k])).RetData, patternValue(expected[k]));
    }
  }
  // The pattern configuration: the module's keys in their order, the
  // requested frequency in the place of the band's, then the request.
  EXPECT_TRUE(logs_->contains(
      "ptn_conf: {'module_sn': 'RIS-28-0003', 'freq_hz': 28100000000.0, 'hw_ver': '1', 'fpga_ver': '1.0.2', "
      "'element_spacing': [5.4, 5.4], 'antenna_size': [32, 32], 'driver_size': [32, 32], 'edge_gap_size': [49.1, "
      "50.5, 49.76, 49.84], 'module_mn': (2, 2), 'incident': {'angle': (20, 10), 'distance': 1.5}, 'reflection': "
      "{'angle': (35, -20), 'distance': 2.0}}"));
  EXPECT_TRUE(logs_->contains("Single module with freq:28.0 GHz"));
  EXPECT_TRUE(logs_->contains("2x2 modules with freq:28.0 GHz\nn1: 3 4 \nn2: 1 2"));
}

TEST_F(RisTest, SteeringRotatesAndFallsBackWithoutTheArrayFacility) {
  auto d = make("127.0.41.16");
  const Value inc = dir(Value(10)), ref = dir(Value(40), Value(30));
  const Value arr = Value(List{Value(List{1, 2}), Value(List{3, 4})});
  // Rotations in counter-clockwise quarter turns: -90 becomes 3 turns, 180 becomes 2 and 0 becomes
  // 0. Port 1 is not listed and is uploaded unrotated.
  const Value rot = Value(Dict{{Value(2), Value(-90)}, {Value(3), Value(180)}, {Value(4), Value(0)}});
  ASSERT_EQ(d->setRISAngle(inc, ref, moduleConfig(arr, Value(28000), rot)), RetType());
  auto expected = generated(*d, "1", 2, 2, inc, ref, 28000);
  EXPECT_EQ(sim().words(1), wordsOf(expected[0]));
  EXPECT_EQ(sim().words(2), wordsOf(surface::rotate_pattern_90(expected[1], 3)));
  EXPECT_EQ(sim().words(3), wordsOf(surface::rotate_pattern_90(expected[2], 2)));
  EXPECT_EQ(sim().words(4), wordsOf(expected[3]));
  EXPECT_TRUE(logs_->contains("Module rotating deg90 times info: {2: 3, 3: 2, 4: 0}"));
  EXPECT_TRUE(logs_->contains("Rotating(counter-clockwise) pattern of module: 4 for 0 times"));

  // Disables the numeric-array generator for this call only and re-enables it right after, so
  // later tests get the normal path back. Without the facility, the controller logs the missing
  // facility once and uploads the plain-math patterns.
  surface::testing::setArrayFacilityDisabled(true);
  logs_->clear();
  RetType r = d->setRISAngle(inc, ref, moduleConfig(arr));
  surface::testing::setArrayFacilityDisabled(false);
  ASSERT_EQ(r, RetType());
  EXPECT_EQ(logs_->count("Numeric array facility not installed"), 1u);
  auto plain = generated(*d, "1", 2, 2, inc, ref, 28000, false);
  for (int port = 1; port <= 4; ++port)
    EXPECT_EQ(sim().words(port), wordsOf(plain[static_cast<std::size_t>(port - 1)])) << port;
  // The two variants differ, so the fallback is what was uploaded.
  EXPECT_NE(wordsOf(plain[0]), wordsOf(expected[0]));
}
