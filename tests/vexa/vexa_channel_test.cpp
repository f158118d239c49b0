// Channel control of the box against its simulator and the real table
// managers: phase grid, chain commands, numbering, the configuration
// setter, switches, read-back, the device-control conversion and the
// gain/phase setters.
#include <gtest/gtest.h>

#include "vexa/beam_fixture.hpp"

using namespace plvcore;
using namespace plvcore::testing;
using plvcore::vaqdev::ChainConfig;
using plvcore::vaqdev::ChannelConfig;
using plvcore::vaqdev::ChField;
using plvcore::vaqdev::ICMode;
using Steps = VexaSim::ChipSteps;

namespace {


using Channel = BeamTest;

// Unwraps an invoke result. A Value holding a record gives that record; any other kind becomes an
// ERROR record, so an unexpected return kind fails the comparison at the call site instead of
// throwing.
RetType record(const Value& v) { return v.isRecord() ? v.asRecord() : RetType(RetCode::ERROR, "not a record"); }

TEST_F(Channel, PhaseGrid) {
  auto dev = make<TestLite>();
  struct Case {
    Value deg;
    std::int64_t step;
    bool divide;
    Value want;
  };
  const std::vector<Case> cases{
      {357.5, 5, true, 0},      {357.4, 5, true, 355},  {2.5, 5, true, 5},        {-2.5, 5, true, 0},
      {-3, 5, true, 355},       {362.5, 5, true, 5},    {7.46, 5, true, 10},      {45, 5, true, 45},
      {90, 180, true, 180},     {89.9, 180, true, 0},   {270, 180, true, 0},      {269.9, 180, true, 180},
      {-10, 5, false, 350},     {400.04, 5, false, 40.0}, {-0.04, 5, false, 0.0}, {12.4, 5, true, 10},
  };
  for (const auto& c : cases) {
    const Value got = dev->_phaseDegShift(c.deg, c.step, c.divide);
    EXPECT_EQ(got, c.want) << c.deg.repr() << " step " << c.step;
    // On the grid an int; off it the kind of the input.
    EXPECT_EQ(got.isInt(), c.divide || c.deg.isInt()) << c.deg.repr();
  }
  // A zero step is not divided by. The call logs the step and returns 0 instead of throwing, while
  // an empty Value does throw TypeError.
  EXPECT_EQ(dev->_phaseDegShift(100, 0), Value(0));
  EXPECT_TRUE(cap->contains("Invalid step:0"));
  EXPECT_THROW(dev->_phaseDegShift(Value()), TypeError);
}

TEST_F(Channel, ChainCommandsCarryChipsInCommandOrder) {
  auto dev = started<TestOne>(4);
  // The arrays are indexed [chain][chip][channel]. Each chip i gets phases 10*i+k and gain 40+i,
  // so its place in a command can be read off the numbers.
  ChannelConfig a = ChannelConfig::zeros({4}, 4), b = a;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) {
      a.PHASE[0][i][k] = 10 * i + k;
      a.GAIN[0][i][k] = 40 + i;
      b.PHASE[0][i][k] = 50 + i;
      b.GAIN[0][i][k] = 60 + i;
    }
    a.COM_STEP[0][i] = i + 1;
    b.COM_STEP[0][i] = 7;
  }
  a.DISABLE[0][1][2] = true;  // a flag is written as 1
  // Any nonzero disable value goes out as 1, so this 5 reads back as 1 in mem[1] below.
  b.DISABLE[0][3][0] = 5;

  const std::size_t before = sim.commandCount();
  EXPECT_EQ(dev->_setChainConfig(ICMode::TX, 0, 0, {ChainConfig{a}}), RetType());
  ASSERT_EQ(sim.commandCount(), before + 1);
  // rfind at position 0 is a starts-with check. The command lists chips in reverse: position 0
  // carries chip 3 (phases 30..33, gain 43, COM step 4), and chips[2] is chip 1 with its disabled
  // third channel.
  EXPECT_EQ(sim.commands().back().rfind("MODULE_CTRL_ 4,1,0,0,0,0,0,30,31,32,33,43,43,43,43,4,", 0), 0u);
  const auto chips = sim.moduleCtrl(1, 0);
  ASSERT_EQ(chips.size(), 4u);
  EXPECT_EQ(chips[0], (Steps{{0, 0, 0, 0}, {30, 31, 32, 33}, {43, 43, 43, 43}, 4}));
  EXPECT_EQ(chips[2], (Steps{{0, 0, 1, 0}, {10, 11, 12, 13}, {41, 41, 41, 41}, 2}));

  // A stored group: both configurations per chip, two sends for beam id 5
  // into device beam index 2, three for the last group (63).
  for (auto [beamId, sends] : {std::pair{5, 2u}, std::pair{63, 3u}, std::pair{1, 2u}}) {
    // The beam memory slot is beamId / 2, so 5 and 1 land in slots 2 and 0 and 63 lands in 31. The
    // eight entries alternate a then b for each command position: mem[0] and mem[1] are chip 3
    // from a and from b, and mem[6] is chip 0 from a.
    const std::size_t n0 = sim.commandCount();
    EXPECT_EQ(dev->_setChainConfig(ICMode::RX, 0, beamId, {ChainConfig{a}, ChainConfig{b}}), RetType());
    EXPECT_EQ(sim.commandCount(), n0 + sends) << beamId;
    const auto mem = sim.beamMemory(2, 0, beamId / 2);
    ASSERT_EQ(mem.size(), 8u);
    EXPECT_EQ(mem[0], (Steps{{0, 0, 0, 0}, {30, 31, 32, 33}, {43, 43, 43, 43}, 4}));
    EXPECT_EQ(mem[1], (Steps{{1, 0, 0, 0}, {53, 53, 53, 53}, {63, 63, 63, 63}, 7}));
    EXPECT_EQ(mem[6], (Steps{{0, 0, 0, 0}, {0, 1, 2, 3}, {40, 40, 40, 40}, 1}));
  }
  const auto cmds = sim.commands();
  // The last two commands belong to beam id 1, so the third from the end is the final send of the
  // beam-63 group: an FBS store at index 31.
  EXPECT_EQ(cmds[cmds.size() - 3].rfind("BEAM_PATTERN_STORE_FBS_ 2,0,31,", 0), 0u);

  // An empty list sends the mode's device configuration.
  dev->_dev_config.at("TX").GAIN[0][3][1] = 9;
  EXPECT_EQ(dev->_setChainConfig(ICMode::TX, 0), RetType());
  // The 9 lands at command position 0, gain index 1. Chip 3 is sent first, and channels keep their
  // order inside a chip.
  EXPECT_EQ(sim.moduleCtrl(1, 0)[0].gain, ints({0, 9, 0, 0}));
  EXPECT_TRUE(cap->contains("[SetChainConfig] Take dev_config"));
  // Only chain 0 exists. Indices 1 and -1 throw instead of returning a record.
  EXPECT_THROW(dev->_setChainConfig(ICMode::TX, 1), IndexError);
  EXPECT_THROW(dev->_setChainConfig(ICMode::TX, -1), IndexError);
}

