// The converter box through the service against the simulated box on
// loopback (127.0.43.x, one address per case): construction, firmware
// gates, frequency, static address, delta-frequency table and the state
// string with its PLO wait.
#include <gtest/gtest.h>

#include <fstream>

#include "core/utils.hpp"
#include "sim/udconverter/model_sims.hpp"
#include "udconverter/converter_wire.hpp"
#include "udconverter/models_fixture.hpp"
#include "vaqdev/registry.hpp"
#include "vaqdev/udconverter/tarrow.hpp"

using namespace plvcore;
using plvcore::testing::Cmds;
using plvcore::testing::SimState;
using plvcore::testing::TcpSim;
using vaqdev::Tarrow;

namespace w = plvcore::testing::udwire;

namespace {

// The state map the construction case expects: PLO_LOCK at 1 and every other item at 0. repr()
// also compares the key order, so these keys must stay in this order.
const std::string kAllLocked = "{'PLO_LOCK': 1, 'CH1': 0, 'CH2': 0, 'OUT_10M': 0, 'OUT_100M': 0, 'SOURCE_100M': 0, "
                               "'LED_100M': 0, 'PWR_5V': 0, 'PWR_9V': 0}";

// Each case or table row opens its own simulator on a distinct loopback address and builds the
// service against it. close() tears everything down so the next row in the same case starts from
// nothing.
class ConverterBox : public plvcore::testing::ModelTest {
 protected:
  // Owned by the fixture and reset in close() only after ModelTest::close(), so the service lets
  // go of the link before the simulated box goes away.
  std::unique_ptr<TcpSim> sim;
  // The command count once start-up has finished. sent() returns the commands sent after it and,
  // as the back-to-back sent() checks in the cases show, moves it forward. A bare sent() call
  // therefore discards what has been sent so far.
  std::size_t mark = 0;

  // The SimState entries override the simulator's state before the service exists, so the start-up
  // replies already follow them. beforeInit runs once sn is set and before initDev; the delta case
  // uses this to write the serial's CSV. The result is returned without a check so cases can test
  // a failing construction.
  RetType open(const std::string& ip, const SimState& state = {}, std::int64_t devType = 20,
               const std::function<void()>& beforeInit = {}) {
    sim = std::make_unique<TcpSim>(plvcore::testing::boxTable(), ip, 5025);
    sim->splitLines = true;  // the reboot is sent without waiting for a reply
    for (const auto& [k, v] : state) sim->state[k] = v;
    makeService(ip);
    // The serial is built from the address, so every row gets its own serial and its own CSV name.
    sn = "TRW-" + ip;
    if (beforeInit) beforeInit();
    return service->initDev(sn, ip, devType);
  }
  // For cases that need a working device. It fails the test at once if initDev did not return OK.
  void ready(const std::string& ip, const SimState& state = {}) {
    RetType r = open(ip, state);
    ASSERT_EQ(r.RetCode, RetCode::OK) << r.str();
    // Start-up sends three commands (firmware, hardware, state query). Waiting for all three
    // before taking the mark keeps a late start-up command out of the first sent().
    ASSERT_TRUE(sim->waitCommands(3));
    mark = sim->commandCount();
  }
  Cmds sent() { return plvcore::testing::sentSince(*sim, mark); }
  // The device class info is reset because the delta case calls setDevClassInfo for every row. The
  // mark goes back to 0 because the next ready() starts a new simulator.
  void close() override {
    ModelTest::close();
    sim.reset();
    vaqdev::resetDevClassInfo();
    mark = 0;
  }
};

}  // namespace

