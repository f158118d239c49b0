// The base class and its three editions opened through the service by device
// type, with the module loaded by the registry from libDevFennic.so, over
// loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "comm/vaq_comm_service.hpp"
#include "sim/fennic/fennic_sim.hpp"
#include "sim/peers/udp_sim.hpp"
#include "support/loopback_service.hpp"
#include "support/workdir.hpp"
#include "vaqdev/fennic/fennic.hpp"
#include "vaqdev/fennic/fennic_mirel.hpp"
#include "vaqdev/registry.hpp"

using namespace plvcore;
using namespace plvcore::testing;

namespace {

// Devices answer on port 5025; each test has addresses of its own in
// 127.0.80.x (test processes run in parallel): devices .11 to .26, scan
// responders .211 to .224, scan sources .111 to .124.
class FennicService : public WorkdirTest {
 protected:
  FennicService() : WorkdirTest("fennicservice_") {}

  std::unique_ptr<PLVCoreService> service(const UdpSim& discovery) {
    // The scan goes out from an address of the test's own: the responder's
    // last number less 100 (127.0.80.211 scans from 127.0.80.111).
    const std::string ip = discovery.ip();
    const auto dot = ip.rfind('.');
    const std::string from = ip.substr(0, dot + 1) + std::to_string(std::stoi(ip.substr(dot + 1)) - 100);
    return loopbackService(root, from, ip, discovery.port());
  }

  static auto caller(PLVCoreService& svc, const std::string& sn) {
    return [&svc, sn](const char* op, List rest = {}) {
      rest.insert(rest.begin(), Value(sn));
      return recordOf(svc.call(op, Args{std::move(rest)}));
    };
  }
};

// Device type 12 opens another class of the module for the life of the object.
class ClassOfType {
 public:
  ClassOfType(std::int64_t type, const char* cls) { vaqdev::setDevClassInfo(type, "DevFennic", cls); }
  ~ClassOfType() { vaqdev::resetDevClassInfo(); }
  ClassOfType(const ClassOfType&) = delete;
  ClassOfType& operator=(const ClassOfType&) = delete;
};

TEST_F(FennicService, DevFennicRegistersTheBaseAndTheThreeEditions) {
  auto mod = vaqdev::loadModule("DevFennic");
  EXPECT_EQ(mod->names(), (std::vector<std::string>{"Fennic", "FennicEvb", "FennicElite", "FennicMirel"}));
}

TEST_F(FennicService, EvaluationBoardEndToEnd) {
  const std::string sn = "EVB-1";
  FennicSim dev("127.0.80.11", 5025);
  dev.setModes({1, 0, 0, 0});
  dev.setConfig(1, std::vector<int>(26, 3));
  UdpSim discovery({sn + ",127.0.80.11,12"}, "127.0.80.211");
  auto svc = service(discovery);
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);
  ASSERT_EQ(svc->initDev(sn), RetType());
  auto evb = std::dynamic_pointer_cast<vaqdev::FennicEvb>(svc->device(sn));
  ASSERT_NE(evb, nullptr);
  EXPECT_EQ(evb->_rf_mode, Value(FennicRFMode::TX));
  auto call = caller(*svc, sn);

  RetType st = call("getOperatingStatus");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.RetData["temperature"], Value(80.84));
  EXPECT_EQ(call("getOperatingConfig", {Value(1)}).RetData["HORIZON"]["COM_STEP"], Value(List{Value::list({3})}));
  // Not caught by the operations: the forwarding reports them.
  EXPECT_EQ(call("getOperatingConfig", {Value(7)}), RetType(RetCode::ERROR, "Exception from calling: getOperatingConfig"));
  dev.setConfigGarbled(true);
  EXPECT_EQ(call("getOperatingConfig", {Value(2)}), RetType(RetCode::ERROR, "Exception from calling: getOperatingConfig"));
  dev.setConfigGarbled(false);
  EXPECT_TRUE(call("getOperatingStatus").ok());  // the device keeps working

  // The chain command carries the read-back configuration with the switch.
  EXPECT_EQ(call("switchChannel", {Value(2), Value(false), Value(POLARIZATION::HORIZON)}), RetType());
  EXPECT_EQ(dev.commands().back(), "CH_MODULE_CTRL 1,1,0,1,1,3,3,3,3,3,3,3,3,3,1,1,1,1,3,3,3,3,3,3,3,3,3");
  // The box's gain and phase setter converts through the default kit and the
  // built-in calibration record. The other channels keep the start-up's
  // request (the top of the DR: 5 and 7 dB), so HORIZON's common gain is
  // capped at -2 (step 0) with element steps 11 and 1, VERTICAL's at -0.5
  // with steps 0; phases 225 and 180 degrees with the kit's offsets.
  EXPECT_EQ(call("setChannelGainPhase", {Value(1), Value(0.0), Value(45.0), Value(POLARIZATION::HORIZON)}),
            RetType());
  EXPECT_EQ(dev.commands().back(), "CH_MODULE_CTRL 1,0,0,0,0,11,1,1,1,0,40,0,0,32,0,0,0,0,0,0,0,0,0,0,0,32,32");
  EXPECT_EQ(call("getOperatingConfig", {Value(1)}).RetData["HORIZON"]["GAIN"],
            Value(List{Value(List{Value::list({11, 1, 1, 1})})}));
  EXPECT_EQ(svc->DeInitDev(sn), RetType());
  EXPECT_EQ(svc->device(sn), nullptr);
}