TEST_F(Channel, RefusedChainCommands) {
  auto dev = started<TestLite>(1);
  // The next MODULE_CTRL_ is answered with the integer 5, so the reply is judged by its value and
  // not only by its code, and the failure record quotes it.
  sim.failNext("MODULE_CTRL_ ", VexaSim::Fault::Integer, 1, 5, true);
  RetType r = dev->_setChainConfig(ICMode::TX, 0);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_BEAM);
  // An integer other than 0 with code OK is a refusal too.
  EXPECT_EQ(r.msg(), "[D1] SCPI cmd:MODULE_CTRL_  with TX mode return: (" + RetType::withData(Value(5)).str() + ")");

  // Every store of a group is checked: a refused TDBS store ends the group.
  const ChainConfig cfg{dev->_dev_config.at("TX")};
  sim.failNext("BEAM_PATTERN_STORE_TDBS_ ", VexaSim::Fault::Refuse, 1, 0, true);
  const std::size_t n0 = sim.commandCount();
  r = dev->_setChainConfig(ICMode::TX, 0, 3, {cfg, cfg});
  EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_BEAM);
  EXPECT_EQ(r.msg().rfind("[D1] SCPI cmd:BEAM_PATTERN_STORE_TDBS_  with TX mode return: (", 0), 0u) << r.msg();
  // Exactly one command goes out. The refused TDBS store is the group's first send, and no FBS
  // store follows it.
  EXPECT_EQ(sim.commandCount(), n0 + 1);
  EXPECT_EQ(sim.countPrefix("BEAM_PATTERN_STORE_FBS_"), 0u);
}

TEST_F(Channel, DualChainCommandCarriesBothPolarisations) {
  auto dev = make<TestDual>();
  ASSERT_EQ(dev->_instanceInit(), RetType());
  ChannelConfig h = ChannelConfig::zeros({1}, 4), v = h;
  for (int k = 0; k < 4; ++k) {
    h.GAIN[0][0][k] = k;
    v.PHASE[0][0][k] = 10 + k;
  }
  h.COM_STEP[0][0] = 3;
  v.DISABLE[0][0][3] = 1;
  // A single ChainConfig holding the horizontal and the vertical ChannelConfig goes out as one
  // CH_MODULE_CTRL command. The horizontal block comes first, then the vertical one, each as
  // disable flags, gains, COM step and phases: gains 0..3 with step 3, then the vertical flag on
  // channel 3 and phases 10..13.
  EXPECT_EQ(dev->_setChainConfig(ICMode::RX, 0, 0, {ChainConfig{h, v}}), RetType());
  EXPECT_EQ(sim.chModuleCtrl(), (std::vector<std::string>{
                                    "CH_MODULE_CTRL 2,0,0,0,0,0,1,2,3,3,0,0,0,0,0,0,0,1,0,0,0,0,0,10,11,12,13"}));
}