// Two accepted connections with a single 0.005 s pause between them show the link is opened,
// dropped and reopened. The commands compare equal to the wire constants, which end in a line
// feed.
TEST_F(ConverterBox, ConstructionReopensTheLinkAndEndsEveryCommandWithALineFeed) {
  RetType r = open("127.0.43.10");
  ASSERT_EQ(r.RetCode, RetCode::OK) << r.str();
  EXPECT_EQ(sim->commands(), (Cmds{w::box::kFW, w::box::kHW, w::box::kGetState}));
  EXPECT_EQ(sim->accepted(), 2);
  // The only pause is the reconnect wait; a locked start-up state adds no PLO wait.
  EXPECT_EQ(clock->pauses(), std::vector<double>{0.005});
  Tarrow& d = dev<Tarrow>();
  EXPECT_EQ(d._cmd_ending, "\n");
  EXPECT_EQ(d._fw_ver->str(), "3.0.2.2");
  EXPECT_EQ(d._ud_type, VAQDevType::DEV_UD_31R);
  EXPECT_EQ(Value(d.stateMap()).repr(), kAllLocked);
  // The table: the converter base's entries less three of the device base's.
  for (const char* gone : {"_queryStaticIP", "_qLoaderVer", "_setDFUMode"}) EXPECT_FALSE(d.hasOperation(gone)) << gone;
  // The no-save frequency entry maps to the plain FREQ:NOSAVE text.
  EXPECT_EQ(d._cmd_list.at("_setLOFreqNS").cmd, Value("FREQ:NOSAVE"));
  EXPECT_EQ(d._cmd_list.at("_getAllStatus").cmd, Value(w::kAllStatus));
  EXPECT_EQ(rec("_queryStaticIP"),
            RetType(RetCode::ERROR_METHOD_NOT_FOUND, "Device not support func: '_queryStaticIP'"));
  // The box's reply to the no-save setting comes back as RetData: the frequency followed by ",0".
  EXPECT_EQ(rec("_setLOFreqNS", {Value(28000000)}).RetData, Value("28000000,0"));
  EXPECT_EQ(sim->commands().back(), w::box::setFreqNoSave("28000000"));
}

// The callback gets the command text as its second positional argument and answers from this fixed
// table. A record means an error answer, and anything not in the table is refused.
TEST_F(ConverterBox, WebModeSendsOneRelayAndNoReconnect) {
  List seen;
  Callable web = [&seen](const Args& a) -> Value {
    const std::string cmd = a.pos.at(1).asText();
    seen.push_back(a.pos.at(1));
    if (cmd == w::box::kFW) return Value("3.0.2.2");
    if (cmd == w::box::kHW) return Value("HW-T1");
    if (cmd == w::box::kGetState) return Value("1000000000");
    if (cmd == w::box::kResetIP) return Value(RetType(RetCode::ERROR, "soft", Value(0)));
    return Value(RetType(RetCode::ERROR, "relay refused"));  // the relay's answer is not examined
  };
  auto d = std::make_shared<Tarrow>();
  vaqdev::DeviceArgs a;
  a.sn = "TRW-WEB";
  a.address = "127.0.43.11";
  a.devtype = 21;
  a.web_callback = web;
  a.runtime.clock = clock;
  d->construct(a);
  // The relay first receives a connect entry carrying the address and then the same three start-up
  // commands, each with its line feed.
  EXPECT_EQ(Value(seen).repr(), "['connect:127.0.43.11:1', 'QUERYFWV?\\n', 'QUERYHWV?\\n', 'UDGETSTATE\\n']");
  // No pause and no connection object: a web-mode device never reconnects.
  EXPECT_TRUE(clock->pauses().empty());
  EXPECT_EQ(d->connection, nullptr);
  // A reset record with data 0 counts as success: the reboot follows.
  seen.clear();
  // The reboot's refused answer is what resetStaticIP returns, because the reset's record counted
  // as success and the reboot was sent.
  EXPECT_EQ(d->resetStaticIP(false), RetType(RetCode::ERROR, "relay refused"));
  EXPECT_EQ(Value(seen).repr(), "['RESET_STATIC_IP\\n', 'REBOOT\\n']");
}

