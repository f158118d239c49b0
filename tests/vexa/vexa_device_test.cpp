// The beamformer box object against its simulator: construction, command
// table, firmware gates, start-up, RF mode and the forwarded table-manager
// operations.
#include <gtest/gtest.h>

#include "core/utils.hpp"
#include "vexa/vexa_fixture.hpp"

using namespace plvcore;
using namespace plvcore::testing;
using plvcore::vaqdev::ChannelConfig;
using plvcore::vaqdev::ICMode;
using plvcore::vaqdev::Vexa;

namespace {

// Reuses VexaTest unchanged, so each test here starts with a fresh simulator and the make<T>
// helper under its own suite name.
class VexaDevice : public VexaTest {};

// A dual test model whose default kit construction always returns ERROR_BF_KELVO with "no kit", so
// start-up fails exactly at the kit step.
class BrokenKit : public TestDual {
  PLVCORE_OPS()
  RetType _constructDefaultKelvo() override { return RetType(RetCode::ERROR_BF_KELVO, "no kit"); }
};
PLVCORE_DEFINE_OPS(BrokenKit, TestDual) {}

// Derives straight from Vexa rather than a dual test model, so it sets up a dual layout but has no
// dual kit maker of its own, and start-up fails when it reaches the kit table.
class PlainDual : public Vexa {
  PLVCORE_OPS()
  void construct(const vaqdev::DeviceArgs& a) override {
    // The base construct runs first, so these three assignments replace its defaults (an empty
    // chain map and pre-load off, as the first test shows).
    Vexa::construct(a);
    _num_polarization = 2;
    _chain_ic_map = {1};
    _pre_load_table = true;
  }
};
PLVCORE_DEFINE_OPS(PlainDual, Vexa) {}

// The slot edition's conversion: slot n adds bit n - 1.
class Slotted : public TestDual {
  PLVCORE_OPS()
  std::int64_t _convertDictToList(const List& slots) override {
    std::int64_t mask = 0;
    for (const auto& s : slots) mask += std::int64_t{1} << (s.asInt() - 1);
    return mask;
  }
};
PLVCORE_DEFINE_OPS(Slotted, TestDual) {}

TEST_F(VexaDevice, ConstructionSetsDefaultsAndQueriesTheFirmware) {
  auto dev = make<Vexa>();
  EXPECT_EQ(dev->_getRFLayout(), std::make_tuple(1, 1, 4));
  EXPECT_EQ(dev->_freq, Value(28));
  EXPECT_TRUE(dev->_freq.isInt());
  EXPECT_TRUE(dev->_rf_mode.isNone());
  EXPECT_EQ(dev->_kelvo_name, "");
  EXPECT_TRUE(dev->_dfu_support);
  EXPECT_EQ(dev->_ic_order, (std::vector<int>{0}));
  EXPECT_TRUE(dev->_chain_ic_map.empty());
  EXPECT_EQ(dev->_beam_storage_limit, 64);
  EXPECT_EQ(dev->_beam_saving_count, 2);
  EXPECT_FALSE(dev->_pre_load_table);
  EXPECT_TRUE(dev->_load_beam_table);
  EXPECT_EQ(dev->_fw_ver, VER("1.2.10"));
  EXPECT_EQ(sim.commands(), (std::vector<std::string>{"QUERY_FW_VER"}));
  EXPECT_TRUE(cap->contains("debug|D1|DevVexa init"));
  EXPECT_TRUE(cap->contains("info|D1|FW: 1.2.10"));

  // A model that changes the board count keeps the order computed before.
  auto two = make<TestTwoChain>("D2");
  EXPECT_EQ(two->_ic_order, (std::vector<int>{0}));
}

TEST_F(VexaDevice, CommandTableAddsTheNineEntriesAndKeepsTheBase) {
  auto dev = make<Vexa>();
  struct Entry {
    const char* key;
    const char* text;
    RspType rsp;
  } entries[] = {
      {"_initBF", "INIT 0", RspType::RSP_INT},
      {"_setDFUMode", "IAPEnable 1", RspType::RSP_INT},
      {"_queryTCEnable", "QUERY_TC_SWITCH", RspType::RSP_INT},
      {"_queryTCConfig", "QUERY_TC_PARAMS", RspType::RSP_STRING},
      {"_queryTDBS", "QUERY_TDBS_SWITCH", RspType::RSP_BOOL},
      {"_queryFBS", "QUERY_FBS_SWITCH", RspType::RSP_BOOL},
      {"_queryExtSPI", "QUERY_ExternalSPI?", RspType::RSP_BOOL},
      {"_setExtSPI", "ExternalSPI:EN_", RspType::RSP_INT},
      {"_setFastBeamMode", "FAST_BEAM_MODE_", RspType::RSP_INT},
      {"_qHWVer", "QUERY_HW_VER", RspType::RSP_STRING},
      {"_qMAC", "QUERY_MAC", RspType::RSP_STRING},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.key);
    // SCOPED_TRACE above labels any failure with the entry's key, so one bad row points to itself.
    const auto& got = dev->_cmd_list.at(e.key);
    EXPECT_EQ(got.cmd, Value(e.text));
    EXPECT_EQ(got.rsp, e.rsp);
  }
  // Entries are operations by name; an argument joins the text directly.
  Value r = dev->invoke("_setFastBeamMode", Args{Value(true)});
  EXPECT_EQ(r.asRecord(), RetType::withData(Value(0)));
  EXPECT_EQ(sim.commands().back(), "FAST_BEAM_MODE_1");
  EXPECT_TRUE(sim.tdbsSwitch());
}