TEST_F(Channel, Numbering) {
  auto lite = make<TestLite>();
  auto one = make<TestOne>("D2");
  using T3 = std::tuple<int, int, int>;
  struct Case {
    vaqdev::Vexa* dev;
    std::int64_t channel, board;
    T3 want;
  };
  // The triples are (chain, chip, channel). Without a board, channel n counts across the device
  // from 1, and an n beyond the count wraps: on the four-channel TestLite 5 becomes 1 and 0
  // becomes 4. With board b the results fit device channel (b-1)*4 + n. Board 3, channel 2 is
  // channel 10, which is chip 2, channel 1. Board 2, channel 5 is channel 9, which is chip 2,
  // channel 0.
  const std::vector<Case> cases{
      {lite.get(), 1, -1, {0, 0, 0}}, {lite.get(), 4, -1, {0, 0, 3}}, {lite.get(), 5, -1, {0, 0, 0}},
      {lite.get(), 8, -1, {0, 0, 3}}, {lite.get(), 0, -1, {0, 0, 3}}, {one.get(), 6, -1, {0, 1, 1}},
      {one.get(), 2, 3, {0, 2, 1}},   {one.get(), 21, -1, {0, 1, 0}}, {one.get(), 5, 2, {0, 2, 0}},
      {one.get(), 16, -1, {0, 3, 3}}, {one.get(), 4, 4, {0, 3, 3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.dev->_convertChainICCh(c.channel, c.board), c.want) << c.channel << "/" << c.board;
  EXPECT_TRUE(cap->contains("Assign WRONG channel: 5 -> mod it -> 1"));
  EXPECT_TRUE(cap->contains("Assign WRONG channel: 21 -> mod it -> 5"));
  EXPECT_TRUE(cap->contains("BoardCh->ChainICCh: board:3, ch:2 -> chain:0, ic:2, ch:1 for FW"));

  // Positions the device does not have.
  for (auto [channel, board] : {std::pair{8, 4}, std::pair{-1, -1}, std::pair{1, 0}, std::pair{1, 5}, std::pair{1, -2}})
    EXPECT_THROW(one->_convertChainICCh(channel, board), ValueError) << channel << "/" << board;
  // Board b gives the pair (0, b-1) for boards 1 to 4.
  EXPECT_EQ(one->_convertBoard(1), (std::pair{0, 0}));
  EXPECT_EQ(one->_convertBoard(4), (std::pair{0, 3}));
  for (int board : {5, 0, -1}) EXPECT_THROW(one->_convertBoard(board), ValueError) << board;
  auto bare = make<vaqdev::Vexa>("D3");
  // A plain Vexa throws even for channel 1.
  EXPECT_THROW(bare->_convertChainICCh(1, -1), ValueError);

  EXPECT_EQ(one->getChannelCount(), RetType::withData(Value(16)));
  // With true the count is per board: 4 of the 16 channels.
  EXPECT_EQ(one->getChannelCount(true), RetType::withData(Value(4)));
  EXPECT_EQ(one->getBoardCount(), RetType::withData(Value(4)));
  // By name: tuples, and the defaults.
  EXPECT_EQ(one->invoke("_convertChainICCh", Args{Value(6), Value(-1)}).repr(), "(0, 1, 1)");
  EXPECT_EQ(one->invoke("getChannelCount", Args{}), Value(RetType::withData(Value(16))));
}

TEST_F(Channel, DevConfigSetter) {
  auto dev = started<TestOne>(4);
  // COM_STEP goes out as an integer; channel 0 takes board 3's own chip.
  EXPECT_EQ(dev->_setDevConfig(3, 0, ChField::COM_STEP, 5.0), RetType());
  // The 5.0 lands in both configurations as an integer, not only in what is sent.
  EXPECT_EQ(dev->_dev_config.at("TX").COM_STEP[0][2], Value(5));
  EXPECT_TRUE(dev->_ui_config.at("TX").COM_STEP[0][2].isInt());
  EXPECT_EQ(sim.moduleCtrl(1, 0)[1].com, 5);  // chip 2 is command position 1
  // Without a board, channel 0 addresses chip 0.
  EXPECT_EQ(dev->_setDevConfig(-1, 0, ChField::COM_STEP, 6), RetType());
  EXPECT_EQ(dev->_dev_config.at("TX").COM_STEP[0][0], Value(6));

  // Channel 6 is chip 1, channel 1. The 5.9 is stored as 5 in both configurations, while the log
  // keeps the asked 5.9.
  EXPECT_EQ(dev->_setDevConfig(-1, 6, ChField::PHASE, 5.9), RetType());
  EXPECT_EQ(dev->_dev_config.at("TX").PHASE[0][1][1], Value(5));
  EXPECT_EQ(dev->_ui_config.at("TX").PHASE[0][1][1], Value(5));
  EXPECT_TRUE(cap->contains("Set ui/device config['TX']['PHASE'][0][1][1] = 5.9"));

  // For DISABLE, channel 0 on board 2 turns off every channel of every chip, not only board 2's.
  // All four command positions and the "Set all" log show this.
  EXPECT_EQ(dev->_setDevConfig(2, 0, ChField::DISABLE, true), RetType());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sim.moduleCtrl(1, 0)[static_cast<std::size_t>(i)].disable, ints({1, 1, 1, 1}));
  EXPECT_TRUE(cap->contains("Set all ui/device config['TX']['DISABLE'] = True"));

  // "All channels" takes no single phase or gain.
  const std::size_t n0 = sim.commandCount();
  EXPECT_THROW(dev->_setDevConfig(-1, 0, ChField::GAIN, 3), ValueError);
  // Board 5 is outside the four boards. Both refusals come before any send, so the count stays.
  EXPECT_THROW(dev->_setDevConfig(5, 1, ChField::GAIN, 3), ValueError);
  EXPECT_EQ(sim.commandCount(), n0);

  // A refused command leaves both configurations as they were.
  const auto ui = dev->_ui_config;
  const auto devc = dev->_dev_config;
  // The copies are taken first so the checks below see a full rollback of both maps.
  sim.failNext("MODULE_CTRL_ ", VexaSim::Fault::Refuse, 1, 0, true);
  EXPECT_EQ(dev->_setDevConfig(1, 2, ChField::GAIN, 7).RetCode, RetCode::ERROR_BF_BEAM);
  EXPECT_EQ(dev->_ui_config, ui);
  EXPECT_EQ(dev->_dev_config, devc);
}

TEST_F(Channel, SetterWithoutRFModeStoresNothing) {
  auto dev = make<TestLite>();
  // Only _instanceInit runs, so no RF mode is set. Each setter returns the same record before
  // storing or sending anything.
  ASSERT_EQ(dev->_instanceInit(), RetType());
  const auto ui = dev->_ui_config;
  const std::size_t n0 = sim.commandCount();
  for (RetType r : {dev->_setDevConfig(-1, 1, ChField::GAIN, 3), dev->switchChannel(1, true),
                    dev->setChannelGainPhase(1, 0, 0), dev->setIcChannelGain(1, nums({0, 0, 0, 0}))})
    EXPECT_EQ(r, RetType(RetCode::ERROR_BF_RFMODE, "Please call setRFMode() first"));
  EXPECT_EQ(dev->_ui_config, ui);
  EXPECT_EQ(sim.commandCount(), n0);
}

TEST_F(Channel, Switches) {
  auto dev = started<TestLite>(1);
  const std::size_t n0 = sim.countPrefix("MODULE_CTRL_");
  EXPECT_EQ(dev->switchChannel(0, true), RetType());
  // Turning off all four channels costs one MODULE_CTRL_, and only the TX flags change.
  EXPECT_EQ(sim.countPrefix("MODULE_CTRL_"), n0 + 1);
  EXPECT_EQ(sim.moduleCtrl(1, 0)[0].disable, ints({1, 1, 1, 1}));
  EXPECT_EQ(dev->getChannelSwitch(RFMode::TX).RetData.repr(), "[[1, 1, 1, 1]]");
  EXPECT_EQ(dev->getChannelSwitch(RFMode::RX).RetData.repr(), "[[0, 0, 0, 0]]");
  EXPECT_EQ(dev->switchChannel(0, false), RetType());
  // A Value(1) state acts like true: only channel 3 is off, which reads back as [0, 0, 1, 0].
  EXPECT_EQ(dev->switchChannel(3, Value(1)), RetType());
  EXPECT_EQ(dev->getChannelSwitch(Value(0)), RetType::withData(Value(List{Value::list({0, 0, 1, 0})})));
  // On a one-board device boards 2 and 0 both throw IndexError. A polarisation on a
  // single-polarisation device throws KeyError.
  EXPECT_THROW(dev->getChannelSwitch(RFMode::TX, Value(), 2), IndexError);
  EXPECT_THROW(dev->getChannelSwitch(RFMode::TX, Value(), 0), IndexError);
  EXPECT_THROW(dev->getChannelSwitch(Value(1), Value(POLARIZATION::HORIZON)), KeyError);

  auto one = started<TestOne>(4);
  // Channel 0 with true turns off all sixteen channels. The next call turns on only channel 2 of
  // board 2, which is command position 2.
  EXPECT_EQ(one->switchChannel(0, true), RetType());
  EXPECT_EQ(one->switchChannel(2, false, 2), RetType());
  EXPECT_EQ(one->getChannelSwitch(RFMode::TX).RetData.repr(),
            "[[1, 1, 1, 1], [1, 0, 1, 1], [1, 1, 1, 1], [1, 1, 1, 1]]");
  EXPECT_EQ(sim.moduleCtrl(1, 0)[2].disable, ints({1, 0, 1, 1}));
}

TEST_F(Channel, DualSwitchAndReadBackNeedOnePolarisation) {
  auto dev = make<TestDual>();
  ASSERT_EQ(dev->_instanceInit(), RetType());
  ASSERT_EQ(dev->setRFMode(Value(1)), RetType());
  // Without a polarisation a dual device refuses with a record rather than throwing. DUAL is not a
  // single map key, so it throws KeyError.
  EXPECT_EQ(dev->getChannelSwitch(1), RetType(RetCode::ERROR_CMD, "Dual polarity device must assign polarity"));
  dev->_dev_config.at("TX", "HORIZON").DISABLE[0][0][1] = 1;
  EXPECT_EQ(dev->getChannelSwitch(1, Value(POLARIZATION::HORIZON)).RetData.repr(), "[[0, 1, 0, 0]]");
  EXPECT_EQ(dev->getChannelSwitch(1, Value(POLARIZATION::VERTICAL)).RetData.repr(), "[[0, 0, 0, 0]]");
  EXPECT_THROW(dev->getChannelSwitch(1, Value(POLARIZATION::DUAL)), KeyError);

  EXPECT_EQ(dev->getBeamGainList(), RetType(RetCode::ERROR_CMD, "Not allow to get dual polarization"));
  EXPECT_EQ(dev->getBeamPhaseList(Value()), RetType(RetCode::ERROR_CMD, "Please assign polarization"));
  dev->_ui_config.at("TX", "VERTICAL").PHASE[0][0][0] = 12.5;
  // The stored 12.5 is snapped on read, 2.5 steps of 5 rounding up to 15.
  EXPECT_EQ(dev->getBeamPhaseList(Value(POLARIZATION::VERTICAL)).RetData.repr(), "[[15, 0, 0, 0]]");
  // The horizontal gains come back as floats.
  EXPECT_EQ(dev->getBeamGainList(Value(POLARIZATION::HORIZON)).RetData.repr(), "[[5.0, 5.0, 5.0, 5.0]]");
}

TEST_F(Channel, ReadBack) {
  auto dev = started<TestLite>(1);
  // Board -1 and false store the lists without sending, so the reads below come from the stored
  // request.
  ASSERT_EQ(dev->setChannelGainPhase(0, Value(nums({3, 0, 0, 0})), Value(nums({12.4, 12.5, 357.5, -7})), Value(),
                                     -1, false),
            RetType());
  // Each phase is snapped on read: 12.4 to 10, 12.5 to 15, 357.5 to 0 and -7 to 355.
  EXPECT_EQ(dev->getBeamPhaseList(), RetType::withData(Value(List{Value::list({10, 15, 0, 355})})));
  const RetType gains = dev->getBeamGainList(Value(12345));  // ignored on one polarisation
  EXPECT_EQ(gains.RetData.repr(), "[[3.0, 0.0, 0.0, 0.0]]");
  dev->_ui_config.at("TX").GAIN[0][0][2] = Value();
  // An empty stored gain turns the read into an ERROR_BF_BEAM record with "exception" instead of
  // throwing.
  EXPECT_EQ(dev->getBeamGainList(), RetType(RetCode::ERROR_BF_BEAM, "exception"));
}

TEST_F(Channel, OperationsByName) {
  auto dev = started<TestLite>(1);
  for (const char* op : {"_setDeviceControl", "_setChainConfig", "_phaseDegShift", "_convertChainICCh", "_convertBoard",
                         "_setDevConfig", "getBoardCount", "getChannelCount", "switchChannel", "getChannelSwitch",
                         "getBeamGainList", "getBeamPhaseList", "setChannelGainPhase", "setIcChannelGain",
                         "setBeamAngle", "_checkBeam", "_convertAngleToPhaseMatrix", "_syncBeamPatternTable",
                         "_checkDR", "_checkCommonGain", "_checkIcChannelGain", "setFastParallelMode",
                         "getFastParallelMode"})
    EXPECT_TRUE(dev->hasOperation(op)) << op;
  // These names are not registered, so invoke cannot reach them.
  for (const char* op : {"setChannelParam", "getBeamAttr", "convertDictToList", "checkELEDR", "showErrorMsg"})
    EXPECT_FALSE(dev->hasOperation(op)) << op;

  EXPECT_EQ(dev->invoke("_phaseDegShift", Args{Value(-2.5)}), Value(0));
  // Keyword arguments go in a Dict after the positional List.
  EXPECT_EQ(dev->invoke("_phaseDegShift", Args{List{Value(400.04)}, Dict{{"divide", Value(false)}}}), Value(40.0));

  // Configurations by name are maps of the configuration model's shape.
  Value cfg = dev->_dev_config.at("TX").toValue();
  // The map keeps [chain][chip][channel] nesting, and the 77 goes out unchanged at position 0 of
  // the one-chip device.
  cfg["GAIN"][0][0][2] = Value(77);
  EXPECT_EQ(dev->invoke("_setChainConfig", Args{Value(ICMode::TX), Value(0), Value(0), Value(List{cfg})}),
            Value(RetType()));
  EXPECT_EQ(sim.moduleCtrl(1, 0).at(0).gain, ints({0, 0, 77, 0}));
  Value ref = dev->_ui_config.at("TX").toValue();
  ref["GAIN"][0][0] = Value(nums({0, 0, 0, 0}));
  // Beam index 9 writes beam memory slot 4 (9 / 2). Gain 0 picks COM step 2, as in the conversion
  // tests.
  EXPECT_EQ(dev->invoke("_setDeviceControl", Args{List{Value(1), Value(9)}, Dict{{"refConfigList", Value(List{ref})}}}),
            Value(RetType()));
  EXPECT_EQ(sim.beamMemory(1, 0, 4).at(0).com, 2);
  // invoke wraps the returned RetType in a Value, and record unwraps it for the comparison.
  EXPECT_EQ(record(dev->invoke("setIcChannelGain", Args{Value(1), Value(nums({0, 0, 0, 0}))})), RetType());
  // A scalar where a gain list is expected throws TypeError.
  EXPECT_THROW(dev->invoke("setIcChannelGain", Args{Value(1), Value(0.5)}), TypeError);
}

// ---- device-control conversion ----------------------------------------------------

TEST_F(Channel, ConversionPicksTheComStep) {
  // Each uniform chip gain picks a COM step: 0 picks 2, -3.5 picks 1 and 5.5 picks 3. The device
  // configuration then holds that step and the register values from BeamCali::gainStep, not the dB
  // values.
  auto dev = started<TestLite>(1);
  struct Case {
    double gain;
    int com;
  };
  for (const auto& c : {Case{0, 2}, Case{-3.5, 1}, Case{5.5, 3}}) {
    const List g = nums({c.gain, c.gain, c.gain, c.gain});
    ASSERT_EQ(dev->setIcChannelGain(1, g), RetType()) << c.gain;
    const auto chip = sim.moduleCtrl(1, 0).at(0);
    EXPECT_EQ(chip.com, c.com) << c.gain;
    const int step = BeamCali::gainStep(c.com, c.gain);
    EXPECT_EQ(chip.gain, ints({step, step, step, step})) << c.gain;
    EXPECT_EQ(dev->_dev_config.at("TX").COM_STEP[0][0], Value(c.com));
    EXPECT_EQ(dev->_dev_config.at("TX").GAIN[0][0][3], Value(step));
  }
  // No kit selected yet: zero kit offsets, said once per conversion.
  EXPECT_TRUE(cap->contains("Skip Kelvo table -> phiA mode"));

  // A sum of exactly 100 is never chosen.
  const auto ui = dev->_ui_config;
  const auto devc = dev->_dev_config;
  // A gain of -8 on all four channels finds no COM entry, and both configurations stay as they
  // were.
  const RetType r = dev->setIcChannelGain(1, nums({-8, -8, -8, -8}));
  EXPECT_EQ(r, RetType(RetCode::ERROR_BF_BEAM, "DevCtrl: Failed to find min COMdata in cali table"));
  EXPECT_EQ(dev->_ui_config, ui);
  EXPECT_EQ(dev->_dev_config, devc);

  // A gain without a data entry: the look-up's record comes back.
  const RetType missing = dev->setIcChannelGain(1, nums({2, 2, 2, 2}));
  // Gain 2 has no calibration data, and the look-up's error code is returned unchanged.
  EXPECT_EQ(missing.RetCode, RetCode::ERROR_BF_CALI_INCOMPLTE);
  EXPECT_EQ(dev->_ui_config, ui);

  // No COM step covers the chip's range.
  dev->_ui_config.at("TX").GAIN[0][0] = {Value(-9), Value(0), Value(0), Value(5.5)};
  // The chip spans -9 to 5.5. _setDeviceControl converts the stored request directly, without a
  // setter in front.
  EXPECT_EQ(dev->_setDeviceControl(ICMode::TX),
            RetType(RetCode::ERROR_BF_BEAM, "DevCtrl: Failed to find matched COMSTEPDR in cali table"));
}

TEST_F(Channel, ConversionAddsKitAndCalibrationOffsets) {
  // The kit adds 0, 5, 10 and -5 per channel, and started passes calibration offsets 1, 2, 3 and
  // 4.
  writeBeamKit("K2", {0, 5, 10, -5});
  auto dev = started<TestLite>(1, "", {1, 2, 3, 4});
  ASSERT_TRUE(dev->getKelvoList().ok());
  ASSERT_EQ(dev->selectKelvo("K2"), RetType());
  ASSERT_EQ(dev->setChannelGainPhase(0, Value(nums({0, 0, 0, 0})), Value(nums({0, 2.5, 90, 357}))), RetType());
  // 0+0+1 -> 0, 2.5+5+2 -> 10, 90+10+3 -> 105, 357-5+4 -> 355.
  EXPECT_EQ(sim.moduleCtrl(1, 0).at(0).phase, ints({0, 2, 21, 71}));
  EXPECT_TRUE(cap->contains("Update offset from Kelvo table"));
  // The request keeps what was asked; only the conversion snapped it.
  EXPECT_EQ(dev->_ui_config.at("TX").PHASE[0][0][1], Value(2.5));

  // A given list gets the snapped phases in place.
  std::vector<ChainConfig> refs{{dev->_ui_config.at("TX")}, {dev->_ui_config.at("TX")}};
  // Beam index 7 writes slot 3, and the second configuration sits at entry 1 of position 0.
  ASSERT_EQ(dev->_setDeviceControl(ICMode::TX, 7, &refs), RetType());
  EXPECT_EQ(refs[1][0].PHASE[0][0], (std::vector<Value>{0, 10, 105, 355}));
  EXPECT_EQ(sim.beamMemory(1, 0, 3).at(1).phase, ints({0, 2, 21, 71}));
}

TEST_F(Channel, TableDatabaseFailureOfTheOffsetsIsTheResult) {
  // Every table database the device opens refuses.
  dbMaker = [](const std::string&) { return std::make_unique<RefusingDB>(); };
  auto dev = make<TestLite>("D1", "client-7");
  ASSERT_EQ(dev->_instanceInit(), RetType());
  const RetType locked(RetCode::ERROR_DB_FEEDBACK, "table locked");
  // The offset look-up fails before any chip command, and its record is returned as it is.
  EXPECT_EQ(dev->_setDeviceControl(ICMode::TX), locked);
  EXPECT_EQ(sim.countPrefix("MODULE_CTRL_"), 0u);
  // Of the gain checks only the chip check turns the failure into its record.
  const Value tx(RFMode::TX);
  EXPECT_EQ(dev->_checkDR(tx, 0), locked);
  EXPECT_EQ(dev->_checkIcChannelGain(tx, 0, nums({0, 0, 0, 0})), locked);
  EXPECT_EQ(dev->_checkIcChannelGain(tx, 0, nums({0, 0, 0, 0}), -5.0), locked);
  EXPECT_THROW(dev->_checkCommonGain(tx, 0, -5.0), vaqdev::VAQTableDBError);
}

TEST_F(Channel, DeviceConfigTakesOnlyAcceptedChains) {
  writeBeamCali("D1", 2);
  sim.setTCSwitch(1);
  auto dev = make<TestTwoChain>();
  ASSERT_EQ(dev->_instanceInit(), RetType());
  ASSERT_EQ(dev->setOperatingFreq(28), RetType());
  ASSERT_EQ(dev->setRFMode(Value(RFMode::TX)), RetType());
  const auto ui = dev->_ui_config;
  const auto before = dev->_dev_config.at("TX");
  // The fault prefix matches only the command that the log names as chain 1's, so chain 0 is sent
  // and accepted first.
  sim.failNext("MODULE_CTRL_ 1,1,1", VexaSim::Fault::Refuse, 1, 0, true);
  // The first four entries go to chain 0 and the last four to chain 1.
  const RetType r = dev->setChannelGainPhase(0, Value(nums({0, 0, 0, 0, 0, 0, 0, 0})), Value(nums({0, 0, 0, 0, 5, 5, 5, 5})));
  EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_BEAM);
  EXPECT_TRUE(cap->contains("SetChainConfig: chain_1 failed"));
  const auto& after = dev->_dev_config.at("TX");
  EXPECT_EQ(after.COM_STEP[0][0], Value(2));   // chain 0 was accepted
  // Chain 1 keeps its old device values, while the request map rolls back for both chains.
  EXPECT_EQ(after.COM_STEP[1], before.COM_STEP[1]);
  EXPECT_EQ(after.PHASE[1], before.PHASE[1]);
  EXPECT_EQ(dev->_ui_config, ui);
}

