// The multi-chip beamformer classes against the simulated device over a
// real TCP connection: construction, command tables, chip mode, start-up,
// configuration and status read-back, and the slot-based edition's slots,
// start-up and RF mode per slot.
#include <gtest/gtest.h>

#include "fennic/fennic_fixture.hpp"
#include "plvcore/errors.hpp"

using namespace plvcore;
using namespace plvcore::testing;
using namespace plvcore::vaqdev;
namespace w = plvcore::testing::fennwire;

namespace {

// Shorthand so row tables can write integer lists inline; the list itself comes from the fixture's
// fennInts.
List ints(std::initializer_list<int> v) { return fennInts(v); }

// Returns n consecutive integers from `from`, e.g. range(100, 26) gives 100 to 125. Simulated
// replies are filled this way so each parsed field can be traced back to its position. An n of
// zero or less gives an empty vector.
std::vector<int> range(int from, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

// Wraps the integers as a Value holding a List of integer Values, the shape that read-back fields
// and per-slot mode lists are compared against.
Value vals(std::vector<int> v) {
  List l;
  for (int x : v) l.push_back(Value(x));
  return Value(std::move(l));
}

}  // namespace

// Empty subclass that gives these tests their own suite name. The FennicTest fixture supplies sim,
// make, since and webCallback.
class FennicDevice : public FennicTest {};

// ---- construction --------------------------------------------------------------------

TEST_F(FennicDevice, EachClassSendsItsConstructionCommandsInOrder) {
  // Only the first entry matters for the one-chip classes. The 2 is what they read back as RX
  // below.
  sim.setModes({2, 1, 1, 1});
  auto base = make<Fennic>(12);
  // sim.commands() is the whole log of commands the simulator received. Each class sends the
  // firmware query and then the chip-mode query, in that order.
  EXPECT_EQ(sim.commands(), (std::vector<std::string>{w::kFwVer, w::queryTdd()}));
  EXPECT_EQ(base->_rf_mode, Value(FennicRFMode::RX));

  // The log length is recorded here so that since(mark) returns only what the next construction
  // sends.
  std::size_t mark = sim.commandCount();
  auto evb = make<FennicEvb>(12);
  EXPECT_EQ(since(mark), (std::vector<std::string>{w::kFwVer, w::queryTdd()}));

  mark = sim.commandCount();
  auto elite = make<FennicElite>(13);
  EXPECT_EQ(since(mark), (std::vector<std::string>{w::kFwVer, w::queryTdd()}));

  // The slot-based edition's own per-slot read-back runs from the base's
  // construct, before its attributes are set: the mode list is emptied again.
  mark = sim.commandCount();
  auto mirel = make<FennicMirel>(14);
  // The slot-based edition's chip-mode query carries the mask 15, which covers slots 1 to 4, the
  // same mask as w::initSlots(15) for four slots below.
  EXPECT_EQ(since(mark), (std::vector<std::string>{w::kFwVer, w::queryTdd("15")}));
  // RX comes from the first slot's 2, since the mode list's first value sets _rf_mode.
  EXPECT_EQ(mirel->_rf_mode, Value(FennicRFMode::RX));
  EXPECT_TRUE(mirel->_rf_mode_list.empty());
}

TEST_F(FennicDevice, AttributesOfTheFourClasses) {
  auto base = make<Fennic>(12);
  EXPECT_EQ(base->_num_board, 1);
  EXPECT_EQ(base->_num_ic_per_board, 1);
  EXPECT_EQ(base->_num_channel_per_ic, 4);
  EXPECT_EQ(base->_num_channel_per_row, 2);
  EXPECT_EQ(base->_num_polarization, 2);
  EXPECT_EQ(base->_delta_polar_phase, 0);
  EXPECT_TRUE(base->_pre_load_table);
  EXPECT_FALSE(base->_load_beam_table);
  EXPECT_TRUE(base->_chain_ic_map.empty());
  // Both sides are compared as Values so the map compares as a dictionary. The base class
  // constructed with 12 still reports the EVB type.
  EXPECT_EQ(Value(base->_supportDevTypes), Value(Dict{{Value(VAQDevType::DEV_FENNIC_EVB), Value(12)}}));
  // With the simulator's default modes the base reads STANDBY, and STANDBY is also what a refused
  // query leaves (see the end of ChipModeReplyAtConstruction).
  EXPECT_EQ(base->_rf_mode, Value(FennicRFMode::STANDBY));

  auto evb = make<FennicEvb>(12);
  EXPECT_EQ(evb->_chain_ic_map, std::vector<int>{1});
  EXPECT_EQ(evb->_freq, Value(28));
  // One default TC entry at key 0, holding a pair of identical four-integer lists.
  const Value pair(List{Value(ints({8, 6, 2, 11})), Value(ints({8, 6, 2, 11}))});
  ASSERT_EQ(evb->TC_config_defalut.size(), 1u);
  EXPECT_EQ(evb->TC_config_defalut.at(0), std::vector<Value>{pair});
  EXPECT_TRUE(evb->_pre_load_table);

  auto elite = make<FennicElite>(13);
  EXPECT_EQ(elite->_chain_ic_map, std::vector<int>{1});
  EXPECT_EQ(elite->_freq, Value(29.5));
  EXPECT_FALSE(elite->_pre_load_table);
  // The Elite's stored time-out is 10 and the slot edition's is 20. In web mode the same numbers
  // are relayed as conn_param instead.
  EXPECT_EQ(elite->connection->storedTimeout(), 10.0);
  EXPECT_EQ(Value(elite->_supportDevTypes), Value(Dict{{Value(VAQDevType::DEV_FENNIC_ELITE), Value(13)}}));

  auto mirel = make<FennicMirel>(14);
  EXPECT_EQ(mirel->_chain_ic_map, std::vector<int>{1});
  EXPECT_EQ(mirel->_freq, Value(28));
  EXPECT_EQ(Value(mirel->_supported_freq), Value(List{Value(26.5), Value(28), Value(29.5)}));
  EXPECT_FALSE(mirel->_pre_load_table);
  EXPECT_EQ(Value(mirel->_cali_tbl), Value(Dict{{"theta_max", Value(60)}}));
  // Comparing by repr checks every mode and polarisation entry of the nested table without
  // building the dictionary by hand.
  EXPECT_EQ(Value(mirel->_cali_tbl_L2).repr(),
            "{'TX': {'HORIZON': [], 'VERTICAL': []}, 'RX': {'HORIZON': [], 'VERTICAL': []}}");
  EXPECT_EQ(mirel->connection->storedTimeout(), 20.0);
}

TEST_F(FennicDevice, CommandTableRows) {
  auto evb = make<FennicEvb>(12);
  // key names the _cmd_list entry, text is the exact wire command, and rsp is the reply type used
  // to parse the answer.
  struct Row {
    const char* key;
    const char* text;
    RspType rsp;
  } base[] = {
      {"queryTCEnable", "QUERY_TC_SWITCH", RspType::RSP_STRING},
      {"_queryTCConfig", "QUERY_TC_CONFIG", RspType::RSP_STRING},
      {"_setTCEnable", "ATC_EN", RspType::RSP_INT},
      {"_queryICMode", "QUERY_TDD", RspType::RSP_STRING},
      {"_queryStat", "STAT:OPER?", RspType::RSP_STRING},
      {"_queryModuleConfig", "QUERY_MODULE_CH_CONFIG", RspType::RSP_STRING},
      {"_setChannel", "VIRTUAL_CH_CTRL", RspType::RSP_INT},
      {"_setIcComGain", "COM_CH_IC_CTRL", RspType::RSP_INT},
      {"_setIcConfig", "CH_IC_CTRL", RspType::RSP_INT},
      {"_setModuleConfig", "CH_MODULE_CTRL", RspType::RSP_INT},
      {"_setAllChannel", "ALL_VIRTUAL_CH_CTRL", RspType::RSP_INT},
      {"_setAllCom", "ALL_COM_CH_CTRL", RspType::RSP_INT},
      {"_initBF", "INIT 0", RspType::RSP_INT},
      {"_queryTCEnable", "QUERY_TC_SWITCH", RspType::RSP_INT},
  };
  // Both the wire text and the reply type are checked for each key. The key goes into the failure
  // message so a wrong row is named.
  for (const auto& r : base) {
    const auto& e = evb->_cmd_list.at(r.key);
    EXPECT_EQ(e.cmd, Value(r.text)) << r.key;
    EXPECT_EQ(e.rsp, r.rsp) << r.key;
  }
  // By name the box's operation runs: its entry has the integer reply.
  sim.setTCSwitch(1);
  const std::size_t mark = sim.commandCount();
  // With the switch at 1, the record carries the integer 1 rather than a string, and exactly one
  // QUERY_TC_SWITCH goes out.
  EXPECT_EQ(evb->invoke("queryTCEnable", {}), Value(RetType::withData(Value(1))));
  EXPECT_EQ(since(mark), std::vector<std::string>{w::kTCSwitch});

  auto elite = make<FennicElite>(13);
  // The Elite maps _setAllChannel to SWITCH_TR_POLAR_CHS, while the slot edition keeps
  // ALL_VIRTUAL_CH_CTRL. Its _queryExtTR reply is parsed as a boolean.
  Row eliteRows[] = {
      {"_setBeam", "SETBEAM", RspType::RSP_INT},       {"_setAllChannel", "SWITCH_TR_POLAR_CHS", RspType::RSP_INT},
      {"_setPWRIC", "TEST_PWRIC_ALL", RspType::RSP_INT}, {"_setPLOFreq", "PLO_FREQ_CTRL", RspType::RSP_INT},
      {"_setExtTR", "Rel_TR", RspType::RSP_INT},       {"_queryExtTR", "QUERY_TR_Rel_STatus?", RspType::RSP_BOOL},
  };
  for (const auto& r : eliteRows) {
    EXPECT_EQ(elite->_cmd_list.at(r.key).cmd, Value(r.text)) << r.key;
    EXPECT_EQ(elite->_cmd_list.at(r.key).rsp, r.rsp) << r.key;
  }

  auto mirel = make<FennicMirel>(14);
  // The slot edition holds both a bare INIT under _initBFRed and INIT 0 under _initBF.
  Row mirelRows[] = {
      {"_initBFRed", "INIT", RspType::RSP_INT},
      {"_getCali", "GET_CALI_TABLE", RspType::RSP_STRING},
      {"_setBeam", "SETBEAM", RspType::RSP_INT},
      {"_disableSlot", "DISable_SLOT", RspType::RSP_INT},
      {"_setPLOFreq", "PLO_FREQ_CTRL", RspType::RSP_INT},
      {"_getLOStatus", "GET_LO_STATUS", RspType::RSP_STRING},
      {"_getRefConfig", "GET_REF_CONFIG", RspType::RSP_STRING},
      {"_setExtTR", "Rel_TR", RspType::RSP_INT},
      {"_queryExtTR", "QUERY_TR_Rel_STatus?", RspType::RSP_BOOL},
      {"_setAmpIC", "AMP_IC_CTRL", RspType::RSP_INT},
      {"_setUdicTXAtt", "TX_USER_ATT", RspType::RSP_INT},
      {"_setUdicRXAtt", "RX_USER_ATT", RspType::RSP_INT},
      {"_initBF", "INIT 0", RspType::RSP_INT},
      {"_setAllChannel", "ALL_VIRTUAL_CH_CTRL", RspType::RSP_INT},
  };
  for (const auto& r : mirelRows) {
    EXPECT_EQ(mirel->_cmd_list.at(r.key).cmd, Value(r.text)) << r.key;
    EXPECT_EQ(mirel->_cmd_list.at(r.key).rsp, r.rsp) << r.key;
  }
}

TEST_F(FennicDevice, ChipModeReplyAtConstruction) {
  // Each row gives the simulator's raw chip-mode reply, or none to let it generate one from the
  // set modes (lower-cased when lower is set). It also gives the mode the base must read, or none
  // when construction must throw.
  struct Row {
    std::optional<std::string> reply;  // none: refused
    bool lower;
    std::optional<FennicRFMode> mode;  // none: construction fails
  } rows[] = {
      {"TDD,RX", false, FennicRFMode::RX},
      {"A,B,standby", false, FennicRFMode::STANDBY},
      {std::nullopt, true, FennicRFMode::TX},  // generated lower-case name
      {"TDD,SLEEP", false, FennicRFMode::SLEEP},
      {"TDD,FOO", false, std::nullopt},
      {"TDD,2", false, std::nullopt},  // the base reads a name, not a number
  };
  // The generated row reads TX from the first slot's 1. Accepted rows show that the last comma
  // field is read as a name, in either case.
  sim.setModes({1, 0, 0, 0});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply.value_or("(generated)"));
    sim.setModeReply(r.reply);
    sim.setModeNamesLower(r.lower);
    if (r.mode) {
      EXPECT_EQ(make<Fennic>(12)->_rf_mode, Value(*r.mode));
    } else {
      // An unknown name, or a number where a name is expected, makes construction throw rather
      // than fall back to a default.
      EXPECT_THROW(make<Fennic>(12), Error);
    }
  }
  // The canned reply is cleared so that the refusal below comes from the queued fault and not from
  // a stored reply.
  sim.setModeReply(std::nullopt);
  sim.failNext("QUERY_TDD", VexaSim::Fault::Refuse);
  // A refused chip-mode query does not fail construction; the mode is left at STANDBY.
  EXPECT_EQ(make<Fennic>(12)->_rf_mode, Value(FennicRFMode::STANDBY));
}