TEST_F(VexaDevice, UnreadableFirmwareCountsAsOldFirmware) {
  // Only the next firmware query is refused. The second model below fails by content instead: a
  // version string with no number.
  sim.failNext("QUERY_FW_VER", VexaSim::Fault::Refuse);
  auto refused = make<TestLite>("D1");
  EXPECT_EQ(refused->_fw_ver, VER("0.0.0"));
  EXPECT_TRUE(cap->contains("info|D1|FW: 0.0.0"));

  sim.setFwVersion("unknown");
  auto noNumber = make<TestLite>("D2");
  EXPECT_EQ(noNumber->_fw_ver, VER("0.0.0"));
  // Every gate answers as for old firmware.
  EXPECT_EQ(noNumber->queryMAC(), RetType::withData(Value("unknown")));
  EXPECT_EQ(noNumber->_loadBeamPatternTable(), RetType());
  EXPECT_EQ(noNumber->_beam_mgt, nullptr);
}

// Each row gives a firmware version and whether each identity query reaches the box. On a single
// model the MAC is asked from 1.2.10 and the hardware version from 1.2.11. A dual model asks both
// even at 1.0.0.
TEST_F(VexaDevice, FirmwareGatesOfTheIdentityQueries) {
  sim.setHwVersion("HW-7");
  sim.setMac("AA:BB");
  struct Case {
    const char* fw;
    bool dual;
    bool hwAsks, macAsks;
  } cases[] = {
      {"1.2.9", false, false, false},
      {"1.2.10", false, false, true},
      {"1.2.11", false, true, true},
      {"1.0.0", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fw) + (c.dual ? " dual" : ""));
    sim.setFwVersion(c.fw);
    // make<TestDual> returns a pointer to the derived type, so it is converted to shared_ptr<Vexa>
    // to give both branches of the conditional one type.
    std::shared_ptr<Vexa> dev = c.dual ? std::shared_ptr<Vexa>(make<TestDual>()) : make<TestLite>();
    // The count is taken after construction, which already sent QUERY_FW_VER, so commandsSince
    // holds only what the two identity queries sent.
    const std::size_t before = sim.commands().size();
    EXPECT_EQ(dev->queryHWVer(), RetType::withData(Value(c.hwAsks ? "HW-7" : "unknown")));
    EXPECT_EQ(dev->queryMAC(), RetType::withData(Value(c.macAsks ? "AA:BB" : "unknown")));
    std::vector<std::string> sent = sim.commandsSince(before);
    std::vector<std::string> want;
    if (c.hwAsks) want.push_back("QUERY_HW_VER");
    if (c.macAsks) want.push_back("QUERY_MAC");
    EXPECT_EQ(sent, want);
  }
  // A failed query passes through unchanged.
  sim.setFwVersion("1.2.11");
  sim.failNext("QUERY_MAC", VexaSim::Fault::Refuse);
  RetType r = make<TestLite>()->queryMAC();
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  // rfind at position 0 is a prefix test, so the hex code after "0x" is not pinned.
  EXPECT_EQ(r.msg().rfind("Wrong response(0x", 0), 0u) << r.msg();
}