TEST_F(FennicService, EliteAndSlotEditionsOpenByType) {
  FennicSim elite("127.0.80.12", 5025);
  FennicSim mirel("127.0.80.13", 5025);
  mirel.setInitFailBits(4);
  UdpSim discovery({"ELT-1,127.0.80.12,13", "MRL-1,127.0.80.13,14"}, "127.0.80.212");
  auto svc = service(discovery);
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);

  ASSERT_EQ(svc->initDev("ELT-1"), RetType());
  ASSERT_NE(std::dynamic_pointer_cast<vaqdev::FennicElite>(svc->device("ELT-1")), nullptr);
  EXPECT_EQ(elite.commands(), (std::vector<std::string>{"QUERY_FW_VER", "QUERY_TDD", "INIT 0"}));

  ASSERT_EQ(svc->initDev("MRL-1"), RetType());
  ASSERT_NE(std::dynamic_pointer_cast<vaqdev::FennicMirel>(svc->device("MRL-1")), nullptr);
  auto call = caller(*svc, "MRL-1");
  EXPECT_EQ(call("getInitStatus"), RetType::withData(Value::list({1, 2, 4})));
  EXPECT_EQ(mirel.modes(), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(mirel.commands(), (std::vector<std::string>{"QUERY_FW_VER", "QUERY_TDD 15", "INIT 15", "TDD 0,0,11"}));
  EXPECT_EQ(svc->DeInitDev("ELT-1"), RetType());
  EXPECT_EQ(svc->DeInitDev("MRL-1"), RetType());
}

TEST_F(FennicService, UnconvertibleChipModeFailsTheConstruction) {
  const std::string sn = "EVB-2";
  FennicSim dev("127.0.80.14", 5025);
  dev.setModeReply("TDD,NONSENSE");
  UdpSim discovery({sn + ",127.0.80.14,12"}, "127.0.80.214");
  auto svc = service(discovery);
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);
  EXPECT_EQ(svc->initDev(sn).RetCode, RetCode::ERROR_INIT_OBJECT);
  EXPECT_EQ(svc->device(sn), nullptr);
  dev.setModeReply(std::nullopt);
  EXPECT_EQ(svc->initDev(sn), RetType());
}

TEST_F(FennicService, CommServiceDecodesTheSameStatus) {
  const std::string sn = "EVB-3";
  FennicSim dev("127.0.80.15", 5025);
  dev.setStatus({1, 2, 3, 4, 5, 6, 7, 8, 73, 9, 10, 11, 12, 13, 14, 15});
  UdpSim discovery({sn + ",127.0.80.15,12"}, "127.0.80.215");
  auto svc = service(discovery);
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);
  ASSERT_EQ(svc->initDev(sn), RetType());
  const RetType viaDevice = caller(*svc, sn)("getOperatingStatus");
  ASSERT_TRUE(viaDevice.ok());
  VAQCommService comm;
  ASSERT_EQ(comm.connectDevice(sn, "127.0.80.15", DevInterface::LAN), RetType());
  const RetType viaComm = comm._getFNCStat(sn);
  ASSERT_TRUE(viaComm.ok()) << viaComm.str();
  EXPECT_EQ(viaComm.RetData, viaDevice.RetData);
  EXPECT_EQ(dev.commands().back(), "STAT:OPER?\r\n");
  comm.disConnDevice(sn);
  EXPECT_EQ(svc->DeInitDev(sn), RetType());
}

