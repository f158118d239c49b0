// A test beamformer model scanned, started, driven and released through
// the service over loopback, with the models loaded as a device module.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "comm/vaq_comm_service.hpp"
#include "sim/peers/udp_sim.hpp"
#include "sim/vexa/vexa_sim.hpp"
#include "support/cali_fixture.hpp"
#include "support/loopback_service.hpp"
#include "support/workdir.hpp"
#include "vaqdev/registry.hpp"
#include "vexa/beam_fixture.hpp"
#include "vexa/test_models.hpp"

using namespace plvcore;
using namespace plvcore::testing;
namespace fs = std::filesystem;

namespace {

// Devices answer on port 5025: each test has an address of its own in
// 127.0.50.x (test processes run in parallel).
class VexaService : public WorkdirTest {
 protected:
  VexaService() : WorkdirTest("vexaservice_") {}
  void TearDown() override {
    vaqdev::resetDevClassInfo();
    WorkdirTest::TearDown();
  }

  // The scan goes out from `ifaceIp`: a test of its own address each, as
  // the scanner binds it.
  std::unique_ptr<PLVCoreService> service(const std::string& scanIp, int scanPort,
                                          const std::string& ifaceIp = "127.0.50.2") {
    return loopbackService(root, ifaceIp, scanIp, scanPort);
  }

  // Test model `model` of `boards` one-chip boards behind the box at `ip`,
  // started through `svc` in TX mode at 28 GHz with a kit of zero offsets
  // selected; the call by name for it.
  std::function<RetType(const char*, List)> startBox(PLVCoreService& svc, const std::string& sn, const std::string& ip,
                                                     int devtype, int boards, const char* model,
                                                     const std::vector<std::int64_t>& txOffsets = {}) {
    vaqdev::setDevClassInfo(devtype, "VexaTestModels", model);
    spit(files / (sn + "_28GHz.csv"), BeamCali::text(sn, boards));
    // The kit's TX phase offsets: `txOffsets` first, then zeros.
    std::string tx = "OFFSET_TX", rx = "OFFSET_RX";
    for (std::size_t i = 0; i < 4 * static_cast<std::size_t>(boards); ++i) {
      tx += "," + std::to_string(i < txOffsets.size() ? txOffsets[i] : 0);
      rx += ",0";
    }
    const std::string kit = "K" + std::to_string(devtype);
    spit(files / ("KELVO_" + kit + ".csv"), "KELVO_NAME," + kit + "\nDEV_TYPE," + std::to_string(devtype) +
                                               "\nTYPE,0\nSPACING,5.0,5.0\nSTEERING_H,-45.0,45.0\n"
                                               "STEERING_V,-30.0,30.0\n" + tx + "\n" + rx + "\n");
    auto call = [&svc, sn](const char* op, List rest) {
      rest.insert(rest.begin(), Value(sn));
      return recordOf(svc.call(op, Args{std::move(rest)}));
    };
    EXPECT_EQ(svc.initDev(sn, ip, devtype), RetType());
    EXPECT_EQ(call("setRFMode", {Value(0)}), RetType());
    EXPECT_EQ(call("setOperatingFreq", {Value(28)}), RetType());
    EXPECT_TRUE(call("getKelvoList", {}).ok());
    EXPECT_EQ(call("selectKelvo", {Value(kit)}), RetType());
    return call;
  }
};

TEST_F(VexaService, DevVexaIsADeviceModule) {
  auto mod = vaqdev::loadModule("DevVexa");
  EXPECT_EQ(mod->names(), (std::vector<std::string>{"Vexa"}));
}

TEST_F(VexaService, TestLiteEndToEnd) {
  const std::string sn = "SN-E2E";
  VexaSim box("127.0.50.1", 5025);
  box.setTCSwitch(1);
  box.setTCParams("9,20,6,23");
  box.setReadback(0, "2050,1,2,3,4");
  VexaSim::Dump d;
  d.bytes = "log line\r\n";
  box.setDump(d);
  UdpSim discovery({sn + ",127.0.50.1,1"}, "127.0.50.200");
  vaqdev::setDevClassInfo(1, "VexaTestModels", "TestLite");

  CaliBuilder cali;
  cali.sn = sn;
  spit(files / cali.fileName("28"), CaliBuilder::text(cali.complete()));
  spit(files / "KELVO_K1.csv",
       "KELVO_NAME,K1\nDEV_TYPE,1\nTYPE,0\nSPACING,5.0,5.0\nSTEERING_H,-45.0,45.0\nSTEERING_V,-30.0,30.0\n"
       "OFFSET_TX,1,2,-3,4\nOFFSET_RX,0,0,0,1000\n");

  auto svc = service(discovery.ip(), discovery.port());
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);