TEST_F(ConverterBox, FirmwareGates) {
  struct Row {
    const char* ip;
    const char* fw;
    bool queriesFreq;
    std::string freqCmd;
    bool staticIP;
  };
  const std::vector<Row> rows = {
      {"127.0.43.20", "2.1.3", false, w::box::oldFreq("28000000", "25000000", "3000000"), false},
      {"127.0.43.21", "2.1.4", true, w::box::setFreq("28000000"), false},
      {"127.0.43.22", "3.0.2.1", true, w::box::setFreq("28000000"), false},
      {"127.0.43.23", "3.0.2.2", true, w::box::setFreq("28000000"), true},
      {"127.0.43.24", "3.0.2.10", true, w::box::setFreq("28000000"), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fw);
    // A preset LO of 27000000 lets a row that really queries tell its answer apart from the zeros
    // answered without a query.
    ready(r.ip, {{"box_fw", r.fw}, {"lo_khz", "27000000"}});
    RetType f = rec("getUDFreq");
    EXPECT_EQ(f.RetData.repr(), r.queriesFreq ? "{'UDFreq': 27000000, 'RFFreq': 0, 'IFFreq': 0}"
                                              : "{'UDFreq': 0, 'RFFreq': 0, 'IFFreq': 0}");
    EXPECT_EQ(sent(), r.queriesFreq ? Cmds{w::box::kQueryFreq} : Cmds{});
    EXPECT_EQ(rec("setUDFreq", {Value(28000000), Value(25000000), Value(3000000)}), RetType());
    EXPECT_EQ(sent(), Cmds{r.freqCmd});
    // A fraction of the UD frequency is cut off, on old and new firmware.
    EXPECT_EQ(rec("setUDFreq", {Value(28000000.75), Value(25000000.75), Value(3000000)}), RetType());
    EXPECT_EQ(sent(), Cmds{r.freqCmd});
    // A real of any size goes out as its exact whole part, for the box to judge.
    const std::string e30 = "1000000000000000019884624838656";
    // The fourth and fifth arguments leave the sent command unchanged.
    EXPECT_EQ(rec("setUDFreq", {Value(1e30), Value(-1e30), Value(9.3e18), Value(100000), Value(true)}), RetType());
    EXPECT_EQ(sent(), Cmds{r.queriesFreq ? w::box::setFreq(e30)
                                         : w::box::oldFreq(e30, "-" + e30, "9300000000000000000")});

    RetType ip = rec("queryStaticIP");
    RetType reset = rec("resetStaticIP", {Value(true)});
    if (r.staticIP) {
      EXPECT_EQ(ip, RetType::withData(Value("192.168.100.111")));
      EXPECT_EQ(reset, RetType::withData(Value("0")));
      EXPECT_EQ(sent(), (Cmds{w::box::kStaticIP, w::box::kResetIPReboot}));
    } else {
      const std::string msg = std::string("This FW ver: ") + r.fw +
                              " not support query Static IP, please upgrade to v3.1.0 or later.";
      EXPECT_EQ(ip, RetType(RetCode::ERROR_FW_NOT_SUPPORT, msg));
      EXPECT_EQ(reset, RetType(RetCode::ERROR_FW_NOT_SUPPORT, msg));
      EXPECT_EQ(sent(), Cmds{});
    }
    close();
  }
}

// Refusing the firmware query leaves _fw_ver empty. Every gated operation then fails without
// sending, and the log records that the version is unknown.
TEST_F(ConverterBox, WithoutAFirmwareVersionTheGatedOperationsFail) {
  ready("127.0.43.25", {{"refuse:QUERYFWV?", "1"}});
  EXPECT_FALSE(dev<Tarrow>()._fw_ver.has_value());
  EXPECT_EQ(rec("getUDFreq"), RetType(RetCode::ERROR_CMD, "Exception"));
  EXPECT_EQ(rec("queryStaticIP"), forwardingError("queryStaticIP"));
  EXPECT_EQ(rec("resetStaticIP"), forwardingError("resetStaticIP"));
  EXPECT_EQ(rec("setUDFreq", {Value(28000000), Value(25000000), Value(3000000)}), forwardingError("setUDFreq"));
  EXPECT_TRUE(logs->contains("firmware version unknown"));
  EXPECT_EQ(sent(), Cmds{});
}