TEST_F(VexaDevice, StartUpBuildsTheConfigurationAndTheManagers) {
  // The file is for D1 at 28 GHz, matching the default _freq, so start-up finds a calibration
  // table.
  writeCali("D1", "28");
  auto dev = make<TestLite>();
  RetType r = dev->_instanceInit();
  EXPECT_EQ(r, RetType());
  // A success carries no message at all, not even an empty one.
  EXPECT_FALSE(r.RetMsg.has_value());
  EXPECT_EQ(dev->_dev_state, DevInitState::ST_INIT_OK);
  ASSERT_NE(dev->_cali_mgt, nullptr);
  ASSERT_NE(dev->_kelvo_mgt, nullptr);
  EXPECT_EQ(dev->_beam_mgt, nullptr);
  // Nothing parsed, nothing pushed: only the init command went out.
  EXPECT_EQ(sim.commands(), (std::vector<std::string>{"QUERY_FW_VER", "INIT 0"}));
  // The first chip's TC list is wrapped twice, so its repr has the same nesting as the logged
  // default on the next line.
  EXPECT_EQ(Value(List{Value(List{dev->TC_config.at(0).at(0)})}).repr(), "[[[8, 6, 2, 11]]]");
  EXPECT_TRUE(cap->contains("debug|D1|Default TC config: [[[8, 6, 2, 11]]]"));
  EXPECT_TRUE(cap->contains("info|D1|Device D1 init done"));

  // One chain holding one chip of four channels, the same shape fillConfigData counts as 4
  // positions.
  const ChannelConfig zeros = ChannelConfig::zeros({1}, 4);
  for (const char* mode : {"TX", "RX"}) {
    EXPECT_EQ(dev->_dev_config.at(mode), zeros);
    EXPECT_EQ(dev->_ui_config.at(mode), zeros);
  }
  // GAIN nests chain, chip, channel; COM_STEP has one value per chip, so it is one level
  // shallower.
  EXPECT_EQ(dev->_dev_config.toValue()["TX"]["GAIN"].repr(), "[[[0, 0, 0, 0]]]");
  EXPECT_EQ(dev->_dev_config.toValue()["TX"]["COM_STEP"].repr(), "[[0]]");
  // A single-polarisation model has no polarisation level, so naming HORIZON throws KeyError.
  EXPECT_THROW(dev->_dev_config.at("TX", "HORIZON"), KeyError);

  // The two configurations and the TC tables are independent.
  dev->_ui_config.at("TX").PHASE[0][0][1] = Value(45);
  EXPECT_EQ(dev->_dev_config.at("TX").PHASE[0][0][1], Value(0));
  dev->TC_config[0][0].items()[0] = Value(31);
  EXPECT_EQ(dev->TC_config_defalut[0][0].items()[0], Value(8));

  // A second start-up rebuilds the model, makes new table managers and
  // keeps the beam manager and the RF mode.
  ASSERT_TRUE(dev->setRFMode(RFMode::RX).ok());
  RetType set = dev->setOperatingFreq(28);
  ASSERT_TRUE(set.ok()) << set.str();
  writeKit("K1");
  ASSERT_TRUE(dev->getKelvoList().ok());
  ASSERT_EQ(dev->selectKelvo("K1"), RetType());
  auto* beam = dev->_beam_mgt.get();
  ASSERT_NE(beam, nullptr);
  // After the rerun the beam manager is the same object and the kit manager is new with nothing
  // selected, while the device still names K1. The UI config is zero again and TC_config is back
  // at its defaults.
  ASSERT_EQ(dev->_instanceInit(), RetType());
  EXPECT_EQ(dev->_beam_mgt.get(), beam);
  EXPECT_EQ(dev->_kelvo_mgt->_kelvo_name(), "");  // a new kit manager, nothing selected
  EXPECT_EQ(dev->_kelvo_name, "K1");
  EXPECT_EQ(dev->_ui_config.at("TX"), zeros);
  EXPECT_EQ(dev->TC_config.at(0).at(0), Value(List{Value(8), Value(6), Value(2), Value(11)}));
  EXPECT_EQ(dev->_rf_mode, Value(RFMode::RX));
}

