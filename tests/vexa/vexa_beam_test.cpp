// Beam control of the box against its simulator and the real table
// managers: gain range checks, steering by angle, the phase matrix, stored
// beam groups and fast parallel mode.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "vexa/beam_fixture.hpp"

using namespace plvcore;
using namespace plvcore::testing;
using plvcore::vaqdev::ChannelConfig;
using plvcore::vaqdev::ICMode;
namespace fs = std::filesystem;

namespace {


using Beam = BeamTest;

// Flattens a chain, chip, channel nesting into one vector in that order, each value read as float,
// so phase matrices compare element by element.
std::vector<double> flat(const Value& matrix) {
  std::vector<double> out;
  for (const auto& chain : matrix.items())
    for (const auto& chip : chain.items())
      for (const auto& v : chip.items()) out.push_back(v.asFloat());
  return out;
}

// The size check comes first so the loop never indexes past either vector; each mismatch is
// reported with its index i.
void expectNear(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
}

// ---- gain range checks --------------------------------------------------------------

TEST_F(Beam, GainChecks) {
  // One board, so every message names Board_1; the table gives TX DR [-10, 5.5], COMDR [-9.5,
  // -2.0] and ELEDR 7.5.
  auto dev = started<TestLite>(1);
  const Value tx(RFMode::TX), none;
  auto dr = [&](Value g) { return dev->_checkDR(tx, g); };
  auto com = [&](Value g) { return dev->_checkCommonGain(tx, 0, g); };
  // c is the common gain; left empty, the channel gains are taken as absolute values, and they are
  // checked against the lowest COMDR and the highest DR, -9.5 and 5.5.
  auto ic = [&](List g, Value c = Value()) { return dev->_checkIcChannelGain(tx, 0, g, c); };
  struct Case {
    const char* what;
    RetType got;
    std::string msg;  // empty: passes
  };
  // All checks run while the list is built, so every log line is in cap before the loop counts it.
  // Messages show one decimal, so 1.25 reads 1.2. 7.25 is both off the grid and too high, and it
  // reports the range, which is therefore checked first. With common gain -5.0, channel gains are
  // relative and must lie in [0, 7.5]. A common gain off the grid is reported before the channel
  // value -40. Without a common gain there is no 0.5 grid (1.3 passes), and the spread over 7.5 is
  // reported before the range.
  const std::vector<Case> cases{
      {"DR max", dr(5.5), ""},
      {"DR min", dr(-10), ""},
      {"DR -0.5 on the grid", dr(-0.5), ""},
      {"DR above", dr(6.0), "[HORIZON] Gain:6.0 > Max DR:5.5"},
      {"DR below", dr(-10.5), "[HORIZON] Gain:-10.5 < Min DR:-10.0"},
      {"DR off the grid", dr(1.25), "Gain:1.2 must be multiples of 0.5 db!"},
      {"DR -0.3", dr(-0.3), "Gain:-0.3 must be multiples of 0.5 db!"},
      {"DR range before grid", dr(7.25), "[HORIZON] Gain:7.2 > Max DR:5.5"},
      {"COM min", com(-9.5), ""},
      {"COM max", com(Value(-2)), ""},
      {"COM above", com(-1.5), "Board_1: common_gain:-1.5 not in range([-9.5, -2.0])!"},
      {"COM off the grid", com(-3.25), "Board_1: common_gain:-3.2 must be multiples of 0.5 db!"},
      {"IC with COM, 0 and ELEDR", ic(nums({0, 7.5, 3, 1}), -5.0), ""},
      {"IC with COM, below 0", ic(nums({1, -0.5, -0.25, 1}), -5.0), "CheckELEDR: -0.5 lower than 0"},
      {"IC with COM, above ELEDR", ic(nums({8, 0, 0, 0}), -5.0), "CheckELEDR: 8.0 exceed the max limit: 7.5"},
      {"IC with COM off the grid", ic(nums({-40, 0, 0, 0}), -4.25),
       "Board_1: common_gain:-4.2 must be multiples of 0.5 db!"},
      {"IC absolute bounds", ic(nums({-9.5, -2, -2, -2})), ""},
      {"IC off the grid passes", ic(nums({1.3, 1.3, 1.3, 1.3})), ""},
      {"IC spread first", ic(nums({-20, 0, 0, 0})), "CheckELEDR: Difference of ELE gains: [-20, 0, 0, 0] are over the range: 7.5"},
      {"IC above", ic(nums({6, 6, 6, 5.75})), "CheckGainRange: 6.000000 > max gain(5.5) in TX mode"},
      {"IC below", ic(nums({-9, -10, -9, -9})), "CheckGainRange: -10.000000 < min gain(-9.5) in TX mode"},
  };
  for (const auto& c : cases) {
    if (c.msg.empty()) {
      EXPECT_TRUE(c.got.ok()) << c.what << ": " << c.got.str();
    } else {
      EXPECT_EQ(c.got, RetType(RetCode::ERROR_BF_GAIN, c.msg)) << c.what << ": " << c.got.str();
      // Each failure is logged exactly once at error level, tagged with the serial D1.
      EXPECT_EQ(cap->count("error|D1|" + c.msg), 1u) << c.what;
    }
  }
  // A pass carries the very list that was checked.
  const List g = nums({1, 2.5, 3, 1});
  // A pass returns the checked list as its data, both directly and when called by name with the
  // common gain left out.
  EXPECT_EQ(ic(g), RetType::withData(Value(g)));
  EXPECT_EQ(dev->invoke("_checkIcChannelGain", Args{tx, Value(0), Value(g)}), Value(RetType::withData(Value(g))));
}

TEST_F(Beam, DualGainChecksPerPolarisation) {
  // TestDual reaches its ranges through _instanceInit alone, without table or kit files.
  auto dev = make<TestDual>();
  ASSERT_EQ(dev->_instanceInit(), RetType());
  const Value tx(FennicRFMode::TX);
  // TX: HORIZON [-9.5, 5.0], VERTICAL [-8.0, 7.0].
  EXPECT_EQ(dev->_checkDR(tx, -9.0, Value(POLARIZATION::DUAL)),
            RetType(RetCode::ERROR_BF_GAIN, "[VERTICAL] Gain:-9.0 < Min DR:-8.0"));
  // -9.0 lies inside HORIZON's [-9.5, 5.0], so it passes on that polarisation alone; DUAL also
  // checks VERTICAL, where the minimum is -8.0.
  EXPECT_EQ(dev->_checkDR(tx, -9.0, Value(POLARIZATION::HORIZON)), RetType());
  EXPECT_EQ(dev->_checkDR(tx, 6.0, Value()), RetType(RetCode::ERROR_BF_GAIN, "[HORIZON] Gain:6.0 > Max DR:5.0"));
  // STANDBY has no DR, and the result carries only the message, not ERROR_BF_GAIN.
  EXPECT_EQ(dev->_checkDR(Value(FennicRFMode::STANDBY), 0), RetType::withMsg("DR not support for STANDBY mode"));
  // Common gain: HORIZON [-9.5, -2.0], VERTICAL [-8.0, -0.5]; none checks both.
  EXPECT_EQ(dev->_checkCommonGain(tx, 0, -1.0, Value(POLARIZATION::VERTICAL)), RetType());
  // -1.0 lies inside VERTICAL's [-8.0, -0.5] but above HORIZON's maximum of -2.0, so an empty
  // polarisation fails.
  EXPECT_EQ(dev->_checkCommonGain(tx, 0, -1.0, Value()),
            RetType(RetCode::ERROR_BF_GAIN, "Board_1: common_gain:-1.0 not in range([-9.5, -2.0])!"));
  EXPECT_EQ(dev->_checkIcChannelGain(tx, 0, nums({-9, -9, -9, -9}), Value(), Value(POLARIZATION::HORIZON)),
            RetType::withData(Value(nums({-9, -9, -9, -9}))));
  // With DUAL the lower bound becomes the larger of the two minima, -8.0 from VERTICAL, so -9
  // fails here but passes on HORIZON.
  EXPECT_EQ(dev->_checkIcChannelGain(tx, 0, nums({-9, -9, -9, -9}), Value(), Value(POLARIZATION::DUAL)),
            RetType(RetCode::ERROR_BF_GAIN, "CheckGainRange: -9.000000 < min gain(-8.0) in TX mode"));
}

// ---- steering -----------------------------------------------------------------------------

TEST_F(Beam, SteeringALinearArray) {
  auto dev = started<TestLite>(1, "K1");
  ASSERT_EQ(dev->switchChannel(2, true), RetType());
  // Gain 0, theta 30, phi 0: 360 * 5 mm * sin 30 / (300 / 28 mm) = 84 degrees between neighbouring
  // channels.
  ASSERT_EQ(dev->setBeamAngle(0, 30, 0), RetType());
  // 300 / 28 mm wavelength and 5 mm spacing: 84 degrees per element.
  std::vector<double> stored;
  for (const auto& v : dev->_ui_config.at("TX").PHASE[0][0]) stored.push_back(v.asFloat());
  expectNear(stored, {0, 84, 168, 252});
  // Steps are the phases divided by 5 and rounded: 16.8, 33.6 and 50.4 give 17, 34 and 50. Gain 0
  // picks COM_2, the lowest deviation sum of 0.25.
  EXPECT_EQ(sim.moduleCtrl(1, 0).at(0).phase, ints({0, 17, 34, 50}));
  EXPECT_EQ(sim.moduleCtrl(1, 0).at(0).disable, ints({0, 0, 0, 0}));
  EXPECT_EQ(sim.moduleCtrl(1, 0).at(0).com, 2);
  EXPECT_TRUE(cap->contains("setBeamAngle(): theta/phi: 30/0 with gain: 0.0 -> OK"));
  EXPECT_TRUE(cap->contains("[AngleToPhaseMatrix] PhaseDiff, X:84.000000, Y:0.000000"));

  // A linear array steers along 0 or 180 degrees.
  struct Phi {
    Value phi, want;
  };
  // -90 and -100 act as 270 and 260; 89.96 already gives 180. Theta comes back as given, 30.7,
  // without rounding.
  for (const auto& c : {Phi{89, 0}, Phi{89.96, 180}, Phi{90, 180}, Phi{269.9, 180}, Phi{270, 0}, Phi{-90, 0},
                        Phi{-100, 180}}) {
    const RetType r = dev->_checkBeam(RFMode::TX, 0, 30.7, c.phi, Value());
    EXPECT_EQ(r, RetType::withData(Value::tuple({0, 30.7, c.want}))) << c.phi.repr();
  }
  // Theta up to the kit's maximum; the kit record stays the data.
  EXPECT_TRUE(dev->_checkBeam(RFMode::TX, 0, 45, 0, Value()).ok());
  // ±46 lies past the kit's ±45; the message shows theta cut to an int, and RetData carries the
  // kit record so the limit can be read.
  for (double theta : {46.0, -46.0}) {
    const RetType r = dev->_checkBeam(RFMode::TX, 0, theta, 0, Value());
    EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_BEAM);
    EXPECT_EQ(r.msg(), "Set BeamAngle: Invalid theta: " + std::to_string(static_cast<int>(theta)));
    EXPECT_EQ(r.RetData["STEERING_H"].repr(), "[-45.0, 45.0]");
  }
  // The gain is checked against DR before any steering is done.
  EXPECT_EQ(dev->setBeamAngle(6.0, 0, 0), RetType(RetCode::ERROR_BF_GAIN, "[HORIZON] Gain:6.0 > Max DR:5.5"));
}