// An empty reply reads as 0 and a whole number is taken as it is. A decimal or a unit suffix is a
// parse failure, reported as ERROR_CMD "Exception".
TEST_F(ConverterBox, FrequencyQueryReplies) {
  ready("127.0.43.26");
  struct Row {
    const char* reply;
    RetType want;
  };
  const std::vector<Row> rows = {
      {"", RetType::withData(Value(Dict{{Value("UDFreq"), Value(0)}, {Value("RFFreq"), Value(0)}, {Value("IFFreq"), Value(0)}}))},
      {"123", RetType::withData(Value(Dict{{Value("UDFreq"), Value(123)}, {Value("RFFreq"), Value(0)}, {Value("IFFreq"), Value(0)}}))},
      {"12.5", RetType(RetCode::ERROR_CMD, "Exception")},
      {"12 kHz", RetType(RetCode::ERROR_CMD, "Exception")},
  };
  for (const Row& r : rows) {
    sim->state["freq_reply"] = r.reply;
    EXPECT_EQ(rec("getUDFreq"), r.want) << r.reply;
  }
  // A refused query is a send failure, not a parse failure.
  sim->state["refuse:QUERYFREQ?"] = "1";
  EXPECT_EQ(rec("getUDFreq").RetCode, RetCode::ERROR_SEND_CMD);
  // The status after the frequency decides setUDFreq.
  sim->state["status"] = "254";
  EXPECT_EQ(rec("setUDFreq", {Value(28000000), Value(25000000), Value(3000000)}),
            RetType(RetCode::ERROR_PLO_CRC, "PLO response CRC error"));
}