TEST_F(VexaDevice, StartUpRefusals) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    RetType want;
  } cases[] = {
      {"error code", [&] { sim.setInitReply(3); },
       RetType(RetCode::ERROR_DEV_NOT_INIT, "Init failed, dev error code: 3")},
      {"refused", [&] { sim.failNext("INIT 0", VexaSim::Fault::Refuse); },
       RetType(RetCode::ERROR_SEND_CMD, "Wrong response(0xff)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = make<TestLite>();
    // The fault is arranged after construction, so the firmware query during make is unaffected
    // and only start-up meets it.
    c.arrange();
    RetType r = dev->_instanceInit();
    EXPECT_EQ(r.RetCode, c.want.RetCode);
    // Only 17 characters are compared: "Init failed, dev " and "Wrong response(0x" are each 17
    // long, so the error number and hex code that follow are not pinned.
    EXPECT_EQ(r.msg().substr(0, 17), c.want.msg().substr(0, 17)) << r.msg();
    // A refused start-up stays at ST_COMM and builds no manager, configuration or TC table.
    EXPECT_EQ(dev->_dev_state, DevInitState::ST_COMM);
    EXPECT_EQ(dev->_cali_mgt, nullptr);
    EXPECT_TRUE(dev->_dev_config.empty());
    EXPECT_TRUE(dev->TC_config.empty());
    // setInitReply persists, so it is reset to keep the error code from reaching the next case.
    sim.setInitReply(0);
  }
}

TEST_F(VexaDevice, StartUpWithAFailingLoadStopsThere) {
  // A dual model makes its kit at start-up; a broken kit step leaves the
  // state at the kit table.
  auto dev = make<BrokenKit>();
  // The kit step's own error record comes back unchanged, and the state stays at the kit table
  // where it stopped.
  EXPECT_EQ(dev->_instanceInit(), RetType(RetCode::ERROR_BF_KELVO, "no kit"));
  EXPECT_EQ(dev->_dev_state, DevInitState::ST_KELVO_TABLE);

  // A box without a dual kit maker: the failure is caught with the state's name.
  auto plain = make<PlainDual>("D2");
  EXPECT_EQ(plain->_instanceInit(),
            RetType(RetCode::ERROR_DEV_NOT_INIT, "Exception during init state: ST_KELVO_TABLE"));
}

TEST_F(VexaDevice, DualModelHasIndependentPolarisationBranches) {
  auto dev = make<TestDual>();
  ASSERT_EQ(dev->_instanceInit(), RetType());
  // A dual model nests each mode under HORIZON and VERTICAL, so asking for a mode without a
  // polarisation throws.
  EXPECT_EQ(dev->_dev_config.modes(), (std::vector<std::string>{"TX", "RX"}));
  EXPECT_EQ(dev->_dev_config.polarisations("TX"), (std::vector<std::string>{"HORIZON", "VERTICAL"}));
  EXPECT_THROW(dev->_dev_config.at("TX"), KeyError);
  // The calibration load filled the gains of both polarisations with the
  // upper end of each range; no TC command goes to a dual device.
  EXPECT_EQ(dev->_ui_config.at("TX", "HORIZON").GAIN[0][0][3], Value(5.0));
  EXPECT_EQ(dev->_ui_config.at("RX", "VERTICAL").GAIN[0][0][0], Value(9.0));
  // The loaded gains go only into the UI configuration; the device configuration stays zero.
  EXPECT_EQ(dev->_dev_config.at("TX", "HORIZON").GAIN[0][0][0], Value(0));
  // A write to one mode/polarisation branch must not show in any other branch.
  dev->_dev_config.at("TX", "HORIZON").PHASE[0][0][0] = Value(7);
  EXPECT_EQ(dev->_dev_config.at("TX", "VERTICAL").PHASE[0][0][0], Value(0));
  EXPECT_EQ(dev->_dev_config.at("RX", "HORIZON").PHASE[0][0][0], Value(0));
  // The TC switch is queried once during start-up, yet no TC chain is ever pushed to the
  // simulator.
  EXPECT_EQ(sim.count("QUERY_TC_SWITCH"), 1u);
  EXPECT_TRUE(sim.tcChains().empty());
}


// The rows run in order on one device, so each stored value follows from the earlier rows: the
// rejected 5 keeps the TX that integer 0 stored just before. Integers 0 and 1 map to RFMode TX and
// RX, sent as "TDD 1" and "TDD 2". A FennicRFMode member is kept in its own enumeration.
TEST_F(VexaDevice, RFModeCommandsAndResults) {
  struct Case {
    Value mode;
    const char* sent;  // nullptr: nothing sent
    RetType want;
    Value stored;
  } cases[] = {
      {Value(RFMode::TX), "TDD 1", RetType(), Value(RFMode::TX)},
      {Value(1), "TDD 2", RetType(), Value(RFMode::RX)},
      {Value(0), "TDD 1", RetType(), Value(RFMode::TX)},
      {Value(5), nullptr, RetType(RetCode::ERROR_BF_RFMODE, "[Exception] Invalid RF mode: 5"), Value(RFMode::TX)},
      // A member of the multi-chip enumeration is used as it is.
      {Value(FennicRFMode::STANDBY), "TDD 0", RetType(), Value(FennicRFMode::STANDBY)},
  };
  auto dev = make<TestLite>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.repr());
    // Comparing the command count before and after shows whether exactly one command or none was
    // sent.
    const std::size_t before = sim.commandCount();
    EXPECT_EQ(dev->setRFMode(c.mode), c.want);
    EXPECT_EQ(sim.commandCount() - before, c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(sim.commands().back(), c.sent);
    }
    EXPECT_EQ(dev->_rf_mode, c.stored);
    // Also compares the enumeration the stored member belongs to, so RFMode and FennicRFMode
    // members are told apart.
    EXPECT_EQ(dev->_rf_mode.asEnum().type, c.stored.asEnum().type);
  }
  EXPECT_TRUE(cap->contains("info|D1|[D1] Set RF mode: TX"));
}