TEST_F(Beam, PhaseMatrices) {
  auto dev = started<TestOne>(4, "K1");
  // Wide angle: the factor 1 + 0.015 * (45 - 31) on one polarisation.
  RetType m = dev->_convertAngleToPhaseMatrix(45, 45);
  ASSERT_TRUE(m.ok());
  const double s = 84 * 1.21;
  std::vector<double> want;
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 4; ++c) want.push_back(i * s + c * s);
  expectNear(flat(m.RetData), want);
  // The same factor applies below 31 and shrinks the phase there: at 30.5 it is 1 - 0.0075 =
  // 0.9925.
  EXPECT_NEAR(flat(dev->_convertAngleToPhaseMatrix(30.5, 0).RetData)[1], 84.0 * std::sin(30.5 * M_PI / 180) / 0.5 * 0.9925, 1e-9);

  // Two rows of two per chip: rows run on over the chips.
  dev->_num_channel_per_row = 2;
  // Phi 90 leaves no X shift; with rows of two, row 2 * i + r of chip i steps 84 in Y.
  m = dev->_convertAngleToPhaseMatrix(30, 90);
  const double y = 84;
  std::vector<double> rows;
  for (int i = 0; i < 4; ++i)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) rows.push_back((2 * i + r) * y + c * 0.0);
  expectNear(flat(m.RetData), rows);

  // A row length of 3 does not divide the four channels and fails like frequency 0 does; both
  // values are restored so later steps run at 28 GHz with rows of four.
  dev->_num_channel_per_row = 3;
  EXPECT_EQ(dev->_convertAngleToPhaseMatrix(30, 0), RetType(RetCode::ERROR_BF_PHASE, "exception"));
  dev->_num_channel_per_row = 4;
  dev->_freq = Value(0);
  EXPECT_EQ(dev->_convertAngleToPhaseMatrix(30, 0), RetType(RetCode::ERROR_BF_PHASE, "exception"));
  dev->_freq = Value(28);

  // Not a linear array: phi taken modulo 360, fraction kept.
  for (auto [phi, normalised] : {std::pair{Value(370), Value(10)}, std::pair{Value(-10), Value(350)},
                           std::pair{Value(45.5), Value(45.5)}})
    EXPECT_EQ(dev->_checkBeam(RFMode::TX, 0, 0, phi, Value()).RetData[2], normalised) << phi.repr();
}