  // A box whose start-up fails stays registered without table managers.
  box.setInitReply(3);
  EXPECT_EQ(svc->initDev(sn), RetType(RetCode::ERROR_DEV_NOT_INIT, "Init failed, dev error code: 3"));
  EXPECT_EQ(recordOf(svc->call("getDR", Args{Value(sn)})), RetType(RetCode::ERROR, "Exception from calling: getDR"));
  EXPECT_EQ(svc->DeInitDev(sn), RetType());
  box.setInitReply(0);

  ASSERT_EQ(svc->initDev(sn), RetType());
  auto dev = std::dynamic_pointer_cast<TestLite>(svc->device(sn));
  ASSERT_NE(dev, nullptr);
  auto call = [&](const char* op, List rest = {}) {
    rest.insert(rest.begin(), Value(sn));
    return recordOf(svc->call(op, Args{std::move(rest)}));
  };

  EXPECT_EQ(call("setRFMode", {Value(0)}), RetType());
  EXPECT_EQ(box.tddModes(), (std::vector<int>{1}));
  EXPECT_EQ(call("setOperatingFreq", {Value(28)}), RetType());
  EXPECT_EQ(call("getOperatingFreq"), RetType::withData(Value(28)));
  EXPECT_EQ(call("queryMAC"), RetType::withData(Value("00:11:22:33:44:55")));

  // The forwarded operations give exactly the manager's record, by
  // position and by name.
  EXPECT_EQ(call("getDR", {Value(0)}), dev->_cali_mgt->getDR(Value(0)));
  EXPECT_EQ(recordOf(svc->call("getDR", Args{List{Value(sn)}, Dict{{"rf_mode", Value(1)}}})),
            dev->_cali_mgt->getDR(Value(1)));
  EXPECT_EQ(call("getKelvoList"), RetType::withData(Value(List{Value("K1")})));
  EXPECT_EQ(call("selectKelvo", {Value("K1")}), RetType());
  EXPECT_TRUE(fs::exists(files / "BeamTable" / ("Beam_Configuration_" + sn + "_28GHz_K1.json")));

  EXPECT_EQ(call("queryTCConfig").RetData.repr(), "[[[9, 20, 6, 23]]]");
  EXPECT_EQ(call("getTemperatureADC"), RetType::withData(Value::list({Value(2050)})));
  const fs::path out = root / "devlogs";
  EXPECT_EQ(call("exportDevLog", {Value(out.string())}), RetType());
  ASSERT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  EXPECT_NE(slurp(fs::directory_iterator(out)->path()).find("log line\r\n"), std::string::npos);

  EXPECT_EQ(box.commands(),
            (std::vector<std::string>{"QUERY_FW_VER", "INIT 0", "QUERY_FW_VER", "INIT 0", "TDD 1", "QUERY_TC_SWITCH",
                                      "QUERY_MAC", "QUERY_TC_SWITCH", "QUERY_TC_PARAMS", "MODULE_READBACK:M0",
                                      "DUMP_LOG 127\r\n"}));
  EXPECT_EQ(svc->DeInitDev(sn), RetType());
  EXPECT_EQ(svc->device(sn), nullptr);
}

