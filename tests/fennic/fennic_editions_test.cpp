// The elite and slot-based editions' own operations by name, against the
// simulated device: LO, channel and power switching, beams, frequency,
// calibration table, attenuations, slots, LO state, reference and fast mode.
#include <gtest/gtest.h>

#include "fennic/fennic_fixture.hpp"
#include "plvcore/errors.hpp"

using namespace plvcore;
using namespace plvcore::testing;
using namespace plvcore::vaqdev;
namespace w = plvcore::testing::fennwire;

namespace {

// Shorthand so rows can pass slot lists and value lists as plain ints.
List ints(std::initializer_list<int> v) { return fennInts(v); }

// A call by name; `kw` as name/value pairs.
RetType call(Device& dev, const char* op, List pos = {}, std::initializer_list<std::pair<const char*, Value>> kw = {}) {
  // Positional values go in as given and each keyword pair is set under its name. The reply is
  // read as a record, and an operation's throw reaches the test unchanged, which is what the
  // EXPECT_THROW lines rely on.
  Args a;
  a.pos = std::move(pos);
  for (const auto& [k, v] : kw) a.kw.set(Value(k), v);
  return dev.invoke(op, std::move(a)).asRecord();
}

// Mode and polarisation values are built once, so rows pass and compare the same enum values the
// operations take.
const Value TX(FennicRFMode::TX), RX(FennicRFMode::RX), STANDBY(FennicRFMode::STANDBY);
const Value H(POLARIZATION::HORIZON), V(POLARIZATION::VERTICAL), DUAL(POLARIZATION::DUAL);

}  // namespace

class FennicEditions : public FennicTest {};

// ---- shared: LO and fast mode ---------------------------------------------------------------

TEST_F(FennicEditions, LOFrequencyIsCutToKHzAndTheReplyChecked) {
  // Both editions share the LO operation, so each step runs against an elite (type 13) and a
  // slot-based (type 14) device on the same simulator.
  auto elite = make<FennicElite>(13);
  auto mirel = make<FennicMirel>(14, "M1");
  for (Device* dev : {static_cast<Device*>(elite.get()), static_cast<Device*>(mirel.get())}) {
    // Reply 0 is success. 900.9 goes out truncated to 900, not rounded, and a large whole number
    // goes out unchanged.
    sim.setSetReply("PLO_FREQ_CTRL", 0);
    EXPECT_EQ(call(*dev, "setLOFreq", {Value(900.9)}), RetType());
    EXPECT_EQ(sim.commands().back(), w::setLO("900"));
    EXPECT_EQ(call(*dev, "setLOFreq", {Value(24000000)}), RetType());
    EXPECT_EQ(sim.commands().back(), w::setLO("24000000"));
    // A non-zero reply becomes ERROR_UD_FREQ naming the serial and the reply. A refused command
    // gives the same code with "error code:" and the refusal's text after it, so only the prefix
    // is compared.
    sim.setSetReply("PLO_FREQ_CTRL", 5);
    EXPECT_EQ(call(*dev, "setLOFreq", {Value(900.9)}),
              RetType(RetCode::ERROR_UD_FREQ, "[" + dev->sn + "] Set LO: 900 to device and return error: 5"));
    sim.failNext("PLO_FREQ_CTRL", VexaSim::Fault::Refuse, 1, 0, true);
    RetType refused = call(*dev, "setLOFreq", {Value(1)});
    EXPECT_EQ(refused.RetCode, RetCode::ERROR_UD_FREQ);
    EXPECT_EQ(refused.msg().find("[" + dev->sn + "] Set LO: 1 to device and return error code: "), 0u) << refused.msg();
    // A boolean is no frequency and throws instead of returning a record.
    EXPECT_THROW(call(*dev, "setLOFreq", {Value(true)}), TypeError);
  }
  // Not an operation of the base editions.
  EXPECT_FALSE(make<FennicEvb>(12)->hasOperation("setLOFreq"));
}