TEST_F(Beam, FailedSteeringLeavesTheConfigurations) {
  auto dev = started<TestOne>(4, "K1");
  ASSERT_EQ(dev->setBeamAngle(Value(0), 0, 0), RetType());
  const auto ui = dev->_ui_config;
  const auto devc = dev->_dev_config;
  // The refused MODULE_CTRL_ push and the phase failure at frequency 0 must both leave both
  // configurations equal to the snapshot and log no success.
  sim.failNext("MODULE_CTRL_ ", VexaSim::Fault::Refuse, 1, 0, true);
  EXPECT_EQ(dev->setBeamAngle(-3.5, 30, 0).RetCode, RetCode::ERROR_BF_BEAM);
  dev->_freq = Value(0);
  EXPECT_EQ(dev->setBeamAngle(-3.5, 30, 0), RetType(RetCode::ERROR_BF_PHASE, "exception"));
  dev->_freq = Value(28);
  EXPECT_EQ(dev->_ui_config, ui);
  EXPECT_EQ(dev->_dev_config, devc);
  EXPECT_FALSE(cap->contains("theta/phi: 30/0"));

  // With the RF mode given, and by name with the defaults.
  EXPECT_EQ(dev->invoke("setBeamAngle", Args{List{Value(0), Value(0), Value(0)}, Dict{{"mode", Value(1)}}}),
            Value(RetType()));
  EXPECT_EQ(dev->_ui_config.at("RX").GAIN[0][3][3], Value(0));
}