// ---- gain and phase setting ----------------------------------------------------------

TEST_F(Channel, OneChannel) {
  auto dev = started<TestLite>(1);
  ASSERT_EQ(dev->setIcChannelGain(1, nums({0, 0, 0, 0})), RetType());
  // Channel 2 gets gain -3.5 and phase 285 on board 1, and 285 is register 57. Chip gains were set
  // to 0 just before, so the chip now spans -3.5 to 0.
  ASSERT_EQ(dev->setChannelGainPhase(2, -3.5, 285, Value(77), 1), RetType());
  EXPECT_EQ(dev->_ui_config.at("TX").GAIN[0][0][1], Value(-3.5));
  EXPECT_EQ(dev->_ui_config.at("TX").PHASE[0][0][1], Value(285));
  EXPECT_TRUE(cap->contains("Set Channel GainPhase into config['TX']['GAIN'/'PHASE'][0][0][1] = -3.50/285"));
  const auto chip = sim.moduleCtrl(1, 0).at(0);
  EXPECT_EQ(chip.phase, ints({0, 57, 0, 0}));
  // Chip range [-3.5, 0]: COM_1 and COM_2 cover it, COM_2 fits best.
  EXPECT_EQ(chip.com, 2);
  EXPECT_EQ(chip.gain[1], BeamCali::gainStep(2, -3.5));

  // Stored only: nothing goes out until the next send of the mode.
  const std::size_t n0 = sim.countPrefix("MODULE_CTRL_");
  EXPECT_EQ(dev->setChannelGainPhase(3, 0, 400, Value(), -1, false), RetType());
  EXPECT_EQ(dev->_ui_config.at("TX").PHASE[0][0][2], Value(400));
  EXPECT_EQ(sim.countPrefix("MODULE_CTRL_"), n0);
  // This send also carries the stored 400 of channel 3 as 8 (400 wraps to 40, /5), and -30 as 66
  // (330 / 5).
  EXPECT_EQ(dev->setChannelGainPhase(4, 0, -30), RetType());
  EXPECT_EQ(sim.moduleCtrl(1, 0).at(0).phase, ints({0, 57, 8, 66}));

  // A refused chip and a refused send leave both configurations as they were.
  const auto ui = dev->_ui_config;
  const auto devc = dev->_dev_config;
  // The gain check refuses -9.5 before anything is sent.
  EXPECT_EQ(dev->setChannelGainPhase(1, -9.5, 0).RetCode, RetCode::ERROR_BF_GAIN);
  sim.failNext("MODULE_CTRL_ ", VexaSim::Fault::Refuse, 1, 0, true);
  EXPECT_EQ(dev->setChannelGainPhase(1, 0, 90).RetCode, RetCode::ERROR_BF_BEAM);
  EXPECT_EQ(dev->_ui_config, ui);
  EXPECT_EQ(dev->_dev_config, devc);
  // Board 2 does not exist on TestLite.
  EXPECT_THROW(dev->setChannelGainPhase(5, 0, 0, Value(), 2), ValueError);
}