TEST_F(FennicEditions, FastParallelModeSendsOnlyWhatChanges) {
  auto mirel = make<FennicMirel>(14);
  // The simulated device already reports fast mode on, so switching on sends only the state query
  // and nothing to change it.
  sim.setFastMode(true);
  std::size_t mark = sim.commandCount();
  EXPECT_EQ(call(*mirel, "setFastParallelMode", {Value(true)}), RetType());
  EXPECT_EQ(since(mark), std::vector<std::string>{w::kQueryTR});
  mark = sim.commandCount();
  // Switching off from on sends the query and then the relay command with 0, and the reply's 0
  // comes back as data.
  EXPECT_EQ(call(*mirel, "setFastParallelMode", {Value(false)}), RetType::withData(Value(0)));
  EXPECT_EQ(since(mark), (std::vector<std::string>{w::kQueryTR, w::relTR(0)}));
  EXPECT_FALSE(sim.fastMode());
  EXPECT_EQ(call(*mirel, "getFastParallelMode"), RetType::withData(Value(false)));
  // A refused query has no data and so never equals the request.
  sim.failNext(w::kQueryTR, VexaSim::Fault::Refuse);
  mark = sim.commandCount();
  // Even though the device is already off, the off command still goes out after the refused query.
  call(*mirel, "setFastParallelMode", {Value(false)});
  EXPECT_EQ(since(mark), (std::vector<std::string>{w::kQueryTR, w::relTR(0)}));
}

// ---- elite -----------------------------------------------------------------------------------------

TEST_F(FennicEditions, EliteSwitchesWholePolarisationsAndPowerGroups) {
  sim.setModes({1, 0, 0, 0});
  auto elite = make<FennicElite>(13);
  // Channel 0 with a polarisation switches the whole polarisation in one command. The call with no
  // arguments uses the stored _rf_mode, so setting it to RX changes what that command carries.
  EXPECT_EQ(call(*elite, "switchChannel", {Value(0), Value(true), V}), RetType());
  EXPECT_EQ(sim.commands().back(), w::switchPolar("1,1,1"));
  elite->_rf_mode = RX;
  EXPECT_EQ(call(*elite, "switchChannel"), RetType());
  EXPECT_EQ(sim.commands().back(), w::switchPolar("2,2,0"));
  std::size_t mark = sim.commandCount();
  // A single channel is refused before anything is sent, as the unchanged command count shows.
  RetType one = call(*elite, "switchChannel", {Value(3), Value(true), V});
  EXPECT_EQ(one.RetCode, RetCode::ERROR_CMD_PARAM);
  EXPECT_NE(one.msg().find("whole polarisations only"), std::string::npos);
  EXPECT_EQ(sim.commandCount(), mark);
  // A non-zero reply to the switch gives ERROR_CMD naming serial F1 and the mode sent.
  sim.setSetReply("SWITCH_TR_POLAR_CHS", 2);
  EXPECT_EQ(call(*elite, "switchChannel"),
            RetType(RetCode::ERROR_CMD, "[F1] Set all channel: RX to device and return error: 2"));

  // Both ends outside 1..16 are refused with the same message and send nothing. mark + 1 counts
  // only the switch with the non-zero reply above.
  for (int bad : {0, 17}) {
    EXPECT_EQ(call(*elite, "setPwrIC", {Value(bad)}),
              RetType(RetCode::ERROR_CMD_PARAM, "Invalid pwr_ic number, please in range of 1 ~ 16"));
  }
  EXPECT_EQ(sim.commandCount(), mark + 1);
  // The power switch returns the device's reply as data instead of checking it, so reply 4 still
  // comes back as a success record.
  sim.setSetReply("TEST_PWRIC_ALL", 4);
  EXPECT_EQ(call(*elite, "setPwrIC", {Value(16), Value(true)}), RetType::withData(Value(4)));  // not compared with 0
  EXPECT_EQ(sim.commands().back(), w::pwrIC("16,1"));
}