// Steering, settings, switches, read-back and fast parallel mode of a
// one-board and a four-board model, each behind its own simulated box.
TEST_F(VexaService, ChannelAndBeamControlEndToEnd) {
  struct Box {
    std::string sn, ip;
    int devtype, boards;
    const char* model;
  };
  const Box boxes[] = {{"SN-B1", "127.0.51.1", 1, 1, "TestLite"}, {"SN-B4", "127.0.51.2", 5, 4, "TestOne"}};
  std::vector<std::string> records;
  for (const auto& b : boxes) {
    records.push_back(b.sn + "," + b.ip + "," + std::to_string(b.devtype));
    vaqdev::setDevClassInfo(b.devtype, "VexaTestModels", b.model);
    spit(files / (b.sn + "_28GHz.csv"), BeamCali::text(b.sn, b.boards));
    std::string tx = "OFFSET_TX", rx = "OFFSET_RX";
    for (int i = 0; i < 4 * b.boards; ++i) {
      tx += ",0";
      rx += ",0";
    }
    spit(files / ("KELVO_K" + std::to_string(b.devtype) + ".csv"),
         "KELVO_NAME,K" + std::to_string(b.devtype) + "\nDEV_TYPE," + std::to_string(b.devtype) +
             "\nTYPE,0\nSPACING,5.0,5.0\nSTEERING_H,-45.0,45.0\nSTEERING_V,-30.0,30.0\n" + tx + "\n" + rx + "\n");
  }
  VexaSim lite(boxes[0].ip, 5025), one(boxes[1].ip, 5025);
  UdpSim discovery(records, "127.0.51.200");
  auto svc = service(discovery.ip(), discovery.port(), "127.0.51.3");
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);

  for (const auto& b : boxes) {
    SCOPED_TRACE(b.sn);
    VexaSim& box = b.boards == 1 ? lite : one;
    auto call = [&](const char* op, List rest = {}, Dict kw = {}) {
      rest.insert(rest.begin(), Value(b.sn));
      return recordOf(svc->call(op, Args{std::move(rest), std::move(kw)}));
    };
    const std::size_t chips = static_cast<std::size_t>(b.boards);
    ASSERT_EQ(svc->initDev(b.sn), RetType());
    ASSERT_EQ(call("setRFMode", {Value(0)}), RetType());
    ASSERT_EQ(call("setOperatingFreq", {Value(28)}), RetType());
    ASSERT_TRUE(call("getKelvoList").ok());
    ASSERT_EQ(call("selectKelvo", {Value("K" + std::to_string(b.devtype))}), RetType());

    // Steering along x: 0, 84, 168 and 252 degrees snap to steps 0, 17, 34, 50.
    ASSERT_EQ(call("setBeamAngle", {Value(0), Value(30), Value(0)}), RetType());
    auto steps = box.moduleCtrl(1, 0);
    ASSERT_EQ(steps.size(), chips);
    for (const auto& chip : steps) EXPECT_EQ(chip.phase, (std::vector<int>{0, 17, 34, 50}));

    ASSERT_EQ(call("setChannelGainPhase", {Value(2), Value(-3.5), Value(285)}, Dict{{"board", Value(1)}}), RetType());
    // Board 1 is the last chip of the command on the four-board layout.
    EXPECT_EQ(box.moduleCtrl(1, 0).back().phase, (std::vector<int>{0, 57, 34, 50}));
    EXPECT_EQ(box.moduleCtrl(1, 0).back().gain[1], BeamCali::gainStep(2, -3.5));

    List boards;
    for (std::size_t i = 0; i < chips; ++i) boards.push_back(Value::list({3.5, 3.5, 3.5, 3.5}));
    ASSERT_EQ(call("setIcChannelGain", {Value(0), Value(boards), Value(List(chips, Value(-3.5)))}), RetType());
    for (const auto& chip : box.moduleCtrl(1, 0)) EXPECT_EQ(chip.com, 2);

    ASSERT_EQ(call("switchChannel", {Value(3), Value(true)}), RetType());
    EXPECT_EQ(box.moduleCtrl(1, 0).front().disable, (std::vector<int>{0, 0, b.boards == 1 ? 1 : 0, 0}));
    const RetType sw = call("getChannelSwitch", {Value(0)});
    ASSERT_TRUE(sw.ok());
    EXPECT_EQ(sw.RetData[0].repr(), "[0, 0, 1, 0]");
    EXPECT_EQ(sw.RetData.size(), chips);
    EXPECT_EQ(call("getBeamGainList").RetData[0].repr(), "[0.0, 0.0, 0.0, 0.0]");
    EXPECT_EQ(call("getBeamPhaseList").RetData[0].repr(), "[0, 285, 170, 250]");

    EXPECT_EQ(call("setFastParallelMode", {Value(true)}), RetType());
    EXPECT_EQ(box.countPrefix("BEAM_PATTERN_STORE_"), 130u);
    EXPECT_EQ(box.beamMemory(2, 0, 31).size(), 2 * chips);
    EXPECT_EQ(call("getFastParallelMode"), RetType::withData(Value(true)));
    EXPECT_EQ(call("setFastParallelMode", {Value(false)}), RetType());
    EXPECT_FALSE(box.tdbsSwitch() || box.fbsSwitch() || box.extSpi());
    EXPECT_EQ(call("getFastParallelMode"), RetType::withData(Value(false)));
    EXPECT_EQ(svc->DeInitDev(b.sn), RetType());
  }
}