TEST_F(ConverterBox, ResetStaticIPRebootsOnlyAfterAResetThatDidNotFail) {
  ready("127.0.43.27");
  EXPECT_EQ(rec("resetStaticIP"), RetType());
  // The reboot goes out without waiting for a reply, so the test waits until both commands have
  // reached the simulator.
  ASSERT_TRUE(sim->waitCommands(mark + 2));
  EXPECT_EQ(sent(), (Cmds{w::box::kResetIP, w::box::kReboot}));
  sim->state["refuse:RESET_STATIC_IP"] = "1";
  // When the reset fails, no reboot follows, so only the reset shows in sent().
  EXPECT_EQ(rec("resetStaticIP").RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(sent(), (Cmds{w::box::kResetIP}));
}

// Types 20 and 21 get a delta manager that loads the serial's CSV; type 22 gets none. The class
// info for 22 is registered again on every row because close() resets it.
TEST_F(ConverterBox, DeltaFrequencyTableOnlyForTheTwoOlderTypes) {
  struct Row {
    const char* ip;
    std::int64_t devType;
    bool manager;
  };
  const std::vector<Row> rows = {{"127.0.43.30", 20, true}, {"127.0.43.31", 21, true}, {"127.0.43.32", 22, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.devType);
    vaqdev::setDevClassInfo(22, "DevTarrow", "Tarrow");
    RetType init = open(r.ip, {}, r.devType, [&] {
      // The CSV holds the serial on its first line and 1500 on its second, which getUDDeltaFreq
      // must return.
      std::ofstream(std::filesystem::path(Utils::_get_files_dir()) / (sn + ".csv")) << sn << "\n1500\n";
    });
    ASSERT_EQ(init.RetCode, RetCode::OK) << init.str();
    Tarrow& d = dev<Tarrow>();
    ASSERT_EQ(d._delta_mgt != nullptr, r.manager);
    if (r.manager) {
      EXPECT_EQ(d._delta_mgt->getUDDeltaFreq().RetData, Value(1500));
    }
    close();
  }
}

// The first digit is PLO_LOCK and the next eight are the other items in map order. For example,
// "1234512340" gives CH1 2, CH2 3, up to PWR_9V 4. Nine or thirteen characters are rejected with
// no change to the map, while ten to twelve are accepted. Parsing writes items one by one as it
// goes: "177x777770" stores CH1 and CH2 as 7 and stops at the x, and "1000000001" stores its first
// nine digits before reporting the tenth.
TEST_F(ConverterBox, StateStrings) {
  ready("127.0.43.40", {{"digits", "123451234"}});
  const std::string before = Value(dev<Tarrow>().stateMap()).repr();
  struct Row {
    const char* reply;
    RetCode code;
    std::string msg;       // empty: success
    std::string mapAfter;  // empty: unchanged
  };
  const std::string digits = "{'PLO_LOCK': 1, 'CH1': 2, 'CH2': 3, 'OUT_10M': 4, 'OUT_100M': 5, 'SOURCE_100M': 1, "
                             "'LED_100M': 2, 'PWR_5V': 3, 'PWR_9V': 4}";
  const std::vector<Row> rows = {
      {"123451234", RetCode::ERROR_UD_STATE, "Invalid state: 123451234", ""},
      {"1234512340000", RetCode::ERROR_UD_STATE, "Invalid state: 1234512340000", ""},
      {"1234512340", RetCode::OK, "", digits},
      {"12345123400", RetCode::OK, "", digits},
      {"123451234000", RetCode::OK, "", digits},
      {"1000000001", RetCode::ERROR_UD_STATE, "Unknown UD state:100000000(1)",
       "{'PLO_LOCK': 1, 'CH1': 0, 'CH2': 0, 'OUT_10M': 0, 'OUT_100M': 0, 'SOURCE_100M': 0, 'LED_100M': 0, 'PWR_5V': 0, "
       "'PWR_9V': 0}"},
      {"177x777770", RetCode::ERROR_UD_STATE, "UD state checking exception",
       "{'PLO_LOCK': 1, 'CH1': 7, 'CH2': 7, 'OUT_10M': 0, 'OUT_100M': 0, 'SOURCE_100M': 0, 'LED_100M': 0, 'PWR_5V': 0, "
       "'PWR_9V': 0}"},
      {"111111111x", RetCode::ERROR_UD_STATE, "UD state checking exception",
       "{'PLO_LOCK': 1, 'CH1': 1, 'CH2': 1, 'OUT_10M': 1, 'OUT_100M': 1, 'SOURCE_100M': 1, 'LED_100M': 1, 'PWR_5V': 1, "
       "'PWR_9V': 1}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    sim->state["state_reply"] = r.reply;
    // Each row is compared with the map left by the row before it, so an unchanged map means the
    // failing row wrote nothing.
    const std::string prior = Value(dev<Tarrow>().stateMap()).repr();
    RetType got = rec("getUDState");
    EXPECT_EQ(got.RetCode, r.code) << got.str();
    if (r.msg.empty()) {
      EXPECT_EQ(got.RetData.repr(), r.mapAfter);
    } else {
      EXPECT_EQ(got.msg(), r.msg);
    }
    EXPECT_EQ(Value(dev<Tarrow>().stateMap()).repr(), r.mapAfter.empty() ? prior : r.mapAfter);
  }
  EXPECT_EQ(before, digits);
  // Every row's first digit is 1 (locked), so no PLO wait adds a pause after the start-up
  // reconnect.
  EXPECT_TRUE(clock->pauses().size() == 1u);  // only the reconnect pause: every string above was locked
}

// The simulator reports the lock starting at the given poll. Each re-query is preceded by a 0.3 s
// pause, with at most 11 of them: 11 × 0.3 gives the 3.3 s in the message. For example, a lock at
// poll 4 means 3 pauses and 4 state queries.
TEST_F(ConverterBox, PLOWaitPollsElevenTimes) {
  struct Row {
    const char* ip;
    const char* lockAt;  // UDGETSTATE number that first reports the lock
    std::size_t pauses;
    RetType want;
  };
  const std::vector<Row> rows = {
      {"127.0.43.41", "never", 11, RetType(RetCode::ERROR_PLO_UNLOCK, "PLO unlock for 3.3s")},
      {"127.0.43.42", "4", 3, RetType::withData(Value(0))},   // re-query 3
      {"127.0.43.43", "12", 11, RetType::withData(Value(0))},  // re-query 11, the last one
      {"127.0.43.44", "1", 0, RetType::withData(Value(0))},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lockAt);
    // A fresh clock per row, and the before count also subtracts the start-up reconnect pause, so
    // only this row's PLO pauses are counted.
    clock = std::make_shared<plvcore::testing::RecordingClock>();
    ready(r.ip);
    sim->state["polls"] = "0";
    sim->state["lock_at_poll"] = r.lockAt;
    const std::size_t before = clock->pauses().size();
    EXPECT_EQ(rec("getUDState", {Value(UDState::CH1)}), r.want);
    const auto pauses = clock->pauses();
    EXPECT_EQ(pauses.size() - before, r.pauses);
    for (std::size_t i = before; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], 0.3);
    EXPECT_EQ(sent(), Cmds(r.pauses + 1, w::box::kGetState));
    if (r.want.ok()) {
      EXPECT_EQ(dev<Tarrow>().stateMap().at(Value("PLO_LOCK")), Value(1));
    }
    close();
  }
  EXPECT_TRUE(logs->contains("PLO unlock for 3.3s"));
}