TEST_F(FennicService, EditionOperationsEndToEndAndTheirFailures) {
  FennicSim elite("127.0.80.16", 5025);
  FennicSim mirel("127.0.80.17", 5025);
  elite.setModes({1, 0, 0, 0});
  UdpSim discovery({"ELT-2,127.0.80.16,13", "MRL-2,127.0.80.17,14"}, "127.0.80.216");
  auto svc = service(discovery);
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);
  ASSERT_EQ(svc->initDev("ELT-2"), RetType());
  ASSERT_EQ(svc->initDev("MRL-2"), RetType());
  auto e = caller(*svc, "ELT-2");
  auto m = caller(*svc, "MRL-2");

  EXPECT_EQ(e("setBeamAngle", {Value(5), Value(30), Value(0), Value(POLARIZATION::HORIZON)}), RetType());
  EXPECT_EQ(elite.commands().back(), "SETBEAM 5,30,180,0");
  EXPECT_EQ(e("setFastParallelMode", {Value(true)}), RetType::withData(Value(0)));
  EXPECT_TRUE(elite.fastMode());

  EXPECT_EQ(m("getInitStatus"), RetType::withData(Value::list({1, 2, 3, 4})));
  EXPECT_EQ(m("setBeamAngle", {Value(3), Value(30), Value(45), Value(FennicRFMode::RX), Value(POLARIZATION::VERTICAL),
                               Value::list({1, 3})}),
            RetType());
  EXPECT_EQ(mirel.commands().back(), "SETBEAM 3,30,45,3,5");
  mirel.setLOStatus({"0", "0"});
  EXPECT_EQ(m("setRefSource", {Value(UD_REF::EXTERNAL), Value(100000), Value(0.6)}), RetType());

  // What the operations leave uncaught ends as the forwarding's record; the
  // process and the device go on.
  const auto forwarded = [](const char* op) { return RetType(RetCode::ERROR, std::string("Exception from calling: ") + op); };
  struct Row {
    const char* op;
    List args;
  } rows[] = {
      {"disableSlot", {Value(true), Value(FennicRFMode::TX), Value(POLARIZATION::DUAL)}},
      {"setUdAttenuation", {Value(FennicRFMode::TX), Value(POLARIZATION::DUAL), Value(15)}},
      {"getUDState", {}},
      {"getDR", {}},  // the slot edition has no calibration manager
      {"getCaliTable", {Value::tuple({Value(1)})}},
      // Operations inherited from the box that need the tables it lacks.
      {"setIcComGain", {Value(POLARIZATION::HORIZON), Value(1), Value(-3.0)}},
      {"setChannelGainPhase", {Value(1), Value(-3.0), Value(45.0), Value(POLARIZATION::HORIZON)}},
  };
  ASSERT_EQ(m("setRFMode", {Value(FennicRFMode::TX), Value::list({1, 2, 3, 4})}), RetType());
  mirel.setLOStatus({"x"});
  for (const auto& r : rows) {
    EXPECT_EQ(m(r.op, r.args), forwarded(r.op)) << r.op;
    mirel.setLOStatus({"0"});
    EXPECT_EQ(m("getUDState", {Value(true)}), RetType::withData(Value(0)));
    mirel.setLOStatus({"x"});
  }
  EXPECT_EQ(svc->DeInitDev("ELT-2"), RetType());
  EXPECT_EQ(svc->DeInitDev("MRL-2"), RetType());
}