TEST_F(VexaDevice, RFModeRefusalsKeepTheStoredMode) {
  auto dev = make<TestLite>();
  ASSERT_EQ(dev->setRFMode(RFMode::RX), RetType());

  // An integer reply is quoted in the message as "return error: 1". The refusal below is quoted by
  // its code name instead.
  sim.failNext("TDD", VexaSim::Fault::Integer, 1, 1, true);
  EXPECT_EQ(dev->setRFMode(RFMode::TX),
            RetType(RetCode::ERROR_BF_RFMODE, "[D1] Set RF mode: TX to device and return error: 1"));
  sim.failNext("TDD", VexaSim::Fault::Refuse, 1, 0, true);
  EXPECT_EQ(dev->setRFMode(RFMode::TX),
            RetType(RetCode::ERROR_BF_RFMODE, "[D1] Set RF mode: TX to device and return error code: ERROR_SEND_CMD"));
  // A slot list needs the slot edition's conversion; a box has none.
  const std::size_t before = sim.commandCount();
  // On a box the slot list turns the mode into 0, which is rejected as invalid before anything is
  // sent.
  EXPECT_EQ(dev->setRFMode(RFMode::TX, List{Value(1)}),
            RetType(RetCode::ERROR_BF_RFMODE, "[Exception] Invalid RF mode: 0"));
  EXPECT_EQ(sim.commandCount(), before);
  // After the three failures the stored mode is still RX, and the simulator holds only the one
  // accepted TDD 2.
  EXPECT_EQ(dev->getRFMode(), RetType::withData(Value(RFMode::RX)));
  EXPECT_EQ(sim.tddModes(), (std::vector<int>{2}));

  // By name: slots must be a list or none, the mode a member or an integer.
  EXPECT_THROW(dev->invoke("setRFMode", Args{Value(0), Value("1")}), TypeError);
  EXPECT_THROW(dev->invoke("setRFMode", Args{Value("TX")}), TypeError);
  Value byName = dev->invoke("setRFMode", Args{List{Value(0)}, Dict{{"slots", Value()}}});
  EXPECT_EQ(byName.asRecord(), RetType());
}