// An item can be given as a UDState or as its integer; 1 is CH1. With the digits "123451234", CH1
// reads 2 and PWR_9V reads 4. An integer past the last item fails in the forwarding layer.
TEST_F(ConverterBox, GetUDStateByItem) {
  ready("127.0.43.45", {{"digits", "123451234"}});
  EXPECT_EQ(rec("getUDState", {Value(UDState::CH1)}), RetType::withData(Value(2)));
  EXPECT_EQ(rec("getUDState", {Value(1)}), RetType::withData(Value(2)));
  EXPECT_EQ(rec("getUDState", {Value(UDState::PWR_9V)}), RetType::withData(Value(4)));
  EXPECT_EQ(rec("getUDState", {Value(10)}), forwardingError("getUDState"));
  sim->state["refuse:UDGETSTATE"] = "1";
  EXPECT_EQ(rec("getUDState").RetCode, RetCode::ERROR_SEND_CMD);
}

TEST_F(ConverterBox, SetUDState) {
  // A start-up whose state was invalid leaves the map empty: a single item
  // has nothing to build on.
  ready("127.0.43.46", {{"state_reply", "bad"}});
  EXPECT_TRUE(dev<Tarrow>().stateMap().empty());
  EXPECT_EQ(rec("setUDState", {Value(1), Value(UDState::CH1)}), RetType(RetCode::ERROR_UD_STATE, "SetUDState exception"));
  EXPECT_EQ(sent(), Cmds{});
  sim->state.erase("state_reply");
  ASSERT_TRUE(rec("getUDState").ok());
  sent();

  const std::string ext = "{'PLO_LOCK': 1, 'CH1': 0, 'CH2': 0, 'OUT_10M': 0, 'OUT_100M': 0, 'SOURCE_100M': 1, "
                          "'LED_100M': 0, 'PWR_5V': 0, 'PWR_9V': 0}";
  // EXTERNAL and the integer 1 both set SOURCE_100M. In the nine-digit request, it is the sixth
  // digit.
  for (const Value& source : {Value(UD_REF::EXTERNAL), Value(1)}) {
    EXPECT_EQ(rec("setUDState", {source, Value(UDState::SOURCE_100M)}).RetData.repr(), ext) << source.repr();
    EXPECT_EQ(sent(), Cmds{w::box::setState("100001000")});
  }
  // Back to internal through the whole map, with an item by its integer.
  Dict all = dev<Tarrow>().stateMap();
  all.set(Value("SOURCE_100M"), Value(UD_REF::INTERNAL));
  all.set(Value("CH2"), Value(1));
  EXPECT_EQ(rec("setUDState", {Value(all)}).RetData.asDict().at(Value("CH2")), Value(1));
  EXPECT_EQ(sent(), Cmds{w::box::setState("101000000")});
  // Item 2 is CH2; setting it to 0 returns the request to all zeros after the lock digit.
  EXPECT_EQ(rec("setUDState", {Value(0), Value(2)}).RetCode, RetCode::OK);
  EXPECT_EQ(sent(), Cmds{w::box::setState("100000000")});

  // Only integers go into the request, and only for an item that is a
  // UDState value: nothing is sent otherwise.
  Dict withText = dev<Tarrow>().stateMap();
  // A text value holding a line feed and a second command. The refused list below checks that it,
  // like every other non-integer value or non-UDState item, is rejected before anything is sent.
  withText.set(Value("PWR_5V"), Value("1\nREBOOT"));
  const std::vector<std::pair<Value, Value>> refused = {
      {Value("1"), Value(UDState::CH1)},      {Value(1.0), Value(UDState::CH1)},
      {Value(true), Value(UDState::CH1)},     {Value("EXTERNAL"), Value(UDState::SOURCE_100M)},
      {Value(7), Value(UDState::SOURCE_100M)}, {Value(withText), Value(UDState::NO_SET)},
      {Value(1), Value(42)},                  {Value(1), Value(-1)},
      {Value(1), Value("CH1")},               {Value(1), Value(1.0)},
  };
  for (const auto& [v, item] : refused)
    EXPECT_EQ(rec("setUDState", {v, item}), RetType(RetCode::ERROR_UD_STATE, "SetUDState exception"))
        << v.repr() << " " << item.repr();
  EXPECT_EQ(sent(), Cmds{});
  // The box's answer goes through the check: a wrong length is reported.
  sim->state["state_reply"] = "10000";
  EXPECT_EQ(rec("setUDState", {Value(1), Value(UDState::CH1)}), RetType(RetCode::ERROR_UD_STATE, "Invalid state: 10000"));
  EXPECT_EQ(sent(), Cmds{w::box::setState("110000000")});
}