// The base class and the evaluation board have the box's fast parallel mode:
// its three state queries and switches, and switching on writes every
// stored beam first, to both polarisations. The base class has no chain to
// write them to, so it switches nothing on.
TEST_F(FennicService, BaseAndEvaluationBoardKeepTheBoxsFastParallelMode) {
  using Steps = VexaSim::ChipSteps;
  const std::vector<std::string> offQueries{"QUERY_TDBS_SWITCH"};
  const std::vector<std::string> allQueries{"QUERY_TDBS_SWITCH", "QUERY_FBS_SWITCH", "QUERY_ExternalSPI?"};
  struct Row {
    const char* cls;
    const char* sn;
    const char* ip;
    const char* responder;
    RetType switchedOn;
  } rows[] = {
      {"FennicEvb", "EVB-4", "127.0.80.19", "127.0.80.219", RetType()},
      {"Fennic", "FEN-1", "127.0.80.20", "127.0.80.220",
       RetType(RetCode::ERROR, "Exception from calling: setFastParallelMode")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cls);
    ClassOfType type(12, r.cls);
    FennicSim dev(r.ip, 5025);
    UdpSim discovery({std::string(r.sn) + "," + r.ip + ",12"}, r.responder);
    auto svc = service(discovery);
    ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);
    ASSERT_EQ(svc->initDev(r.sn), RetType());
    ASSERT_EQ(svc->device(r.sn)->className(), r.cls);
    auto call = caller(*svc, r.sn);

    std::size_t mark = dev.commandCount();
    EXPECT_EQ(call("getFastParallelMode"), RetType::withData(Value(false)));
    EXPECT_EQ(dev.commandsSince(mark), offQueries);

    // The beam table holds one steering beam at 0 dB (TX beam 1); every
    // other beam reads as the default.
    const auto table = files / "BeamTable" / ("Beam_Configuration_" + std::string(r.sn) + "_28GHz.json");
    std::filesystem::create_directories(table.parent_path());
    spit(table, std::string(R"({"VERSION": "v2.0.0", "SN": ")") + r.sn +
                    R"(", "DEV_TYPE": 12, "FREQ": 28, "KELVO_NAME": "", "TX": {"1": {"beam_description": "", )"
                    R"("beam_type": 0, "beam_config": {"db": 0, "theta": 0, "phi": 0}}}, "RX": {}})");

    mark = dev.commandCount();
    EXPECT_EQ(call("setFastParallelMode", {Value(true)}), r.switchedOn);
    const auto sent = dev.commandsSince(mark);
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent.front(), "QUERY_TDBS_SWITCH");
    if (r.switchedOn.ok()) {
      // 32 groups of two beams per mode, the last group's phases twice.
      EXPECT_EQ(dev.countPrefix("BEAM_PATTERN_STORE_"), 130u);
      ASSERT_GE(sent.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()),
                (std::vector<std::string>{"FAST_BEAM_MODE_1", "ExternalSPI:EN_1"}));
      // Each beam goes to both polarisations, converted per polarisation:
      // the kit's phase offsets, each polarisation's own common and element
      // steps. The default beams ask for the gain both can take (TX 5 dB,
      // RX 5.5 dB); the steering beam for 0 dB, boresight.
      const Steps txH{{0, 0, 0, 0}, {32, 0, 0, 32}, {1, 1, 1, 1}, 0}, txV{{0, 0, 0, 0}, {0, 0, 32, 32}, {4, 4, 4, 4}, 0};
      const Steps rxH{{0, 0, 0, 0}, {32, 0, 0, 32}, {9, 9, 9, 9}, 0}, rxV{{0, 0, 0, 0}, {0, 0, 32, 32}, {7, 7, 7, 7}, 0};
      const Steps steerH{{0, 0, 0, 0}, {32, 0, 0, 32}, {11, 11, 11, 11}, 0};
      const Steps steerV{{0, 0, 0, 0}, {0, 0, 32, 32}, {14, 14, 14, 14}, 0};
      EXPECT_EQ(dev.beamMemory(1, 0, 0), (std::vector<Steps>{steerH, steerV, txH, txV}));
      EXPECT_EQ(dev.beamMemory(1, 0, 31), (std::vector<Steps>{txH, txV, txH, txV}));
      for (int index : {0, 31}) EXPECT_EQ(dev.beamMemory(2, 0, index), (std::vector<Steps>{rxH, rxV, rxH, rxV})) << index;
      mark = dev.commandCount();
      EXPECT_EQ(call("getFastParallelMode"), RetType::withData(Value(true)));
      EXPECT_EQ(dev.commandsSince(mark), allQueries);
    } else {
      EXPECT_EQ(dev.countPrefix("BEAM_PATTERN_STORE_"), 0u);
      EXPECT_EQ(dev.countPrefix("FAST_BEAM_MODE_"), 0u);
      EXPECT_EQ(dev.countPrefix("ExternalSPI:EN_"), 0u);
    }

    // Switching off from on.
    dev.setBeamSwitches(true, true);
    dev.setExtSpi(true);
    mark = dev.commandCount();
    EXPECT_EQ(call("setFastParallelMode", {Value(false)}), RetType());
    auto expected = allQueries;
    expected.insert(expected.end(), {"ExternalSPI:EN_0", "FAST_BEAM_MODE_0"});
    EXPECT_EQ(dev.commandsSince(mark), expected);
    // The editions' relay switch is never asked.
    EXPECT_EQ(dev.countPrefix("QUERY_TR_Rel_STatus?") + dev.countPrefix("Rel_TR"), 0u);
    EXPECT_EQ(svc->DeInitDev(r.sn), RetType());
  }
}