TEST_F(Channel, AllChannels) {
  auto dev = started<TestOne>(4);
  List gains, phases;
  // Channels 1 to 4 (chip 0) get 0 dB and the rest 5.5, with phases 0, 5 up to 75.
  for (int i = 0; i < 16; ++i) {
    gains.push_back(Value(i < 4 ? 0.0 : 5.5));
    phases.push_back(Value(5 * i));
  }
  gains.push_back(Value("unused"));
  ASSERT_EQ(dev->setChannelGainPhase(0, Value(gains), Value(phases), Value(), 3), RetType());
  EXPECT_EQ(dev->_ui_config.at("TX").PHASE[0][3][3], Value(75));
  // Chip 3 is sent first.
  EXPECT_EQ(sim.moduleCtrl(1, 0).at(0).phase, ints({12, 13, 14, 15}));
  // Chip 0 at 0 dB picks COM step 2, and chip 3 at 5.5 picks 3.
  EXPECT_EQ(sim.moduleCtrl(1, 0).at(3).com, 2);
  EXPECT_EQ(sim.moduleCtrl(1, 0).at(0).com, 3);
  EXPECT_TRUE(cap->contains("Set ALL Channel GainPhase into config['TX']['GAIN'/'PHASE'] = [[[0.0, 0.0, 0.0, 0.0], [5.5,"));

  const auto ui = dev->_ui_config;
  const std::size_t n0 = sim.commandCount();
  phases.pop_back();
  EXPECT_EQ(dev->setChannelGainPhase(0, Value(gains), Value(phases)),
            RetType(RetCode::ERROR_BF_GAIN, "The length of phase list should be 16 not 15"));
  gains.resize(3);
  EXPECT_EQ(dev->setChannelGainPhase(0, Value(gains), Value(phases)),
            RetType(RetCode::ERROR_BF_GAIN, "The length of gain list should be 16 not 3"));
  // A chip refused half-way leaves the earlier chips as they were too.
  List bad(16, Value(0));
  // Device channel 10 sits on chip 2, so that chip's gains [0, -9.5, 0, 0] are refused. No command
  // goes out at all, so every chip is checked before the first send.
  bad[9] = Value(-9.5);
  EXPECT_EQ(dev->setChannelGainPhase(0, Value(bad), Value(List(16, Value(0)))).RetCode, RetCode::ERROR_BF_GAIN);
  EXPECT_TRUE(cap->contains("Set All Channel GainPhase failed: [0, -9.5, 0, 0]"));
  EXPECT_EQ(dev->_ui_config, ui);
  EXPECT_EQ(sim.commandCount(), n0);
}