TEST_F(Beam, SteeringNeedsKitState) {
  auto dev = make<TestLite>();
  // Before _instanceInit the kit state is not reached; started() reaches it, but with no kit
  // selected steering still fails with ERROR_BF_KELVO.
  EXPECT_EQ(dev->_checkBeam(RFMode::TX, 0, 0, 0, Value()), RetType(RetCode::ERROR_BF_KELVO, "Invalid state while checkBeam"));
  auto late = started<TestLite>(1);  // kit state reached, no kit selected
  EXPECT_EQ(late->setBeamAngle(0, 0, 0).RetCode, RetCode::ERROR_BF_KELVO);
}

TEST_F(Beam, DualSteeringChangesTheSelectedPolarisations) {
  auto dev = make<TestDual>();
  ASSERT_EQ(dev->_instanceInit(), RetType());
  ASSERT_EQ(dev->setRFMode(Value(1)), RetType());
  const auto vertical = dev->_ui_config.at("TX", "VERTICAL");
  // Steering HORIZON alone must leave VERTICAL equal to its earlier copy.
  ASSERT_EQ(dev->setBeamAngle(0, 45, 0, Value(POLARIZATION::HORIZON)), RetType());
  // No wide-angle factor on two polarisations.
  EXPECT_NEAR(dev->_ui_config.at("TX", "HORIZON").PHASE[0][0][1].asFloat(), 84 * std::sqrt(2.0) / 2 / 0.5, 1e-9);
  EXPECT_EQ(dev->_ui_config.at("TX", "VERTICAL"), vertical);
  // With no polarisation given, both get the same phases, held as separate copies, as the write at
  // the next step shows. By the end two device control calls are recorded, each TX beam 0 with no
  // list.
  ASSERT_EQ(dev->setBeamAngle(-3.5, 30, 0), RetType());
  EXPECT_EQ(dev->_ui_config.at("TX", "VERTICAL").PHASE, dev->_ui_config.at("TX", "HORIZON").PHASE);
  dev->_ui_config.at("TX", "VERTICAL").PHASE[0][0][0] = 99;  // equal copies, not one table
  EXPECT_EQ(dev->_ui_config.at("TX", "HORIZON").PHASE[0][0][0], Value(0.0));
  EXPECT_EQ(dev->deviceControlCalls, (std::vector<std::string>{"TX:0", "TX:0"}));
}