// A field the box cannot read (a number in exponent form, one beyond the
// range of its fields, a field missing) gets the box's refusal, changes
// nothing it holds, and the box goes on answering.
TEST_F(VexaDevice, CommandWithAnUnreadableFieldIsRefusedAndTheBoxAnswersOn) {
  // A raw connection without a device model, so each command reaches the simulator exactly as
  // written.
  TCPConn c(sim.ip(), sim.port());
  ASSERT_TRUE(c.initConnection());
  for (const char* cmd : {
           "TC_MODULE_CTRL_ 1,0,8,6,2,9223372036854775807",
           "TC_MODULE_CTRL_ 1",
           "TDD 1e+30",
           "TDD 99999999999999999999",
           "TDD",
           "MODULE_READBACK:M1e+30",
           "MODULE_READBACK:M99999999999999999999",
           "MODULE_CTRL_ 1,1,1",  // one chip and no steps at all
       }) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(c.sendCmd(Value(cmd), RspType::RSP_INT),
              RetType(RetCode::ERROR_SEND_CMD, std::string("Wrong response(0xFF), please check cmd:") + cmd +
                                                   " is valid or not"));
    // After every refusal the firmware query still gets its normal answer, showing the link and
    // the box keep working.
    EXPECT_EQ(c.sendCmd(Value("QUERY_FW_VER"), RspType::RSP_STRING), RetType::withData(Value("1.2.10")));
  }
  EXPECT_TRUE(sim.tcChains().empty());
  EXPECT_TRUE(sim.tddModes().empty());
  EXPECT_TRUE(sim.moduleCtrl(1, 1).empty());
  // Readable fields are still taken.
  EXPECT_EQ(c.sendCmd(Value("TDD 2"), RspType::RSP_INT), RetType::withData(Value(0)));
  EXPECT_EQ(sim.tddModes(), (std::vector<int>{2}));
}

TEST_F(VexaDevice, SlotListGoesThroughTheEditionsConversion) {
  auto dev = make<Slotted>();
  // The slot mask 1 + 2 = 3 from the conversion ends the sent command.
  EXPECT_EQ(dev->setRFMode(FennicRFMode::TX, List{Value(1), Value(2)}), RetType());
  EXPECT_EQ(sim.commands().back(), "TDD 1,1,3");
  // An integer on a dual device is a multi-chip mode.
  EXPECT_EQ(dev->setRFMode(0), RetType());
  EXPECT_EQ(dev->_rf_mode, Value(FennicRFMode::STANDBY));
  EXPECT_EQ(dev->_rf_mode.asEnum().type, "FennicRFMode");
  // The simulator recorded mask 3 for the slotted call and no mask for the call without slots.
  EXPECT_EQ(sim.tddSlotMasks(), (std::vector<std::optional<int>>{3, std::nullopt}));
}

TEST_F(VexaDevice, StoredModeAndChipMode) {
  auto dev = make<TestLite>();
  // Before any setRFMode the getter returns an error record and logs it, while the chip-mode
  // helper throws AttributeError instead.
  EXPECT_EQ(dev->getRFMode(), RetType(RetCode::ERROR_BF_RFMODE, "Please call setRFMode() first"));
  EXPECT_TRUE(cap->contains("error|D1|Please call setRFMode() first"));
  EXPECT_THROW(dev->_getICRFMode(), AttributeError);
  ASSERT_TRUE(dev->setRFMode(RFMode::TX).ok());
  EXPECT_EQ(dev->_getICRFMode(), ICMode::TX);
  // Given an explicit mode, the helper maps that mode rather than the stored one. Through invoke
  // with no arguments it uses the stored TX.
  EXPECT_EQ(dev->_getICRFMode(Value(RFMode::RX)), ICMode::RX);
  EXPECT_EQ(dev->_getICRFMode(Value(FennicRFMode::STANDBY)), ICMode::STANDBY);
  EXPECT_EQ(dev->invoke("_getICRFMode", Args{}), Value(ICMode::TX));
}

TEST_F(VexaDevice, FillConfigDataFollowsTheLayout) {
  struct Case {
    std::vector<int> chains;
    std::size_t written;
  } cases[] = {{{4}, 16}, {{1}, 4}, {{}, 0}, {{1, 1}, 8}};
  for (const auto& c : cases) {
    auto dev = make<Vexa>();
    dev->_chain_ic_map = c.chains;
    ChannelConfig cfg = ChannelConfig::zeros(c.chains, 4);
    dev->fillConfigData(cfg.GAIN, Value(7.5));
    std::size_t n = 0;
    for (const auto& chain : cfg.GAIN)
      for (const auto& chip : chain)
        for (const auto& v : chip) n += v == Value(7.5);
    EXPECT_EQ(n, c.written);
  }
  // A grid smaller than the layout fails on the first missing index.
  auto dev = make<Vexa>();
  // The map claims two chips but the grid holds one, so the write to chip index 1 throws
  // std::out_of_range.
  dev->_chain_ic_map = {2};
  ChannelConfig small = ChannelConfig::zeros({1}, 4);
  EXPECT_THROW(dev->fillConfigData(small.GAIN, Value(1)), std::out_of_range);
}