// ---- chip mode and A/B index ---------------------------------------------------------------

TEST_F(FennicDevice, ChipModeConvertsMembersByNameAndQueriesOtherwise) {
  auto dev = make<FennicEvb>(12);
  const std::size_t mark = sim.commandCount();
  struct Row {
    Value mode;
    ICMode ic;
  } rows[] = {
      {Value(FennicRFMode::RX), ICMode::RX},      {Value(FennicRFMode::STANDBY), ICMode::STANDBY},
      {Value(RFMode::TX), ICMode::TX},            {Value(RFMode::RX), ICMode::RX},
      {Value(ICMode::SLEEP), ICMode::SLEEP},      {Value(FennicRFMode::SLEEP), ICMode::SLEEP},
  };
  // A member of FennicRFMode, RFMode or ICMode converts to the ICMode of the same name, with no
  // device query.
  for (const auto& r : rows) EXPECT_EQ(dev->_getICRFMode(r.mode), r.ic) << r.mode.repr();
  EXPECT_THROW(dev->_getICRFMode(Value(1)), TypeError);  // a number has no member name
  EXPECT_EQ(sim.commandCount(), mark);  // a conversion sends nothing

  // Invoked by name without a mode, the method queries the device. A slot_bit keyword is sent as
  // the query's argument, and without it the plain query goes out.
  sim.setModeReply("TDD,RX");
  Args a;
  a.kw.set(Value("slot_bit"), Value(3));
  EXPECT_EQ(dev->invoke("_getICRFMode", a), Value(ICMode::RX));
  EXPECT_EQ(dev->invoke("_getICRFMode", {}), Value(ICMode::RX));
  EXPECT_EQ(since(mark), (std::vector<std::string>{w::queryTdd("3"), w::queryTdd()}));

  sim.setModeReply(std::nullopt);
  // A refused query is the record; getRFMode returns it and keeps the mode.
  dev->_rf_mode = Value(FennicRFMode::TX);
  // Two refusals are queued: one for the by-name call and one for the query inside getRFMode.
  sim.failNext("QUERY_TDD", VexaSim::Fault::Refuse, 2);
  const Value failed = dev->invoke("_getICRFMode", {});
  ASSERT_TRUE(failed.isRecord());
  EXPECT_FALSE(failed.asRecord().ok());
  EXPECT_FALSE(dev->getRFMode().ok());
  // Neither refusal overwrites the cached _rf_mode.
  EXPECT_EQ(dev->_rf_mode, Value(FennicRFMode::TX));
  // The box's hook cannot return a record: a refused query is an error there.
  sim.failNext("QUERY_TDD", VexaSim::Fault::Refuse);
  // Called directly with no mode, the refusal surfaces as a RuntimeError instead of a record.
  EXPECT_THROW(dev->_getICRFMode(), RuntimeError);
}