// ---- stored beams and fast parallel mode --------------------------------------------------

TEST_F(Beam, StoredBeamGroup) {
  auto dev = started<TestLite>(1, "K1");
  ASSERT_EQ(dev->switchChannel(2, true), RetType());
  // Beam 3 is a steering beam; beam 4 sets each channel by hand: common -3.5, channels 3.5 and 90
  // * (c - 1) degrees, channel 3 switched off.
  ASSERT_EQ(dev->setBeamPattern(RFMode::TX, 3, Value(BeamType::BEAM), Dict{{"db", 0}, {"theta", 30}, {"phi", 0}}),
            RetType());
  Dict board{{"common_db", -3.5}};
  for (int c = 1; c <= 4; ++c)
    board.set("channel_" + std::to_string(c), Dict{{"sw", c == 3 ? 1 : 0}, {"db", 3.5}, {"deg", 90 * (c - 1)}});
  ASSERT_EQ(dev->setBeamPattern(RFMode::TX, 4, Value(BeamType::CHANNEL), Dict{{"board_1", Value(board)}}), RetType());
  const auto ui = dev->_ui_config;
  const auto devc = dev->_dev_config;

  // Syncing from beam 3 with count 2 writes group index 1, which holds beams 3 and 4 as two
  // entries, and leaves both configurations as they were.
  ASSERT_EQ(dev->_syncBeamPatternTable(RFMode::TX, 3, 2), RetType());
  EXPECT_TRUE(cap->contains("SyncBeamTable with TX beamID: 03-04"));
  const auto mem = sim.beamMemory(1, 0, 1);
  ASSERT_EQ(mem.size(), 2u);
  // The steering beam keeps the switched-off channel off.
  EXPECT_EQ(mem[0].disable, ints({0, 1, 0, 0}));
  EXPECT_EQ(mem[0].phase, ints({0, 17, 34, 50}));
  EXPECT_EQ(mem[0].com, 2);
  EXPECT_EQ(mem[1].disable, ints({0, 0, 1, 0}));
  // 90-degree steps give 18 per channel. -3.5 + 3.5 = 0 dB picks COM_2, step 100 * 2 + 40 + 0 =
  // 240.
  EXPECT_EQ(mem[1].phase, ints({0, 18, 36, 54}));
  const int g = BeamCali::gainStep(2, 0);
  EXPECT_EQ(mem[1].gain, ints({g, g, g, g}));
  EXPECT_EQ(dev->_ui_config, ui);
  EXPECT_EQ(dev->_dev_config, devc);

  // A count of 0 has nothing to write and returns an error.
  EXPECT_EQ(dev->_syncBeamPatternTable(RFMode::TX, 5, 0),
            RetType(RetCode::ERROR_BF_BEAM_FILE, "SyncBeamTable: config count is empty"));
}