TEST_F(VexaDevice, RFLayoutReportCarriesTheLabel) {
  auto dev = make<Vexa>();
  // The flag is set through a static member of Utils, so it is cleared right after the call to
  // keep it out of later tests.
  Utils::setFromLib(true);
  Value layout = dev->invoke("_getRFLayout", Args{});
  Utils::setFromLib(false);
  EXPECT_EQ(layout, Value::tuple({Value(1), Value(1), Value(4)}));
  EXPECT_TRUE(cap->contains("info|D1|RF layout: 1 * 1 * 4"));
}

TEST_F(VexaDevice, ForwardedOperationsReachTheManagerHeldAtCallTime) {
  auto dev = make<TestLite>();
  // No manager yet: a failure that is not a record.
  try {
    dev->invoke("getDR", Args{});
    FAIL() << "getDR without a manager must fail";
  } catch (const AttributeError& e) {
    EXPECT_STREQ(e.what(), "'NoneType' object has no attribute 'getDR'");
  }
  EXPECT_THROW(dev->invoke("getBeamPattern", Args{Value(0), Value(1)}), AttributeError);
  EXPECT_THROW(dev->selectKelvo("x"), AttributeError);

  writeCali("D1", "28");
  ASSERT_EQ(dev->_instanceInit(), RetType());
  ASSERT_EQ(dev->_loadCalibrationTable(true), RetType());
  // Each forwarded call below must equal calling this manager directly, with positional, keyword
  // (rf_mode) and default arguments alike.
  vaqdev::CalibrationTableManager& cali = *dev->_cali_mgt;
  EXPECT_EQ(dev->invoke("getDR", Args{Value(RFMode::TX)}).asRecord(), cali.getDR(Value(RFMode::TX)));
  EXPECT_EQ(dev->invoke("getDR", Args{List{}, Dict{{"rf_mode", Value(1)}}}).asRecord(), cali.getDR(Value(1)));
  EXPECT_EQ(dev->invoke("getDR", Args{}).asRecord(), cali.getDR());
  EXPECT_EQ(dev->invoke("getFrequencyList", Args{}).asRecord(), cali.getFrequencyList());
  EXPECT_EQ(dev->invoke("queryCaliTableVer", Args{}).asRecord(), RetType::withData(Value("3.0.0")));
  EXPECT_EQ(dev->invoke("checkCaliTableLocation", Args{}).asRecord(), cali.checkCaliTableLocation());
  EXPECT_EQ(dev->invoke("getCOMDR", Args{}).asRecord(), cali.getCOMDR());
  EXPECT_EQ(dev->invoke("getELEDR", Args{}).asRecord(), cali.getELEDR());
  // An unknown keyword name is a TypeError, not an error record.
  EXPECT_THROW(dev->invoke("getDR", Args{List{}, Dict{{"mode", Value(1)}}}), TypeError);

  // A new start-up: the next call reaches the new kit manager.
  writeKit("K1");
  // The kit manager lists files when asked, so K1 shows before K2 is written.
  EXPECT_EQ(dev->invoke("getKelvoList", Args{}).asRecord(), RetType::withData(Value(List{Value("K1")})));
  writeKit("K2");
  // After the rerun the list has both kits, so invoke reached the newly built kit manager rather
  // than one held from before.
  ASSERT_EQ(dev->_instanceInit(), RetType());
  EXPECT_EQ(dev->invoke("getKelvoList", Args{}).asRecord(),
            RetType::withData(Value(List{Value("K1"), Value("K2")})));
  EXPECT_EQ(dev->invoke("getKelvoInfo", Args{List{}, Dict{{"kitName", Value("K2")}}}).asRecord(),
            dev->_kelvo_mgt->getKelvoInfo("K2"));
  // Without a kit name, getKelvoInfo answers with a kit error record.
  EXPECT_EQ(dev->invoke("getKelvoInfo", Args{}).asRecord().RetCode, RetCode::ERROR_BF_KELVO);
}

}  // namespace