// A field the device cannot read (a number in exponent form, one beyond the
// range of its fields) gets the device's refusal, changes nothing it holds,
// and the device goes on answering. A chain command it refused is not read
// back as the configuration either.
TEST_F(FennicDevice, CommandWithAnUnreadableFieldIsRefusedAndTheDeviceAnswersOn) {
  // A raw connection of its own sends the malformed commands directly, bypassing the device
  // classes' argument handling.
  TCPConn c(sim.ip(), sim.port());
  ASSERT_TRUE(c.initConnection());
  // Each command carries one field in exponent form or with more digits than the simulator's
  // fields take.
  for (const std::string& cmd : {
           w::queryTdd("1e+30"),
           w::queryTdd("9223372036854775807"),
           w::withArg("QUERY_MODULE_CH_CONFIG", "99999999999999999999"),
           w::withArg("Rel_TR", "1e+30"),
           std::string("SET_REF_CONFIG 99999999999999999999"),
           w::moduleCtrl("1,99999999999999999999"),
       }) {
    SCOPED_TRACE(cmd);
    // The refusal comes back as ERROR_SEND_CMD, and its message quotes the whole command. The
    // firmware query right after each one proves the connection still answers.
    EXPECT_EQ(c.sendCmd(Value(cmd), RspType::RSP_INT),
              RetType(RetCode::ERROR_SEND_CMD, "Wrong response(0xFF), please check cmd:" + cmd + " is valid or not"));
    EXPECT_EQ(c.sendCmd(Value(w::kFwVer), RspType::RSP_STRING), RetType::withData(Value("1.2.10")));
  }
  // None of the refused commands left a side effect: fast mode is off, the reference source is
  // unchanged, no module control was stored, and the TX configuration still reads as 26 zeros.
  EXPECT_FALSE(sim.fastMode());
  EXPECT_EQ(sim.refSource(), 0);
  EXPECT_TRUE(sim.chModuleCtrl().empty());
  EXPECT_EQ(c.sendCmd(Value(w::queryConfig(1)), RspType::RSP_STRING),
            RetType::withData(Value("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0")));

  // The chip-mode query with a slot beyond every field, as the library sends it.
  auto dev = make<FennicEvb>(12);
  Args a;
  // The slot is passed as a double. The library writes it as "1e+30" in the query, as the last
  // command shows, and gets the refusal as a record.
  a.kw.set(Value("slot_bit"), Value(1e30));
  const Value refused = dev->invoke("_getICRFMode", a);
  ASSERT_TRUE(refused.isRecord());
  EXPECT_EQ(refused.asRecord().RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(sim.commands().back(), w::queryTdd("1e+30"));
}

TEST_F(FennicDevice, ABValueIsThePolarisationValueMinusOne) {
  auto dev = make<FennicEvb>(12);
  // HORIZON gives 0, VERTICAL 1 and DUAL 2. A plain integer is read as a polarisation value, so 2
  // gives 1.
  EXPECT_EQ(dev->_getABValue(Value(POLARIZATION::HORIZON)), 0);
  EXPECT_EQ(dev->_getABValue(Value(POLARIZATION::VERTICAL)), 1);
  EXPECT_EQ(dev->_getABValue(Value(POLARIZATION::DUAL)), 2);
  EXPECT_EQ(dev->_getABValue(Value(2)), 1);
  // 7 is not a polarisation value, so no subtraction happens and ValueError is thrown.
  EXPECT_THROW(dev->_getABValue(Value(7)), ValueError);
}

// ---- start-up ---------------------------------------------------------------------------------

TEST_F(FennicDevice, StartUpReadsBackBothModesAndSelectsTheDefaultKit) {
  // Mode 1 (TX) gets 0 to 25 and mode 2 (RX) gets 100 to 125. A field's value therefore shows its
  // index: for example, RX VERTICAL COM_STEP is field 21, read as 121.
  sim.setConfig(1, range(0, 26));
  sim.setConfig(2, range(100, 26));
  auto dev = make<FennicEvb>(12);
  const std::size_t mark = sim.commandCount();
  // A default-constructed RetType is the success record.
  ASSERT_EQ(dev->_instanceInit(), RetType());
  const auto sent = since(mark);
  std::vector<std::string> configs;
  for (const auto& c : sent)
    if (c.rfind("QUERY_MODULE_CH_CONFIG", 0) == 0) configs.push_back(c);
  EXPECT_EQ(configs, (std::vector<std::string>{w::queryConfig(1), w::queryConfig(2)}));
  // INIT 0 goes out before either read-back. The TX query (1) precedes the RX query (2).
  EXPECT_EQ(sent.front(), w::kInit0);
  EXPECT_EQ(dev->_dev_state, DevInitState::ST_INIT_OK);
  EXPECT_TRUE(dev->configKnown("TX"));
  EXPECT_TRUE(dev->configKnown("RX"));
  // The channel lists are indexed first by chip and then by row. Each inner list holds four
  // channel values.
  const ChannelConfig& h = dev->_dev_config.at("TX", "HORIZON");
  EXPECT_EQ(Value(h.DISABLE.at(0).at(0)), vals({0, 1, 2, 3}));
  EXPECT_EQ(dev->_dev_config.at("RX", "VERTICAL").COM_STEP.at(0).at(0), Value(121));

  // The default kit is the selected one: asked without a name it answers.
  RetType kit = dev->getKelvoInfo();
  ASSERT_TRUE(kit.ok()) << kit.str();
  const Value offsets(Dict{{"HORIZON", vals({180, 0, 0, 180})}, {"VERTICAL", vals({0, 0, 180, 180})}});
  EXPECT_EQ(kit.RetData["SPACING"], Value(List{Value(5.0), Value(5.0)}));
  EXPECT_EQ(kit.RetData["STEERING_H"], Value(List{Value(-60.0), Value(60.0)}));
  EXPECT_EQ(kit.RetData["STEERING_V"], Value(List{Value(60.0), Value(60.0)}));
  EXPECT_EQ(kit.RetData["OFFSET_TX"], offsets);
  EXPECT_EQ(kit.RetData["OFFSET_RX"], offsets);
  EXPECT_EQ(kit.RetData["TYPE"], Value(0));
  EXPECT_TRUE(dev->getKelvoInfo(std::string(Fennic::kDefaultKit)).ok());
}

TEST_F(FennicDevice, StartUpFailuresAndRefusedReadBacks) {
  auto dev = make<FennicEvb>(12);
  // A non-zero INIT reply ends start-up with ERROR_DEV_NOT_INIT before any configuration
  // read-back.
  sim.setInitReply(1);
  std::size_t mark = sim.commandCount();
  EXPECT_EQ(dev->_instanceInit().RetCode, RetCode::ERROR_DEV_NOT_INIT);
  // rfind at 0 returns npos unless the command starts with the prefix, so this checks that no
  // config query was sent.
  for (const auto& c : since(mark)) EXPECT_EQ(c.rfind("QUERY_MODULE_CH_CONFIG", 0), std::string::npos);

  // Both read-backs refused: the start-up still succeeds, with a warning per
  // mode, and neither configuration counts as known.
  sim.setInitReply(0);
  // Both read-backs are refused. The start-up result stays success, and only the log and
  // configKnown record the loss.
  sim.failNext("QUERY_MODULE_CH_CONFIG", VexaSim::Fault::Refuse, 2, 0, true);
  LogCapture log;
  EXPECT_EQ(dev->_instanceInit(), RetType());
  EXPECT_TRUE(log.contains("Operating config of TX not read back"));
  EXPECT_TRUE(log.contains("Operating config of RX not read back"));
  EXPECT_FALSE(dev->configKnown("TX"));
  EXPECT_FALSE(dev->configKnown("RX"));

  // A field that is no integer ends the start-up as an error.
  sim.setConfigGarbled(true);
  // Unlike a refusal, an unparsable field throws ValueError out of start-up instead of returning a
  // record.
  EXPECT_THROW(dev->_instanceInit(), ValueError);
}

// ---- read-back ------------------------------------------------------------------------------------

TEST_F(FennicDevice, OperatingConfigRows) {
  auto dev = make<FennicEvb>(12);
  ASSERT_EQ(dev->_instanceInit(), RetType());
  // The simulator's configs are set after start-up, so what follows comes from fresh queries. RX
  // is given 52 values, two chips' worth.
  sim.setConfig(1, range(0, 26));
  sim.setConfig(2, range(0, 52));
  // The RX table is captured so that it can be checked as untouched by the TX read.
  const Value rxBefore = dev->_dev_config.toValue()["RX"];

  // STANDBY and SLEEP are refused with ERROR_BF_RFMODE before anything is sent.
  for (FennicRFMode m : {FennicRFMode::STANDBY, FennicRFMode::SLEEP}) {
    const std::size_t mark = sim.commandCount();
    RetType r = dev->getOperatingConfig(Value(m));
    EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_RFMODE);
    EXPECT_EQ(r.msg(), name(m) + " not support get config, only TX/RX");
    EXPECT_EQ(sim.commandCount(), mark);
  }

  RetType tx = dev->getOperatingConfig(Value(1));  // an integer is a FennicRFMode value
  ASSERT_TRUE(tx.ok());
  // Each polarisation takes 13 fields per chip: DISABLE 0 to 3, GAIN 4 to 7, COM_STEP 8 and PHASE
  // 9 to 12 for HORIZON, then 13 to 25 for VERTICAL.
  EXPECT_EQ(tx.RetData["HORIZON"]["DISABLE"], Value(List{Value(List{vals({0, 1, 2, 3})})}));
  EXPECT_EQ(tx.RetData["HORIZON"]["GAIN"], Value(List{Value(List{vals({4, 5, 6, 7})})}));
  // COM_STEP has one value per chip, so it sits one list level shallower than the per-channel
  // fields.
  EXPECT_EQ(tx.RetData["HORIZON"]["COM_STEP"], Value(List{vals({8})}));
  EXPECT_EQ(tx.RetData["HORIZON"]["PHASE"], Value(List{Value(List{vals({9, 10, 11, 12})})}));
  EXPECT_EQ(tx.RetData["VERTICAL"]["DISABLE"], Value(List{Value(List{vals({13, 14, 15, 16})})}));
  EXPECT_EQ(tx.RetData["VERTICAL"]["COM_STEP"], Value(List{vals({21})}));
  EXPECT_EQ(tx.RetData["VERTICAL"]["PHASE"], Value(List{Value(List{vals({22, 23, 24, 25})})}));
  // The returned data is the same table now stored as TX in _dev_config.
  EXPECT_EQ(tx.RetData, dev->_dev_config.toValue()["TX"]);
  EXPECT_EQ(dev->_dev_config.toValue()["RX"], rxBefore);

  // 52 integers are accepted (the first block is this chip's).
  EXPECT_TRUE(dev->getOperatingConfig(Value(FennicRFMode::RX)).ok());
  EXPECT_EQ(sim.commands().back(), w::queryConfig(2));

  // A skew of -1 or +1 makes the TX reply 25 or 27 fields. Either one is a length error, and the
  // stored configuration is kept whole.
  for (int skew : {-1, 1}) {
    sim.setConfigLengthSkew(skew);
    const Value before = dev->_dev_config.toValue();
    RetType r = dev->getOperatingConfig(Value(FennicRFMode::TX));
    EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(r.msg(), "Response length not match, please check network transmission");
    EXPECT_EQ(dev->_dev_config.toValue(), before);
  }
  sim.setConfigLengthSkew(0);
  sim.failNext("QUERY_MODULE_CH_CONFIG", VexaSim::Fault::Refuse, 1, 0, true);
  EXPECT_EQ(dev->getOperatingConfig(Value(FennicRFMode::TX)).RetCode, RetCode::ERROR_SEND_CMD);
  // 9 is not a FennicRFMode value, so the conversion throws instead of returning a record.
  EXPECT_THROW(dev->getOperatingConfig(Value(9)), ValueError);
}