TEST_F(Beam, FastParallelModeOnAndOff) {
  auto dev = started<TestLite>(1, "K1");
  const std::size_t n0 = sim.commandCount();
  EXPECT_EQ(dev->getFastParallelMode(), RetType::withData(Value(false)));
  ASSERT_EQ(dev->setFastParallelMode(true), RetType());
  auto cmds = sim.commands();
  cmds.erase(cmds.begin(), cmds.begin() + static_cast<std::ptrdiff_t>(n0));
  // Each group gets one TDBS store and one FBS store; turning on ends with FAST_BEAM_MODE_1 and
  // then ExternalSPI:EN_1.
  EXPECT_EQ(sim.countPrefix("BEAM_PATTERN_STORE_"), 130u);
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(cmds.end() - 2, cmds.end()),
            (std::vector<std::string>{"FAST_BEAM_MODE_1", "ExternalSPI:EN_1"}));
  // Every default beam (5.5 dB, phase 0) of both modes lies in the beam memory.
  const int g = BeamCali::gainStep(3, 5.5);
  for (int mode : {1, 2})
    for (int index = 0; index < 32; ++index) {
      const auto mem = sim.beamMemory(mode, 0, index);
      ASSERT_EQ(mem.size(), 2u) << mode << "/" << index;
      EXPECT_EQ(mem[1], (VexaSim::ChipSteps{{0, 0, 0, 0}, {0, 0, 0, 0}, {g, g, g, g}, 3}));
    }
  EXPECT_TRUE(sim.tdbsSwitch() && sim.fbsSwitch() && sim.extSpi());
  EXPECT_EQ(dev->getFastParallelMode(), RetType::withData(Value(true)));

  // Already on: three queries, nothing else.
  const std::size_t n1 = sim.commandCount();
  // All three state queries (TDBS, FBS, ExternalSPI) answer true, so nothing else is sent.
  EXPECT_EQ(dev->setFastParallelMode(true), RetType());
  EXPECT_EQ(sim.commandCount(), n1 + 3);

  const std::size_t n2 = sim.commandCount();
  EXPECT_EQ(dev->setFastParallelMode(false), RetType());
  cmds = sim.commands();
  // Turning off queries the same three states, then disables ExternalSPI before FAST_BEAM_MODE_0,
  // the reverse of the order used to turn on.
  EXPECT_EQ(std::vector<std::string>(cmds.begin() + static_cast<std::ptrdiff_t>(n2), cmds.end()),
            (std::vector<std::string>{"QUERY_TDBS_SWITCH", "QUERY_FBS_SWITCH", "QUERY_ExternalSPI?",
                                      "ExternalSPI:EN_0", "FAST_BEAM_MODE_0"}));
  EXPECT_TRUE(cap->contains("Turned OFF FastParallelMode done"));
  EXPECT_FALSE(sim.tdbsSwitch() || sim.extSpi());
}

TEST_F(Beam, FastParallelModeShortCuts) {
  auto dev = started<TestLite>(1, "K1");
  // The state counts as off at the first query that answers false.
  sim.setExtSpi(true);
  std::size_t n0 = sim.commandCount();
  // TDBS answers false at the first query, so mode is already off and nothing follows; ExternalSPI
  // is left on.
  EXPECT_EQ(dev->setFastParallelMode(false), RetType());
  EXPECT_EQ(sim.commandCount(), n0 + 1);
  sim.setBeamSwitches(true, false);
  n0 = sim.commandCount();
  // TDBS true, FBS false: two queries end the read and ExternalSPI is never asked.
  EXPECT_EQ(dev->getFastParallelMode(), RetType::withData(Value(false)));
  EXPECT_EQ(sim.commandCount(), n0 + 2);
  EXPECT_EQ(sim.count("QUERY_ExternalSPI?"), 0u);

  // A failing state query is no truth value: switching goes on.
  sim.setBeamSwitches(false, false);
  sim.setExtSpi(false);
  // The refused TDBS query is not taken as false, so every store is still sent, the integer 7 with
  // OK counts as done, and the refused ExternalSPI:EN_1 ends with the error while the sim's SPI
  // stays off.
  sim.failNext("QUERY_TDBS_SWITCH", VexaSim::Fault::Refuse);
  sim.failNext("FAST_BEAM_MODE_1", VexaSim::Fault::Integer, 1, 7);  // a nonzero integer with OK is done
  sim.failNext("ExternalSPI:EN_1", VexaSim::Fault::Refuse);
  EXPECT_EQ(dev->setFastParallelMode(true),
            RetType(RetCode::ERROR_BF_BEAM, "_setExtSPI(True) failed due to network issue"));
  EXPECT_EQ(sim.countPrefix("BEAM_PATTERN_STORE_"), 130u);
  EXPECT_EQ(sim.count("FAST_BEAM_MODE_1"), 1u);
  EXPECT_FALSE(sim.extSpi());
}