// The operation sends only the state query and stores the new digits, so CH1 becomes 2 before the
// failure is reported.
TEST_F(ConverterBox, OutputReferenceRefreshesTheStateThroughTheBoxsOwnQuery) {
  ready("127.0.43.47");
  sim->state["digits"] = "123451234";
  // The box keeps no reference records: after its own state query the
  // operation ends in a failure, which the forwarding reports.
  EXPECT_EQ(rec("getOutputReference"), forwardingError("getOutputReference"));
  EXPECT_EQ(sent(), Cmds{w::box::kGetState});
  EXPECT_EQ(dev<Tarrow>().stateMap().at(Value("CH1")), Value(2));
  EXPECT_TRUE(logs->contains("has no reference records"));
}

// Types 20 and 21 name the delta table after the serial. A serial with ".." or a slash makes
// construct throw ValueError rather than build that name. The web callback stands in for the box,
// so no simulator is needed.
TEST(ConverterBoxDelta, ASerialNumberThatCannotNameTheTableFailsTheConstruction) {
  Callable web = [](const Args& a) -> Value {
    const std::string cmd = a.pos.at(1).asText();
    if (cmd == w::box::kFW) return Value("3.0.2.2");
    if (cmd == w::box::kGetState) return Value("1000000000");
    return Value(RetType());
  };
  for (const char* sn : {"../TRW-1", "TRW/1"}) {
    auto d = std::make_shared<Tarrow>();
    vaqdev::DeviceArgs a;
    a.sn = sn;
    a.address = "127.0.43.12";
    a.devtype = 20;
    a.web_callback = web;
    a.runtime.clock = std::make_shared<plvcore::testing::RecordingClock>();
    EXPECT_THROW(d->construct(a), ValueError) << sn;
  }
}