TEST_F(FennicDevice, MoreChipsThanTheReplyCoversIsALengthError) {
  auto dev = make<FennicEvb>(12);
  // Two chain entries make the device expect two chips' fields per mode, 52 in all.
  dev->_chain_ic_map = {1, 1};
  ASSERT_EQ(dev->_instanceInit(), RetType());  // replies of 26 cover one chip only
  EXPECT_FALSE(dev->configKnown("TX"));
  sim.setConfig(1, range(0, 52));
  RetType r = dev->getOperatingConfig(Value(FennicRFMode::TX));
  ASSERT_TRUE(r.ok());
  // The second chip's block starts at field 26, so its HORIZON DISABLE reads 26 to 29.
  EXPECT_EQ(Value(dev->_dev_config.at("TX", "HORIZON").DISABLE.at(1).at(0)), vals({26, 27, 28, 29}));
}

TEST_F(FennicDevice, OperatingStatusRows) {
  auto dev = make<FennicEvb>(12);
  // The values are parsed from the simulator's default status reply.
  RetType r = dev->getOperatingStatus();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sim.commands().back(), w::kStatus);
  EXPECT_EQ(r.RetData["temperature"], Value(80.84));
  EXPECT_EQ(r.RetData["pdet"]["horizon"], vals({2, 4, 4, 3}));
  EXPECT_EQ(r.RetData["power"]["vdd1v8"]["P"], Value(716));

  // Status lists of 15 and of 17 values are both refused with ERROR_BF_STATE rather than parsed
  // partly.
  for (int n : {15, 17}) {
    sim.setStatus(range(1, n));
    RetType bad = dev->getOperatingStatus();
    EXPECT_EQ(bad.RetCode, RetCode::ERROR_BF_STATE);
    EXPECT_EQ(bad.msg(), "FW returns the wrong numbers of operating status");
  }
  sim.failNext(w::kStatus, VexaSim::Fault::Refuse);
  EXPECT_EQ(dev->getOperatingStatus().RetCode, RetCode::ERROR_SEND_CMD);
}