TEST_F(Beam, RefusedStoreEndsTheSync) {
  auto dev = started<TestLite>(1, "K1");
  // Refuses the TDBS store of mode 1, chip 0, group index 5 (beams 11 and 12); that refused store
  // is counted, and the FBS store of the same group and the mode switch are never sent.
  sim.failNext("BEAM_PATTERN_STORE_TDBS_ 1,0,5", VexaSim::Fault::Refuse, 1, 0, true);
  const RetType r = dev->setFastParallelMode(true);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_BEAM);
  EXPECT_EQ(r.msg().rfind("[D1] SCPI cmd:BEAM_PATTERN_STORE_TDBS_  with TX mode return: (", 0), 0u) << r.msg();
  // Groups 1-2 .. 9-10 stored, the refused group's phase store never sent.
  EXPECT_EQ(sim.countPrefix("BEAM_PATTERN_STORE_TDBS_"), 6u);
  EXPECT_EQ(sim.countPrefix("BEAM_PATTERN_STORE_FBS_"), 5u);
  EXPECT_EQ(sim.count("FAST_BEAM_MODE_1"), 0u);
}

// A frequency change whose compensation push was refused keeps the new
// frequency but not its beam table: switching fast parallel mode on then
// writes the stored beams of the new frequency, not those of the old one,
// and saves nothing under the old frequency's file.
TEST_F(Beam, FastParallelModeWritesTheBeamsOfTheFrequencyInUse) {
  std::string at27 = BeamCali::text("D1", 1);
  const auto fc = at27.find("FCENTER,28");
  ASSERT_NE(fc, std::string::npos);
  // "FCENTER,28" is ten characters long, so the copy differs only in its centre frequency.
  at27.replace(fc, 10, "FCENTER,27");
  spit(files / "D1_27GHz.csv", at27);
  auto dev = started<TestLite>(1, "K1");
  // At 28 GHz beam 1 of TX has channel 3 switched off.
  Dict board{{"channel_3", Dict{{"sw", 1}, {"db", 7.5}, {"deg", 0}}}};
  ASSERT_EQ(dev->setBeamPattern(RFMode::TX, 1, Value(BeamType::CHANNEL), Dict{{"board_1", Value(board)}}), RetType());
  const fs::path old = files / "BeamTable" / "Beam_Configuration_D1_28GHz_K1.json";
  const fs::path now = files / "BeamTable" / "Beam_Configuration_D1_27GHz_K1.json";
  ASSERT_TRUE(fs::exists(old));

  // The refused TC push fails the change but keeps 27 GHz. Removing the 28 GHz file shows whether
  // anything is saved under the old frequency again.
  sim.failNext("TC_MODULE_CTRL_", VexaSim::Fault::Refuse, 1, 0, true);
  ASSERT_EQ(dev->setOperatingFreq(27).RetCode, RetCode::ERROR_BF_TC);
  ASSERT_EQ(dev->_freq, Value(27));
  fs::remove(old);

  ASSERT_EQ(dev->setFastParallelMode(true), RetType());
  // The beam manager now holds the 27 GHz table, where beam 1 was never set, so all its channels
  // are on, and only the 27 GHz file is written.
  EXPECT_TRUE(dev->_beam_mgt->holdsTableOf(Value(27)));
  EXPECT_EQ(dev->_beam_mgt->freq(), Value(27));
  // Beam 1 at 27 GHz was never set: the default, every channel on.
  const auto mem = sim.beamMemory(1, 0, 0);
  ASSERT_EQ(mem.size(), 2u);
  EXPECT_EQ(mem[0].disable, ints({0, 0, 0, 0}));
  EXPECT_TRUE(fs::exists(now));
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(Beam, FastParallelModeNeedsNewFirmware) {
  // Firmware 1.2.9 is below the 1.2.10 that is needed; get and set both refuse before any command
  // is sent, even without _instanceInit.
  sim.setFwVersion("1.2.9");
  auto dev = make<TestLite>();
  const std::size_t n0 = sim.commandCount();
  const RetType refused(RetCode::ERROR_FW_NOT_SUPPORT,
                        "This FW not support FPGA & beam table functions, please upgrade FW to v1.2.10 or later");
  EXPECT_EQ(dev->getFastParallelMode(), refused);
  EXPECT_EQ(dev->setFastParallelMode(true), refused);
  EXPECT_EQ(sim.commandCount(), n0);
}

}  // namespace