// Reals far beyond the 64-bit range get the answer of any value out of an
// operation's range: an angle its refusal, a phase its reduction modulo 360
// (1e30 is 16 there and goes to the device as 15 degrees, step 3; -1e30 is
// 344, sent as 345 degrees, step 69).
TEST_F(VexaService, HugeRealsAnswerAsAnyValueOutOfRange) {
  const std::string sn = "SN-HUGE";
  VexaSim box("127.0.53.1", 5025);
  auto svc = service("127.0.0.1", 0, "127.0.53.2");
  auto call = startBox(*svc, sn, box.ip(), 1, 1, "TestLite");
  // Every channel on at 0 dB and 0 degrees.
  ASSERT_EQ(call("setBeamAngle", {Value(0), Value(0), Value(0)}), RetType());

  const std::string big = "1000000000000000019884624838656";  // the integer part of 1e30
  auto theta = [](const std::string& t) {
    return RetType(RetCode::ERROR_BF_BEAM, "Set BeamAngle: Invalid theta: " + t);
  };
  // The phases of the chip in the last TX command, and those of the first
  // stored TX beam; none when nothing came.
  auto phasesOf = [](const std::vector<VexaSim::ChipSteps>& chips) {
    return chips.empty() ? std::vector<int>{} : chips.front().phase;
  };
  auto firstChannelPhase = [&] { return phasesOf(box.moduleCtrl(1, 0)); };
  auto storedPhase = [&] { return phasesOf(box.beamMemory(1, 0, 0)); };
  // Stored TX beam 1 as it is, but with `deg` as the phase of channel 1.
  auto withDeg = [&](double deg) {
    const Value beam = call("getBeamPattern", {Value(0), Value(1)}).RetData;
    Dict board = beam["channel_config"]["board_1"].asDict();
    Dict ch = board.at(Value("channel_1")).asDict();
    ch.set("deg", Value(deg));
    board.set("channel_1", Value(std::move(ch)));
    return Value(Dict{{"board_1", Value(std::move(board))}});
  };

  struct Row {
    std::string what;
    const char* op;
    std::function<List()> args;
    std::optional<RetType> refused;  // none: accepted
    std::function<std::vector<int>()> sent;
    std::vector<int> phases;  // what `sent` reads after an accepted call
  };
  const std::vector<Row> rows = {
      {"theta 1e30", "setBeamAngle", [] { return List{Value(0), Value(1e30), Value(0)}; }, theta(big), {}, {}},
      {"theta -1e30", "setBeamAngle", [] { return List{Value(0), Value(-1e30), Value(0)}; }, theta("-" + big), {}, {}},
      {"theta 2^63", "setBeamAngle", [] { return List{Value(0), Value(9223372036854775808.0), Value(0)}; },
       theta("9223372036854775808"), {}, {}},
      {"stored steering beam with theta 1e30", "setBeamPattern",
       [] {
         const Dict beam{{"db", Value(0)}, {"theta", Value(1e30)}, {"phi", Value(0)}};
         return List{Value(0), Value(3), Value(0), Value(beam)};
       },
       theta(big), {}, {}},
      {"phase 1e30", "setChannelGainPhase", [] { return List{Value(1), Value(0), Value(1e30)}; }, std::nullopt,
       firstChannelPhase, {3, 0, 0, 0}},
      {"phase -1e30", "setChannelGainPhase", [] { return List{Value(1), Value(0), Value(-1e30)}; }, std::nullopt,
       firstChannelPhase, {69, 0, 0, 0}},
      {"stored channel beam with phase 1e30", "setBeamPattern",
       [&] { return List{Value(0), Value(1), Value(1), withDeg(1e30)}; }, std::nullopt,
       [&] {
         EXPECT_EQ(call("setFastParallelMode", {Value(true)}), RetType());
         return storedPhase();
       },
       {3, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::size_t before = box.commandCount();
    const RetType got = call(r.op, r.args());
    if (r.refused) {
      EXPECT_EQ(got.RetCode, r.refused->RetCode) << got.str();
      EXPECT_EQ(got.msg(), r.refused->msg());
      EXPECT_EQ(box.commandCount(), before);
    } else {
      EXPECT_EQ(got, RetType());
      EXPECT_EQ(r.sent(), r.phases);
    }
  }
}

// Integer phases at the 64-bit ends, with the kit's offsets added, are the
// angles of their remainders: the sum with an offset does not overflow.
TEST_F(VexaService, IntegerPhasesAtThe64BitEndsKeepTheirAngle) {
  const std::string sn = "SN-I64";
  VexaSim box("127.0.53.5", 5025);
  auto svc = service("127.0.0.1", 0, "127.0.53.6");
  auto call = startBox(*svc, sn, box.ip(), 1, 1, "TestLite", {10, -10, 0, 0});
  ASSERT_EQ(call("setBeamAngle", {Value(0), Value(0), Value(0)}), RetType());
  auto phases = [&] { return box.moduleCtrl(1, 0).front().phase; };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max(), min = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::int64_t channel, phase, remainder;  // remainder: the phase modulo 360
  } rows[] = {{1, max, 7}, {1, max - 5, 2}, {2, min, 352}, {2, min + 3, 355}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.channel) + " " + std::to_string(r.phase));
    ASSERT_EQ(call("setChannelGainPhase", {Value(r.channel), Value(0), Value(r.remainder)}), RetType());
    const std::vector<int> want = phases();
    ASSERT_EQ(call("setChannelGainPhase", {Value(r.channel), Value(0), Value(r.phase)}), RetType());
    EXPECT_EQ(phases(), want);
  }
}