// The elite and slot editions read no configuration back: whatever the
// mode, the answer is OK without data, and nothing is sent.
TEST_F(FennicService, EditionsTakeAnyModeForTheConfigurationReadBack) {
  FennicSim elite("127.0.80.21", 5025);
  FennicSim mirel("127.0.80.22", 5025);
  UdpSim discovery({"ELT-4,127.0.80.21,13", "MRL-4,127.0.80.22,14"}, "127.0.80.221");
  auto svc = service(discovery);
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);
  ASSERT_EQ(svc->initDev("ELT-4"), RetType());
  ASSERT_EQ(svc->initDev("MRL-4"), RetType());
  const Value modes[] = {Value(FennicRFMode::TX), Value(FennicRFMode::STANDBY), Value(7), Value(-1)};
  for (auto [sn, dev] : {std::pair{"ELT-4", &elite}, std::pair{"MRL-4", &mirel}})
    for (const Value& mode : modes) {
      const std::size_t mark = dev->commandCount();
      EXPECT_EQ(caller(*svc, sn)("getOperatingConfig", {mode}), RetType()) << sn << " " << mode.repr();
      EXPECT_EQ(dev->commandCount(), mark) << sn << " " << mode.repr();
    }
}

// A wait for the slot edition's reference switch ends: a time-out that is no
// finite number is refused before the switch goes out; a finite negative
// one still switches and polls once.
TEST_F(FennicService, SlotReferenceSourceRefusesAWaitWithoutEnd) {
  FennicSim mirel("127.0.80.23", 5025);
  UdpSim discovery({"MRL-5,127.0.80.23,14"}, "127.0.80.223");
  auto svc = service(discovery);
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);
  ASSERT_EQ(svc->initDev("MRL-5"), RetType());
  auto m = caller(*svc, "MRL-5");
  const RetType refused(RetCode::ERROR, "Exception from calling: setRefSource");
  struct Row {
    double timeout;
    RetType result;
    std::vector<std::string> sent;
  } rows[] = {
      {std::numeric_limits<double>::quiet_NaN(), refused, {}},
      {std::numeric_limits<double>::infinity(), refused, {}},
      {-std::numeric_limits<double>::infinity(), refused, {}},
      {-1.0, RetType(RetCode::ERROR_REF_CHANGE, "Reference source changing timeout for 0.0s"),
       {"SET_REF_CONFIG 1", "GET_LO_STATUS"}},
  };
  mirel.setLOStatus({"1"});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.timeout);
    cap->clear();
    const std::size_t mark = mirel.commandCount();
    EXPECT_EQ(m("setRefSource", {Value(UD_REF::EXTERNAL), Value(100000), Value(r.timeout)}), r.result);
    EXPECT_EQ(mirel.commandsSince(mark), r.sent);
    // The refusal names the time-out in the forwarding's log line.
    EXPECT_EQ(cap->contains("timeout must be a finite number of seconds"), r.result == refused);
  }
  EXPECT_EQ(mirel.refSource(), 1);
}

TEST_F(FennicService, LinkClosedMidCommandThenReconnects) {
  FennicSim elite("127.0.80.18", 5025);
  elite.setModes({1, 0, 0, 0});
  UdpSim discovery({"ELT-3,127.0.80.18,13"}, "127.0.80.218");
  auto svc = service(discovery);
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);
  ASSERT_EQ(svc->initDev("ELT-3"), RetType());
  auto e = caller(*svc, "ELT-3");
  // The connection tries a command three times before it gives up.
  elite.failNext("SWITCH_TR_POLAR_CHS", VexaSim::Fault::Close, 3, 0, true);
  RetType cut = e("switchChannel");
  EXPECT_EQ(cut.RetCode, RetCode::ERROR_CMD);
  EXPECT_NE(cut.msg().find("] Set all channel: TX to device and return error code: "), std::string::npos) << cut.msg();
  EXPECT_EQ(e("switchChannel"), RetType());
  EXPECT_EQ(elite.commands().back(), "SWITCH_TR_POLAR_CHS 1,2,0");
  EXPECT_EQ(svc->DeInitDev("ELT-3"), RetType());
}