TEST_F(Channel, IcGain) {
  auto dev = started<TestOne>(4);
  // Board 2 is chip 1, which goes out at command position 2.
  ASSERT_EQ(dev->setIcChannelGain(2, nums({0, 0, 0, 0})), RetType());
  EXPECT_EQ(sim.moduleCtrl(1, 0).at(2).com, 2);
  EXPECT_TRUE(cap->contains("[NONE] Set IC Gain:[0, 0, 0, 0] into config['TX']['GAIN'][0][1]"));
  // Element 3.5 plus common -3.5 is stored as 0.0, a float because 3.5 is one.
  ASSERT_EQ(dev->setIcChannelGain(1, nums({3.5, 3.5, 3.5, 3.5}), -3.5, Value(), false), RetType());
  EXPECT_EQ(dev->_ui_config.at("TX").GAIN[0][0][0], Value(0.0));

  // All boards with common gains: stored as element + common (rounded to a
  // tenth), integers where both are integers.
  List boards{Value(nums({3.5, 3.5, 3.5, 3.5})), Value(nums({0, 0, 0, 0})), Value(nums({7.5, 7.5, 7.5, 7.5})),
              Value(nums({7.5, 7.5, 7.5, 7.5}))};
  // Board 2 stores 0 + -2 = -2 as integers, and board 3 stores 7.5 + -8 = -0.5.
  ASSERT_EQ(dev->setIcChannelGain(0, boards, Value(nums({-3.5, -2, -8, -2})), Value(), false), RetType());
  EXPECT_EQ(gridRow(dev, 1), "[-2, -2, -2, -2]");
  EXPECT_EQ(gridRow(dev, 2), "[-0.5, -0.5, -0.5, -0.5]");
  EXPECT_TRUE(cap->contains("Set All IC Gain: [[0.0, 0.0, 0.0, 0.0], [-2, -2, -2, -2], "));

  const auto ui = dev->_ui_config;
  const std::size_t n0 = sim.commandCount();
  struct Bad {
    std::int64_t board;
    List gains;
    Value com;
    std::string msg;
  };
  const std::vector<Bad> bad{
      {1, nums({0, 0, 0}), Value(), "The length of channel gain list should be 4 not 3"},
      {0, boards, Value(-2.0), "Invalid common_gain type! Please pass list type for all boards."},
      {0, List(boards.begin(), boards.begin() + 3), Value(), "The length of board list should be 4 not 3"},
      {0, boards, Value(nums({-2, -2, -2})), "The length of common_gain list should be 4 not 3"},
      {0, boards, Value(List{}), "The length of common_gain list should be 4 not 0"},
      {0, {Value(nums({0, 0, 0, 0})), Value(nums({0, 0})), Value(nums({0, 0, 0, 0})), Value(nums({0, 0, 0, 0}))},
       Value(), "The length of channel gain list should be 4 not 2"},
      // Board 3 refused after boards 1 and 2 were stored.
      {0, {Value(nums({1, 1, 1, 1})), Value(nums({1, 1, 1, 1})), Value(nums({-9.5, 0, 0, 0})), Value(nums({0, 0, 0, 0}))},
       Value(), "CheckELEDR: Difference of ELE gains: [-9.5, 0, 0, 0] are over the range: 7.5"},
  };
  // Each case returns ERROR_BF_GAIN with its message.
  for (const auto& b : bad) EXPECT_EQ(dev->setIcChannelGain(b.board, b.gains, b.com), RetType(RetCode::ERROR_BF_GAIN, b.msg));
  EXPECT_EQ(dev->_ui_config, ui);
  // Even the last case, whose first two boards passed, leaves no stored value and sends nothing.
  EXPECT_EQ(sim.commandCount(), n0);
  EXPECT_THROW(dev->setIcChannelGain(5, nums({0, 0, 0, 0})), ValueError);
}