TEST_F(FennicDevice, EliteAndSlotEditionsReadNoConfiguration) {
  auto elite = make<FennicElite>(13);
  auto mirel = make<FennicMirel>(14);
  const std::size_t mark = sim.commandCount();
  // Both editions return plain success and send nothing, and the Elite's configuration stays
  // unknown.
  EXPECT_EQ(elite->getOperatingConfig(Value(FennicRFMode::TX)), RetType());
  EXPECT_EQ(mirel->getOperatingConfig(Value(FennicRFMode::TX)), RetType());
  EXPECT_EQ(sim.commandCount(), mark);
  EXPECT_FALSE(elite->configKnown("TX"));
}

// ---- slot-based edition -----------------------------------------------------------------------------

TEST_F(FennicDevice, SlotInitialisationRows) {
  auto dev = make<FennicMirel>(14);
  // Before any slot start-up, the initialised-slot list is empty.
  EXPECT_EQ(dev->getInitStatus(), RetType::withData(Value(List{})));
  struct Row {
    List slots;
    std::uint64_t failBits;
    std::string sent;
    RetType result;
    bool warns;
  } rows[] = {
      {ints({1, 2, 3, 4}), 0, w::initSlots(15), RetType::withData(Value(ints({1, 2, 3, 4}))), false},
      {ints({1, 2, 3, 4}), 2, w::initSlots(15), RetType::withData(Value(ints({1, 3, 4}))), true},
      {ints({1, 2, 3, 4}), 15, w::initSlots(15), RetType(RetCode::ERROR_INIT_OBJECT, "all slots init failed"), false},
      // A failure bit outside the request names no slot of it.
      {ints({1, 2}), 4, w::initSlots(3), RetType::withData(Value(ints({1, 2}))), false},
      {List{}, 0, w::kInit0, RetType::withData(Value(List{})), false},
      {ints({1, 1}), 0, w::initSlots(1), RetType::withData(Value(ints({1}))), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(Value(r.slots).repr());
    sim.setInitFailBits(r.failBits);
    LogCapture log;
    // A warning is logged whenever the initialised slots differ from the request, including a
    // duplicate slot collapsed into one mask bit. If every requested slot fails, the result is
    // ERROR_INIT_OBJECT.
    EXPECT_EQ(dev->_initBF(r.slots), r.result);
    EXPECT_EQ(sim.commands().back(), r.sent);
    EXPECT_EQ(log.contains("Assign slots: "), r.warns);
    // A successful result becomes the stored init status, and a failed one clears it to an empty
    // list.
    EXPECT_EQ(dev->getInitStatus().RetData, r.result.ok() ? r.result.RetData : Value(List{}));
  }
  sim.setInitFailBits(2);
  LogCapture log;
  // allSlots() is the full request of slots 1 to 4, as the logged message shows.
  dev->_initBF(FennicMirel::allSlots());
  EXPECT_TRUE(log.contains("Assign slots: [1, 2, 3, 4], but only init slots: [1, 3, 4]"));
}

TEST_F(FennicDevice, SlotStartUpPutsTheInitialisedSlotsIntoStandby) {
  sim.setModes({1, 1, 1, 1});
  auto dev = make<FennicMirel>(14);
  // Failure bit 8 marks slot 4 as failed.
  sim.setInitFailBits(8);
  std::size_t mark = sim.commandCount();
  EXPECT_EQ(dev->_instanceInit(), RetType());
  // After INIT with mask 15, standby (0) is set only for mask 7, the three slots that started.
  // Slot 4 keeps its mode 1.
  EXPECT_EQ(since(mark), (std::vector<std::string>{w::initSlots(15), w::tdd(0, 7)}));
  EXPECT_EQ(sim.modes(), (std::array<int, 4>{0, 0, 0, 1}));
  EXPECT_EQ(dev->_dev_state, DevInitState::ST_COMM);  // left where the device base put it
  EXPECT_EQ(dev->getInitStatus().RetData, Value(ints({1, 2, 3})));

  sim.setInitFailBits(15);
  mark = sim.commandCount();
  // When every slot fails, the error is returned and no mode command follows the INIT.
  EXPECT_EQ(dev->_instanceInit(), RetType(RetCode::ERROR_INIT_OBJECT, "all slots init failed"));
  EXPECT_EQ(since(mark), std::vector<std::string>{w::initSlots(15)});

  // Without slots, setRFMode targets mask 15, and TX goes out as mode value 1.
  EXPECT_EQ(dev->setRFMode(Value(FennicRFMode::TX)), RetType());
  EXPECT_EQ(sim.commands().back(), w::tdd(1, 15));
  EXPECT_EQ(dev->_rf_mode, Value(FennicRFMode::TX));
  Args a;
  // The positional form takes a mode value and a slot list. The duplicate slot 1 collapses to mask
  // 1.
  a.pos = {Value(2), Value(ints({1, 1}))};
  EXPECT_EQ(dev->invoke("setRFMode", a), Value(RetType()));
  EXPECT_EQ(sim.commands().back(), w::tdd(2, 1));
}

TEST_F(FennicDevice, RFModePerSlotRows) {
  sim.setModes({1, 1, 2, 2});
  auto dev = make<FennicMirel>(14);
  // Builds the expected per-slot answer, a dictionary keyed by slot number as a string.
  auto map = [](std::initializer_list<std::pair<const char*, int>> kv) {
    Dict d;
    for (const auto& [k, v] : kv) d.set(Value(k), Value(v));
    return Value(std::move(d));
  };
  struct Row {
    List slots;
    std::optional<std::string> reply;
    bool trailing;
    Value expect;
    std::vector<int> list;
  } rows[] = {
      {ints({1, 2, 3, 4}), std::nullopt, false, map({{"1", 1}, {"2", 1}, {"3", 2}, {"4", 2}}), {1, 1, 2, 2}},
      {ints({3, 4}), "2,", false, map({{"3", 2}, {"4", 2}}), {2}},
      {ints({3, 1}), std::nullopt, true, map({{"3", 1}, {"1", 2}}), {1, 2}},  // reply in slot order 1, 3
      {ints({1}), "0,3,1", false, map({{"1", 0}}), {0, 3, 1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(Value(r.slots).repr());
    sim.setModeReply(r.reply);
    sim.setTrailingComma(r.trailing);
    RetType got = dev->getRFModeSlots(r.slots);
    ASSERT_TRUE(got.ok()) << got.str();
    EXPECT_EQ(got.RetData, r.expect);
    EXPECT_EQ(Value(dev->_rf_mode_list), vals(r.list));
    // The first value of the mode list becomes _rf_mode.
    EXPECT_EQ(dev->_rf_mode, Value(enumFromInt<FennicRFMode>(r.list.front())));
  }
  sim.setModeReply(std::nullopt);
  sim.setTrailingComma(false);
  Args none;
  // The by-name call without arguments queries all four slots with mask 15 and returns the
  // per-slot map.
  EXPECT_EQ(dev->invoke("getRFMode", none).asRecord().RetData, map({{"1", 1}, {"2", 1}, {"3", 2}, {"4", 2}}));
  EXPECT_EQ(sim.commands().back(), w::queryTdd("15"));

  // Refused: the record, state kept. Not a chip mode, or nothing: an error.
  sim.failNext("QUERY_TDD", VexaSim::Fault::Refuse, 1, 0, true);
  EXPECT_FALSE(dev->getRFModeSlots(ints({1})).ok());
  // TX remains from the all-slot read just before, whose first value was 1.
  EXPECT_EQ(dev->_rf_mode, Value(FennicRFMode::TX));
  // A value outside the chip modes, an empty field and a non-number each throw rather than return
  // a record.
  for (const char* bad : {"7", ",", "x"}) {
    sim.setModeReply(std::string(bad));
    EXPECT_THROW(dev->getRFModeSlots(ints({1})), Error) << bad;
  }
}

TEST_F(FennicDevice, WebModeRelaysTheTimeOutsAndOpensNoConnection) {
  std::vector<std::string> relayed;
  // With a web callback installed, commands go to it instead of a socket. The command text arrives
  // as the second positional argument.
  webCallback = [&relayed](const Args& a) -> Value {
    const std::string cmd = a.pos.at(1).str();
    relayed.push_back(cmd);
    if (cmd == "QUERY_FW_VER") return Value("1.2.10");
    if (cmd == "QUERY_TDD") return Value("TDD,RX");
    // The per-slot chip-mode query answers 2 for the first slot, which becomes RX.
    if (cmd.rfind("QUERY_TDD ", 0) == 0) return Value("2,2,1,1");
    return Value(0);
  };
  auto elite = make<FennicElite>(13);
  // After its construction queries, the Elite relays its 10-second time-out and opens no
  // connection.
  EXPECT_EQ(relayed, (std::vector<std::string>{w::kFwVer, w::queryTdd(), "conn_param:10"}));
  EXPECT_EQ(elite->connection, nullptr);
  EXPECT_EQ(elite->_rf_mode, Value(FennicRFMode::RX));

  relayed.clear();
  auto mirel = make<FennicMirel>(14);
  EXPECT_EQ(relayed, (std::vector<std::string>{w::kFwVer, w::queryTdd("15"), "conn_param:20"}));
  EXPECT_EQ(mirel->connection, nullptr);
  EXPECT_EQ(mirel->_rf_mode, Value(FennicRFMode::RX));

  relayed.clear();
  auto evb = make<FennicEvb>(12);
  EXPECT_EQ(relayed, (std::vector<std::string>{w::kFwVer, w::queryTdd()}));  // keeps the default time-out
  // Nothing reached the simulator in any of the three constructions.
  EXPECT_EQ(sim.commandCount(), 0u);
}

TEST_F(FennicDevice, PolarisationSynthesisIsKeptAndNamed) {
  auto dev = make<FennicEvb>(12);
  // With nothing set, the synthesis reads as SYN_0.
  EXPECT_EQ(dev->_getPolarSynthesisName(), RetType::withData(Value(POLAR_SYNTHESIS::SYN_0)));
  struct Row {
    std::int64_t given;
    int stored;
    std::string line;
    Value name;
  } rows[] = {
      {-90, 270, "Set polarization synthesis to 270 -> ", Value(POLAR_SYNTHESIS::SYN_270)},
      {45, 45, "Set polarization synthesis to 045", Value("Unknown")},
      {720 + 90, 90, "Set polarization synthesis to 090 -> ", Value(POLAR_SYNTHESIS::SYN_90)},
  };
  for (const auto& r : rows) {
    LogCapture log;
    EXPECT_EQ(dev->invoke("_setPolarSynthesis", Args{List{Value(r.given)}}), Value(RetType()));
    EXPECT_TRUE(log.contains(r.line)) << r.line;
    // The arrow and name appear only when the stored angle has a POLAR_SYNTHESIS member. Otherwise
    // the name reads "Unknown".
    EXPECT_EQ(log.contains(" -> "), r.name.isEnum());
    EXPECT_EQ(dev->_getPolarSynthesis(), RetType::withData(Value(r.stored)));
    EXPECT_EQ(dev->_getPolarSynthesisName(), RetType::withData(r.name));
  }
}

TEST_F(FennicDevice, SetAllGainPhaseIsRefusedAndSendsNothing) {
  auto dev = make<FennicEvb>(12);
  ASSERT_EQ(dev->_instanceInit(), RetType());
  const Value ui = dev->_ui_config.toValue(), devCfg = dev->_dev_config.toValue();
  const std::size_t mark = sim.commandCount();
  Args a{List{Value(POLARIZATION::DUAL), Value(1.0), Value(2.0), Value(30.0)}};
  // Valid arguments get ERROR_METHOD_NOT_SUPPORT as a record.
  EXPECT_EQ(dev->invoke("setAllGainPhase", a),
            Value(RetType(RetCode::ERROR_METHOD_NOT_SUPPORT, "setAllGainPhase is not supported")));
  // A polarisation value of 9 throws ValueError rather than returning the refusal.
  EXPECT_THROW(dev->invoke("setAllGainPhase", Args{List{Value(9)}}), ValueError);
  // Neither call sent a command or changed the UI or device configuration.
  EXPECT_EQ(sim.commandCount(), mark);
  EXPECT_EQ(dev->_ui_config.toValue(), ui);
  EXPECT_EQ(dev->_dev_config.toValue(), devCfg);
}