// Reals far outside any range, and integers at the 64-bit end, get the
// answer any other value gets: the common gain its range check, the LO
// frequency its exact whole part on the wire (the device's reply decides),
// the slot edition's reference source its setting with the exact whole part
// in the log line. NaN keeps the forwarding's failure.
TEST_F(FennicService, ValuesOfAnySizeGetTheOperationsOwnAnswer) {
  FennicSim evb("127.0.80.24", 5025);
  FennicSim elite("127.0.80.25", 5025);
  FennicSim mirel("127.0.80.26", 5025);
  evb.setModes({1, 0, 0, 0});
  elite.setModes({1, 0, 0, 0});
  UdpSim discovery({"EVB-9,127.0.80.24,12", "ELT-9,127.0.80.25,13", "MRL-9,127.0.80.26,14"}, "127.0.80.224");
  auto svc = service(discovery);
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);
  for (const char* sn : {"EVB-9", "ELT-9", "MRL-9"}) ASSERT_EQ(svc->initDev(sn), RetType()) << sn;

  const std::string e30 = "1000000000000000019884624838656";
  const Value i64max(std::numeric_limits<std::int64_t>::max());
  const RetType gainRange(RetCode::ERROR_BF_GAIN, "");  // message checked by its parts below
  struct Row {
    const char* sn;
    FennicSim* sim;
    const char* op;
    List args;
    RetType want;
    std::vector<std::string> sent;
    std::string text;  // a part of the record's message, or of a log line when the record has none
  } rows[] = {
      {"EVB-9", &evb, "setIcComGain", {Value(POLARIZATION::HORIZON), Value(1), Value(1e30)}, gainRange, {},
       "Board_1: common_gain:" + e30 + ".0 not in range("},
      {"EVB-9", &evb, "setIcComGain", {Value(POLARIZATION::DUAL), Value(0), i64max}, gainRange, {},
       "Board_1: common_gain:9223372036854775808.0 not in range("},
      {"ELT-9", &elite, "setIcComGain", {Value(POLARIZATION::VERTICAL), Value(1), Value(-1e30)}, gainRange, {},
       "Board_1: common_gain:-" + e30 + ".0 not in range("},
      {"ELT-9", &elite, "setIcComGain", {Value(POLARIZATION::DUAL), Value(0), Value(9.3e18)}, gainRange, {},
       "common_gain:9300000000000000000.0 not in range("},
      {"ELT-9", &elite, "setLOFreq", {Value(1e30)}, RetType(), {"PLO_FREQ_CTRL " + e30}, ""},
      {"MRL-9", &mirel, "setLOFreq", {Value(-1e30)}, RetType(), {"PLO_FREQ_CTRL -" + e30}, ""},
      {"MRL-9", &mirel, "setLOFreq", {Value(9.3e18)}, RetType(), {"PLO_FREQ_CTRL 9300000000000000000"}, ""},
      {"MRL-9", &mirel, "setLOFreq", {i64max}, RetType(), {"PLO_FREQ_CTRL 9223372036854775807"}, ""},
      {"MRL-9", &mirel, "setRefSource", {Value(UD_REF::EXTERNAL), Value(1e30), Value(0)}, RetType::withData(Value(0)),
       {"SET_REF_CONFIG 1"}, ": " + e30 + "kHz"},
      {"MRL-9", &mirel, "setRefSource", {Value(UD_REF::INTERNAL), Value(-9.3e18), Value(0)},
       RetType::withData(Value(0)), {"SET_REF_CONFIG 0"}, ": -9300000000000000000kHz"},
      {"MRL-9", &mirel, "setLOFreq", {Value(std::nan(""))}, RetType(RetCode::ERROR, "Exception from calling: setLOFreq"),
       {}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.sn) + " " + r.op + Value(r.args).repr());
    cap->clear();
    const std::size_t mark = r.sim->commandCount();
    const RetType got = caller(*svc, r.sn)(r.op, r.args);
    EXPECT_EQ(got.RetCode, r.want.RetCode) << got.str();
    if (r.want.RetCode == RetCode::ERROR_BF_GAIN) {
      EXPECT_NE(got.msg().find(r.text), std::string::npos) << got.msg();
      EXPECT_EQ(got.msg().back(), '!') << got.msg();
    } else {
      EXPECT_EQ(got, r.want);
      if (!r.text.empty()) {
        EXPECT_TRUE(cap->contains(r.text)) << r.text;
      }
    }
    EXPECT_EQ(r.sim->commandsSince(mark), r.sent);
  }
  for (const char* sn : {"EVB-9", "ELT-9", "MRL-9"}) EXPECT_EQ(svc->DeInitDev(sn), RetType()) << sn;
}

}  // namespace