// Settings of any size reach the device as their exact whole part, and it
// refuses them; where an operation checks first, its check answers; a beam
// group counted past the 64-bit range is empty.
TEST_F(VexaService, SettingsOfAnySizeReachTheDeviceOrTheOperationsOwnCheck) {
  const std::string sn = "SN-SIZE";
  VexaSim box("127.0.53.7", 5025);
  auto svc = service("127.0.0.1", 0, "127.0.53.8");
  auto call = startBox(*svc, sn, box.ip(), 1, 1, "TestLite");
  ASSERT_EQ(call("setBeamAngle", {Value(0), Value(0), Value(0)}), RetType());
  auto dev = std::dynamic_pointer_cast<vaqdev::Vexa>(svc->device(sn));
  ASSERT_NE(dev, nullptr);
  const std::string e30 = "1000000000000000019884624838656";
  const std::int64_t min = std::numeric_limits<std::int64_t>::min(), max = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* op;
    List args;
    RetCode code;
    std::string sentPart;  // a part of the last command sent; empty: nothing sent
    std::string logPart;   // a part of a line the call logs
  } rows[] = {
      {"_setDevConfig", {Value(1), Value(1), Value(vaqdev::ChField::PHASE), Value(1e30)}, RetCode::ERROR_BF_BEAM,
       "," + e30 + ",", "SCPI cmd:MODULE_CTRL_  with TX mode return: "},
      {"_setDevConfig", {Value(1), Value(2), Value(vaqdev::ChField::GAIN), Value(-9.3e18)}, RetCode::ERROR_BF_BEAM,
       ",-9300000000000000000,", "SCPI cmd:MODULE_CTRL_  with TX mode return: "},
      {"_setDevConfig", {Value(1), Value(0), Value(vaqdev::ChField::GAIN), Value(1e30)}, RetCode::ERROR, "",
       "channel 0 (all channels) takes no single GAIN value"},
      {"_syncBeamPatternTable", {Value(RFMode::TX), Value(min), Value(-1)}, RetCode::ERROR_BF_BEAM_FILE, "",
       ": config count is empty"},
      {"_syncBeamPatternTable", {Value(RFMode::TX), Value(max), Value(2)}, RetCode::ERROR, "",
       "BeamID: 9223372036854775807"},
  };
  const auto uiBefore = dev->_ui_config;
  const auto devBefore = dev->_dev_config;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.op) + Value(r.args).repr());
    cap->clear();
    const std::size_t before = box.commandCount();
    const RetType got = call(r.op, r.args);
    EXPECT_EQ(got.RetCode, r.code) << got.str();
    if (r.sentPart.empty()) {
      EXPECT_EQ(box.commandCount(), before);
    } else {
      ASSERT_GT(box.commandCount(), before);
      EXPECT_NE(box.commands().back().find(r.sentPart), std::string::npos) << box.commands().back();
    }
    EXPECT_TRUE(cap->contains(r.logPart)) << r.logPart;
    // A refused setting leaves the configurations as they were.
    EXPECT_EQ(dev->_ui_config, uiBefore);
    EXPECT_EQ(dev->_dev_config, devBefore);
  }
  // The box answers on.
  EXPECT_EQ(call("setChannelGainPhase", {Value(1), Value(0), Value(10)}), RetType());
}