TEST_F(FennicEditions, EliteBeamReadsTheModeThenSendsTheShiftedPhi) {
  sim.setModes({1, 0, 0, 0});
  auto elite = make<FennicElite>(13);
  // Each row's phi is sent shifted by 180 and kept in [0, 360): 0 gives 180, -90 gives 90, 180
  // gives 0, -200 gives 340 and 359.5 gives 179.5. Gain and theta keep their written form (12.5,
  // 30.0).
  struct Row {
    Value gain, theta, phi, polar;
    std::string sent;
  } rows[] = {
      {Value(5), Value(30), Value(0), H, "5,30,180,0"},
      {Value(5), Value(30), Value(-90), H, "5,30,90,0"},
      {Value(5), Value(30), Value(180), H, "5,30,0,0"},
      {Value(5), Value(30), Value(-200), V, "5,30,340,1"},
      {Value(12.5), Value(30.0), Value(359.5), H, "12.5,30.0,179.5,0"},
  };
  // Every call first queries the chip mode and then sends the beam, so exactly these two commands
  // follow each mark.
  for (const auto& r : rows) {
    const std::size_t mark = sim.commandCount();
    EXPECT_EQ(call(*elite, "setBeamAngle", {r.gain, r.theta, r.phi, r.polar}), RetType());
    EXPECT_EQ(since(mark), (std::vector<std::string>{w::queryTdd(), w::setBeam(r.sent)}));
  }
  // With the mode read back as RX, the vertical polarisation goes out as 3 instead of 1, and the
  // mode read is stored in _rf_mode.
  sim.setModeReply("TDD,RX");
  EXPECT_EQ(call(*elite, "setBeamAngle", {Value(5), Value(30), Value(0), V}), RetType());
  EXPECT_EQ(sim.commands().back(), w::setBeam("5,30,180,3"));
  EXPECT_EQ(elite->_rf_mode, RX);

  std::size_t mark = sim.commandCount();
  // The default polarisation is dual and is refused before the mode query.
  EXPECT_EQ(call(*elite, "setBeamAngle"), RetType(RetCode::ERROR_BF_BEAM, "Not allow dual setting"));
  EXPECT_EQ(sim.commandCount(), mark);  // not even the mode query
  // A refused read-back: its record, the mode kept, nothing more sent.
  sim.failNext("QUERY_TDD", VexaSim::Fault::Refuse);
  EXPECT_EQ(call(*elite, "setBeamAngle", {Value(1), Value(2), Value(3), H}).RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(elite->_rf_mode, RX);
  EXPECT_EQ(sim.commandCount(), mark + 1);
  // A STANDBY read-back is no mode a beam can be set in.
  sim.setModeReply("TDD,STANDBY");
  EXPECT_EQ(call(*elite, "setBeamAngle", {Value(1), Value(2), Value(3), H}),
            RetType(RetCode::ERROR_BF_RFMODE, "Invalid RFMode for setBeam: STANDBY"));
  sim.setModeReply("TDD,TX");
  // A non-zero SETBEAM reply is reported with the mode just read, TX, and the serial.
  sim.setSetReply("SETBEAM", 1);
  EXPECT_EQ(call(*elite, "setBeamAngle", {Value(1), Value(2), Value(3), H}),
            RetType(RetCode::ERROR_BF_BEAM, "[F1] Set Beam: TX to device and return error: 1"));
  EXPECT_THROW(call(*elite, "setBeamAngle", {Value(true)}), TypeError);
}

// ---- slot-based: frequency, calibration table, beams ------------------------------------------------

TEST_F(FennicEditions, SlotFrequencyIsCheckedAgainstTheFixedList) {
  // The frequency list is fixed and every call here is checked locally, so no command reaches the
  // device.
  auto dev = make<FennicMirel>(14);
  const std::size_t mark = sim.commandCount();
  EXPECT_EQ(call(*dev, "getFrequencyList"), RetType::withData(Value(List{Value(26.5), Value(28), Value(29.5)})));
  // 28.0 and 28 both pass, and each is returned in the form given.
  for (Value f : {Value(28.0), Value(26.5), Value(28)}) {
    EXPECT_EQ(call(*dev, "setOperatingFreq", {f}), RetType());
    EXPECT_EQ(call(*dev, "getOperatingFreq"), RetType::withData(f));  // stored as given
  }
  // 27 lies between list entries and is refused. The stored value stays the last one accepted, 28.
  EXPECT_EQ(call(*dev, "setOperatingFreq", {Value(27)}),
            RetType(RetCode::ERROR_FREQ_RANGE, "Freq: 27 is invalid, available frequency range is [26.5, 28, 29.5]"));
  EXPECT_EQ(call(*dev, "getOperatingFreq"), RetType::withData(Value(28)));
  EXPECT_EQ(sim.commandCount(), mark);
}

TEST_F(FennicEditions, SlotCalibrationTableGrowsPerSlot) {
  auto dev = make<FennicMirel>(14);
  // Each slot's entry holds the same defaults for each mode and polarisation.
  const std::string E = "{'TX': {'HORIZON': [-8, 0], 'VERTICAL': [-8, 0]}, 'RX': {'HORIZON': [-8, 0], 'VERTICAL': [-8, 0]}}";
  // Asking for slot 2 adds its entry next to theta_max. Asking for slot 1 keeps slot 2 and adds
  // slot 1 after it, so the table only grows.
  EXPECT_EQ(call(*dev, "getCaliTable", {Value(ints({2}))}).RetData.repr(), "{'theta_max': 60, '2': " + E + "}");
  EXPECT_EQ(call(*dev, "getCaliTable", {Value(ints({1}))}).RetData.repr(),
            "{'theta_max': 60, '2': " + E + ", '1': " + E + "}");
  const Value before(dev->_cali_tbl);
  // A tuple is not accepted as a slot list. The table is compared after the throw to show it was
  // left unchanged.
  EXPECT_THROW(call(*dev, "getCaliTable", {Value::tuple({Value(3)})}), TypeError);
  EXPECT_EQ(Value(dev->_cali_tbl), before);
  // An empty list adds nothing and returns the table as it stands.
  EXPECT_EQ(call(*dev, "getCaliTable", {Value(List{})}).RetData, before);
}

TEST_F(FennicEditions, SlotBeamRows) {
  auto dev = make<FennicMirel>(14);
  // After gain, theta and phi, mode and polarisation become one code (TX H 0, TX V 1, RX V 3),
  // then the OR mask of the slots, 15 when none are given. Slots {1, 3} give 5, a lone 5 gives 0
  // and a repeated 1 gives 1. setFlexibleBeam sends no mask but its range pairs, by default 0,0
  // and 15,15; three pairs add nothing after the code.
  struct Row {
    const char* op;
    List pos;
    std::string sent;
  } rows[] = {
      {"setBeamAngle", {Value(0), Value(0), Value(0), TX, H}, "0,0,0,0,15"},
      {"setBeamAngle", {Value(3), Value(30), Value(45), RX, V, Value(ints({1, 3}))}, "3,30,45,3,5"},
      {"setBeamAngle", {Value(3), Value(30), Value(45), RX, V, Value(ints({5}))}, "3,30,45,3,0"},
      {"setBeamAngle", {Value(3), Value(30), Value(45), RX, V, Value(ints({1, 1}))}, "3,30,45,3,1"},
      {"setBeamAngle", {Value(12.5), Value(30.0), Value(-45), TX, V}, "12.5,30.0,-45,1,15"},
      {"setFlexibleBeam", {Value(2), Value(-20), Value(90), TX, V}, "2,-20,90,1,0,0,15,15"},
      {"setFlexibleBeam",
       {Value(2), Value(-20), Value(90), TX, V, Value(List{Value::tuple({Value(4), Value(4)}), Value(ints({11, 11}))})},
       "2,-20,90,1,4,4,11,11"},
      {"setFlexibleBeam",
       {Value(2), Value(-20), Value(90), TX, V, Value(List{Value(ints({0, 0})), Value(ints({1, 1})), Value(ints({2, 2}))})},
       "2,-20,90,1"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(call(*dev, r.op, r.pos), RetType()) << r.sent;
    EXPECT_EQ(sim.commands().back(), w::setBeam(r.sent));
  }
  const std::size_t mark = sim.commandCount();
  // Each refusal below happens before any command is sent. They cover dual polarisation by
  // default, the default mode STANDBY, SLEEP, a tuple of slots and an empty tuple as beam range.
  EXPECT_EQ(call(*dev, "setBeamAngle"), RetType(RetCode::ERROR_BF_BEAM, "Not allow dual setting"));
  EXPECT_EQ(call(*dev, "setBeamAngle", {}, {{"polar", H}}),
            RetType(RetCode::ERROR_BF_RFMODE, "Invalid RFMode for setBeam: STANDBY"));
  EXPECT_EQ(call(*dev, "setBeamAngle", {}, {{"polar", H}, {"mode", Value(FennicRFMode::SLEEP)}}),
            RetType(RetCode::ERROR_BF_RFMODE, "Invalid RFMode for setBeam: SLEEP"));
  EXPECT_THROW(call(*dev, "setBeamAngle", {}, {{"polar", H}, {"mode", TX}, {"slots", Value::tuple({Value(1)})}}),
               TypeError);
  EXPECT_THROW(call(*dev, "setFlexibleBeam", {}, {{"polar", H}, {"mode", TX}, {"beam_range", Value::tuple({})}}),
               TypeError);
  EXPECT_EQ(sim.commandCount(), mark);
  // A non-zero reply and a refused command both give ERROR_BF_BEAM. The refusal's message says
  // "error code:" and carries the refusal.
  sim.setSetReply("SETBEAM", 1);
  EXPECT_EQ(call(*dev, "setBeamAngle", {}, {{"polar", H}, {"mode", TX}}),
            RetType(RetCode::ERROR_BF_BEAM, "[F1] Set Beam: TX to device and return error: 1"));
  sim.failNext("SETBEAM", VexaSim::Fault::Refuse, 1, 0, true);
  RetType refused = call(*dev, "setBeamAngle", {}, {{"polar", H}, {"mode", TX}});
  EXPECT_EQ(refused.RetCode, RetCode::ERROR_BF_BEAM);
  EXPECT_NE(refused.msg().find("] Set Beam: TX to device and return error code: "), std::string::npos);
}

// ---- slot-based: attenuation, slots, LO state, reference ---------------------------------------------------

TEST_F(FennicEditions, SlotAttenuationAndDisableRows) {
  auto dev = make<FennicMirel>(14);
  // setUdAttenuation sends the slot mask before the values. TX DUAL with slots 1 and 2 sends
  // 3,4,6, and RX DUAL with one value and no slots sends 15,9. disableSlot sends the flag as 1 or
  // 0, a code for mode and polarisation (TX V 1, RX H 2) and the slot mask, 12 for slots 3 and 4.
  struct Row {
    const char* op;
    List pos;
    std::string sent;
  } rows[] = {
      {"setAmpAttenuation", {TX}, w::ampAtt("15,1,15,15,15,15,15,15,15,15,15,15")},
      {"setAmpAttenuation", {RX, H, Value(3), Value(7), Value(ints({2}))}, w::ampAtt("2,2,7,7,7,7,3,0,0,0,0,0")},
      {"setAmpAttenuation", {TX, V, Value(2.5), Value(1), Value(ints({1}))}, w::ampAtt("1,1,0,0,0,0,0,1,1,1,1,2.5")},
      {"setUdAttenuation", {TX, DUAL, Value(ints({4, 6})), Value(ints({1, 2}))}, w::txAtt("3,4,6")},
      {"setUdAttenuation", {RX, DUAL, Value(9)}, w::rxAtt("15,9")},
      {"disableSlot", {Value(true), TX, V, Value(ints({3, 4}))}, w::disableSlot("1,1,12")},
      {"disableSlot", {Value(false), RX, H}, w::disableSlot("0,2,15")},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(call(*dev, r.op, r.pos), RetType()) << r.sent;
    EXPECT_EQ(sim.commands().back(), r.sent);
  }
  const std::size_t mark = sim.commandCount();
  // STANDBY is refused both when passed and as disableSlot's default mode, with the setBeam
  // message text.
  EXPECT_EQ(call(*dev, "setAmpAttenuation", {STANDBY}),
            RetType(RetCode::ERROR_BF_RFMODE, "Invalid RFMode for setBeam: STANDBY"));
  EXPECT_EQ(call(*dev, "disableSlot"), RetType(RetCode::ERROR_BF_RFMODE, "Invalid RFMode for setBeam: STANDBY"));
  EXPECT_THROW(call(*dev, "setUdAttenuation", {TX}), TypeError);              // the default 15 has no length
  EXPECT_THROW(call(*dev, "setUdAttenuation", {RX, DUAL, Value(ints({4, 6}))}), TypeError);
  EXPECT_THROW(call(*dev, "disableSlot", {Value(true), TX}), KeyError);      // DUAL has no operation code
  // The value 9 in the polarisation place raises ValueError.
  EXPECT_THROW(call(*dev, "setAmpAttenuation", {TX, Value(9)}), ValueError);
  // None of the failures above sends a command.
  EXPECT_EQ(sim.commandCount(), mark);

  sim.setSetReply("AMP_IC_CTRL", 5);  // data is not looked at
  EXPECT_EQ(call(*dev, "setAmpAttenuation", {TX}), RetType());
  struct Refused {
    const char* prefix;
    const char* op;
    List pos;
    std::string message;
  } refused[] = {
      {"AMP_IC_CTRL", "setAmpAttenuation", {TX}, "Set Amp att to device and return error code: "},
      {"RX_USER_ATT", "setUdAttenuation", {RX, DUAL, Value(1)}, "Set UDIC att to device and return error code: "},
      {"DISable_SLOT", "disableSlot", {Value(true), TX, H}, "Disable failed: "},
  };
  // Each refused command gives ERROR_CMD, with a message that starts with the operation's own text
  // and is followed by the refusal.
  for (const auto& r : refused) {
    sim.failNext(r.prefix, VexaSim::Fault::Refuse, 1, 0, true);
    RetType got = call(*dev, r.op, r.pos);
    EXPECT_EQ(got.RetCode, RetCode::ERROR_CMD);
    EXPECT_EQ(got.msg().find(r.message), 0u) << got.msg();
  }
}

TEST_F(FennicEditions, SlotLOStateAndReferenceConfig) {
  auto dev = make<FennicMirel>(14);
  sim.setLOStatus({"0"});
  // Reply "0" is the LOCK state. With true, the raw integer comes back instead of the enum.
  EXPECT_EQ(call(*dev, "getUDState"), RetType::withData(Value(UD_PLO::LOCK)));
  EXPECT_EQ(call(*dev, "getUDState", {Value(true)}), RetType::withData(Value(0)));
  sim.failNext(w::kLOStatus, VexaSim::Fault::Refuse);
  // A refused status query returns a failed record rather than throwing, while an unparsable "x"
  // throws ValueError.
  EXPECT_FALSE(call(*dev, "getUDState").ok());
  sim.setLOStatus({"x"});
  EXPECT_THROW(call(*dev, "getUDState"), ValueError);

  sim.setRefSource(0);
  // true gives the raw 0, and without it INTERNAL comes back with a log line. 9 is no reference
  // source and throws.
  EXPECT_EQ(call(*dev, "getRefConfig", {Value(true)}), RetType::withData(Value(0)));
  LogCapture log;
  EXPECT_EQ(call(*dev, "getRefConfig"), RetType::withData(Value(UD_REF::INTERNAL)));
  EXPECT_TRUE(log.contains("Get reference source: "));
  sim.setRefSource(9);
  EXPECT_THROW(call(*dev, "getRefConfig"), ValueError);
}

TEST_F(FennicEditions, SlotReferenceSourceWaitsForTwoLockedPolls) {
  auto dev = make<FennicMirel>(14);
  // Without a time-out the device's reply comes back at once.
  std::size_t mark = sim.commandCount();
  EXPECT_EQ(call(*dev, "setRefSource", {Value(UD_REF::EXTERNAL)}), RetType::withData(Value(0)));
  EXPECT_EQ(since(mark), std::vector<std::string>{w::setRef(1)});
  // The simulator records the new source, 1 for EXTERNAL.
  EXPECT_EQ(sim.refSource(), 1);

  // The wait ends after two locked ("0") polls in a row, with one pause between polls, so polls
  // are always pauses + 1. Always "1" for 3 s takes 10 pauses and fails; "0","0" ends after one
  // pause; "0","1","0","0" needs three, since the "1" restarts the count. A refused first poll
  // counts as unlocked, giving two. A 0.1 s time-out still takes one pause and reports 0.3s.
  struct Row {
    std::vector<std::string> polls;
    bool firstRefused;  // the first poll is refused: not locked, not returned
    double timeout;
    RetType result;
    std::size_t pauses;
  } rows[] = {
      {{"1"}, false, 3, RetType(RetCode::ERROR_REF_CHANGE, "Reference source changing timeout for 3.0s"), 10},
      {{"0", "0"}, false, 3, RetType(), 1},
      {{"0", "1", "0", "0"}, false, 3, RetType(), 3},
      {{"0", "0"}, true, 3, RetType(), 2},
      {{"1"}, false, 0.1, RetType(RetCode::ERROR_REF_CHANGE, "Reference source changing timeout for 0.3s"), 1},
  };
  for (const auto& r : rows) {
    sim.setLOStatus(r.polls);
    if (r.firstRefused) sim.failNext(w::kLOStatus, VexaSim::Fault::Refuse);
    // A fresh recording clock is assigned before make for each row, because runtime() hands the
    // fixture's current clock to the new device.
    auto clk = std::make_shared<RecordingClock>();
    clock = clk;
    auto d = make<FennicMirel>(14);
    mark = sim.commandCount();
    // The arguments are source 1, 100000 and the row's time-out.
    EXPECT_EQ(call(*d, "setRefSource", {Value(1), Value(100000), Value(r.timeout)}), r.result);
    EXPECT_EQ(clk->pauses().size(), r.pauses);
    std::size_t polls = 0;
    for (const auto& c : since(mark)) polls += c == w::kLOStatus;
    EXPECT_EQ(polls, r.pauses + 1);
  }
  // A reply that is no lock state is an error; a refused set command is returned.
  sim.setLOStatus({"x"});
  // A poll answer of "x" throws. A refused set command comes back as a failed record.
  EXPECT_THROW(call(*dev, "setRefSource", {Value(0), Value(100000), Value(1)}), ValueError);
  sim.failNext("SET_REF_CONFIG", VexaSim::Fault::Refuse, 1, 0, true);
  EXPECT_FALSE(call(*dev, "setRefSource", {Value(0), Value(100000), Value(1)}).ok());
}