TEST_F(Channel, DualPolarisationBranches) {
  auto dev = make<TestDual>();
  ASSERT_EQ(dev->_instanceInit(), RetType());
  ASSERT_EQ(dev->setRFMode(Value(1)), RetType());
  const auto vertical = dev->_ui_config.at("TX", "VERTICAL");
  // Only the horizontal map changes, and the vertical copy taken above stays equal.
  ASSERT_EQ(dev->setChannelGainPhase(1, 0, 10, Value(POLARIZATION::HORIZON)), RetType());
  EXPECT_EQ(dev->_ui_config.at("TX", "HORIZON").PHASE[0][0][0], Value(10));
  EXPECT_EQ(dev->_ui_config.at("TX", "VERTICAL"), vertical);

  List gains, phases;
  for (int i = 0; i < 8; ++i) {
    // The first four entries go to the horizontal map and the last four to the vertical one.
    gains.push_back(Value(i < 4 ? 0 : 1));
    phases.push_back(Value(i));
  }
  ASSERT_EQ(dev->setChannelGainPhase(0, Value(gains), Value(phases)), RetType());
  EXPECT_EQ(dev->_ui_config.at("TX", "HORIZON").PHASE[0][0], (std::vector<Value>{0, 1, 2, 3}));
  EXPECT_EQ(dev->_ui_config.at("TX", "VERTICAL").GAIN[0][0], (std::vector<Value>{1, 1, 1, 1}));
  ASSERT_EQ(dev->setIcChannelGain(1, nums({0, 0, 0, 1}), Value(), Value(POLARIZATION::VERTICAL)), RetType());
  EXPECT_TRUE(cap->contains("[VERTICAL] Set IC Gain:[0, 0, 0, 1]"));
  // Each of the three setters made one device-control call, recorded as TX:0.
  EXPECT_EQ(dev->deviceControlCalls, (std::vector<std::string>{"TX:0", "TX:0", "TX:0"}));

  // A refused conversion leaves the stored values as they were.
  const auto ui = dev->_ui_config;
  // Setting the reply makes the next device-control call fail. The setter returns that record and
  // rolls back the request.
  dev->deviceControlReply = RetType(RetCode::ERROR_BF_BEAM, "refused");
  EXPECT_EQ(dev->setChannelGainPhase(2, 1, 20), dev->deviceControlReply);
  EXPECT_EQ(dev->_ui_config, ui);

  ASSERT_EQ(dev->setRFMode(Value(0)), RetType());
  // After setRFMode(Value(0)) the setter refuses with the STANDBY message.
  EXPECT_EQ(dev->setChannelGainPhase(1, 0, 0),
            RetType(RetCode::ERROR_METHOD_NOT_SUPPORT, "STANDBY mode not support to assign gain/phase"));
}

}  // namespace