// Board 0 (all boards) stores what the one-board path stores: element gains
// plus the common gain, integers when both are integers.
TEST_F(VexaService, CommonGainKeepsTheNumberKindGiven) {
  const std::string sn = "SN-KIND";
  VexaSim box("127.0.53.3", 5025);
  auto svc = service("127.0.0.1", 0, "127.0.53.4");
  auto call = startBox(*svc, sn, box.ip(), 5, 4, "TestOne");
  auto dev = std::dynamic_pointer_cast<vaqdev::Vexa>(svc->device(sn));
  ASSERT_NE(dev, nullptr);
  auto gains = [&](std::size_t chip) {
    const auto& g = dev->_ui_config.at("TX").GAIN.at(0).at(chip);
    return Value(List(g.begin(), g.end())).repr();
  };
  auto four = [](const Value& v) { return Value(List(4, v)); };

  struct Row {
    std::string what;
    std::int64_t board;
    Value elements, common;
    std::string stored;  // every chip the call set
  };
  const std::vector<Row> rows = {
      {"integers on every board", 0, Value(3), Value(-3), "[0, 0, 0, 0]"},
      {"real common gain on every board", 0, Value(3), Value(-3.0), "[0.0, 0.0, 0.0, 0.0]"},
      {"real elements on every board", 0, Value(3.0), Value(-3), "[0.0, 0.0, 0.0, 0.0]"},
      {"integers on board 2", 2, Value(3), Value(-3), "[0, 0, 0, 0]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Start each row from real gains, so an integer stored is this row's.
    ASSERT_EQ(call("setBeamAngle", {Value(0.0), Value(0), Value(0)}), RetType());
    ASSERT_EQ(gains(0), "[0.0, 0.0, 0.0, 0.0]");
    const Value chips = r.board == 0 ? Value(List(4, four(r.elements))) : four(r.elements);
    const Value common = r.board == 0 ? four(r.common) : r.common;
    EXPECT_EQ(call("setIcChannelGain", {Value(r.board), chips, common}), RetType());
    for (std::size_t chip = 0; chip < 4; ++chip) {
      // Board 2 is chip 1 of the chain; the others keep the steering gains.
      const bool set = r.board == 0 || chip == 1;
      EXPECT_EQ(gains(chip), set ? r.stored : "[0.0, 0.0, 0.0, 0.0]") << chip;
    }
  }
}

}  // namespace
