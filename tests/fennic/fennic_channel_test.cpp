// Channel switching, common gain and the device-control conversion of the
// multi-chip beamformer against the simulated device, with the built-in
// calibration record and the default antenna kit.
#include <gtest/gtest.h>

#include "fennic/fennic_fixture.hpp"
#include "core/utils.hpp"
#include "plvcore/errors.hpp"
#include "vaqdev/vaqdev_flags.hpp"

using namespace plvcore;
using namespace plvcore::testing;
using namespace plvcore::vaqdev;
namespace w = plvcore::testing::fennwire;

namespace {

std::string joined(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

// One chain command: chip mode, then HORIZON's and VERTICAL's thirteen
// values (four DISABLE, four GAIN, COM_STEP, four PHASE).
std::string moduleText(int chipMode, const std::vector<int>& h, const std::vector<int>& v) {
  return w::moduleCtrl(std::to_string(chipMode) + "," + joined(h) + "," + joined(v));
}

const std::vector<int> kZeros13(13, 0);

std::vector<Value> row(std::initializer_list<double> v) {
  std::vector<Value> out;
  for (double x : v) out.push_back(Value(x));
  return out;
}

// Sets the request of one polarisation of a mode in _ui_config.
void request(Fennic& dev, const char* mode, const char* pol, std::initializer_list<double> gains,
             std::initializer_list<double> phases) {
  ChannelConfig& c = dev._ui_config.at(mode, pol);
  c.GAIN.at(0).at(0) = row(gains);
  c.PHASE.at(0).at(0) = row(phases);
}

class FennicChannel : public FennicTest {
 protected:
  // An evaluation board in TX whose chip holds zeros in both modes.
  std::shared_ptr<FennicEvb> started() {
    sim.setModes({1, 0, 0, 0});
    sim.setConfig(1, std::vector<int>(26, 0));
    sim.setConfig(2, std::vector<int>(26, 0));
    auto dev = make<FennicEvb>(12);
    EXPECT_EQ(dev->_instanceInit(), RetType());
    return dev;
  }
  std::vector<std::string> chainCommands(std::size_t mark) const {
    std::vector<std::string> out;
    for (const auto& c : since(mark))
      if (c.rfind("CH_MODULE_CTRL", 0) == 0) out.push_back(c);
    return out;
  }
};

// ---- channel switching ---------------------------------------------------------------

std::vector<Value> flags(const std::vector<int>& v) {
  std::vector<Value> out;
  for (int x : v) out.push_back(Value(x));
  return out;
}

TEST_F(FennicChannel, SwitchChannelRows) {
  struct Row {
    std::int64_t channel;
    bool disable;
    POLARIZATION polar;
    std::vector<int> h, v;  // DISABLE of the chip's four channels afterwards
  } rows[] = {
      {2, true, POLARIZATION::HORIZON, {0, 1, 0, 0}, {0, 0, 0, 0}},
      {4, true, POLARIZATION::DUAL, {0, 0, 0, 1}, {0, 0, 0, 1}},
      {0, true, POLARIZATION::VERTICAL, {0, 0, 0, 0}, {1, 1, 1, 1}},
      // Beyond the device's channels the number wraps (with the box's warning).
      {5, true, POLARIZATION::HORIZON, {1, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& r : rows) {
    auto dev = started();
    const std::size_t mark = sim.commandCount();
    EXPECT_EQ(dev->switchChannel(r.channel, Value(r.disable), Value(r.polar)), RetType()) << r.channel;
    for (ConfigModel* m : {&dev->_ui_config, &dev->_dev_config}) {
      EXPECT_EQ(m->at("TX", "HORIZON").DISABLE.at(0).at(0), flags(r.h)) << r.channel;
      EXPECT_EQ(m->at("TX", "VERTICAL").DISABLE.at(0).at(0), flags(r.v)) << r.channel;
      EXPECT_EQ(m->at("RX", "HORIZON").DISABLE.at(0).at(0), flags({0, 0, 0, 0}));
    }
    std::vector<int> h = kZeros13, v = kZeros13;
    std::copy(r.h.begin(), r.h.end(), h.begin());
    std::copy(r.v.begin(), r.v.end(), v.begin());
    EXPECT_EQ(chainCommands(mark), (std::vector<std::string>{moduleText(1, h, v)})) << r.channel;
  }

  // All defaults switch every channel of both polarisations on, in one command.
  auto dev = started();
  ASSERT_EQ(dev->switchChannel(0, Value(true), Value(POLARIZATION::DUAL)), RetType());
  const std::size_t mark = sim.commandCount();
  EXPECT_EQ(dev->invoke("switchChannel", Args{}), Value(RetType()));
  EXPECT_EQ(chainCommands(mark), (std::vector<std::string>{moduleText(1, kZeros13, kZeros13)}));
  EXPECT_EQ(dev->_ui_config.at("TX", "VERTICAL").DISABLE.at(0).at(0), flags({0, 0, 0, 0}));
}

TEST_F(FennicChannel, SwitchChannelChangesNothingWhenItCannotSend) {
  auto dev = started();
  const ConfigModel ui = dev->_ui_config, devCfg = dev->_dev_config;
  const std::size_t mark = sim.commandCount();
  // A negative channel fails in the conversion, before anything is stored.
  EXPECT_THROW(dev->switchChannel(-1, Value(true), Value(POLARIZATION::DUAL)), ValueError);
  // A refused chain command puts back both configurations.
  sim.failNext("CH_MODULE_CTRL", VexaSim::Fault::Refuse, 1, 0, true);
  EXPECT_EQ(dev->switchChannel(3, Value(true), Value(POLARIZATION::DUAL)).RetCode, RetCode::ERROR_BF_BEAM);
  EXPECT_EQ(dev->_ui_config, ui);
  EXPECT_EQ(dev->_dev_config, devCfg);
  // Modes without a configuration: the look-up fails and nothing is sent.
  for (FennicRFMode m : {FennicRFMode::STANDBY, FennicRFMode::SLEEP}) {
    dev->_rf_mode = Value(m);
    EXPECT_THROW(dev->switchChannel(0, Value(true), Value(POLARIZATION::DUAL)), KeyError) << name(m);
  }
  EXPECT_TRUE(chainCommands(mark).size() == 1u);  // only the refused one arrived
  EXPECT_EQ(sim.chModuleCtrl().size(), 0u);
}

TEST_F(FennicChannel, SwitchingNeedsAKnownConfiguration) {
  sim.setModes({1, 0, 0, 0});
  auto dev = make<FennicEvb>(12);
  sim.failNext("QUERY_MODULE_CH_CONFIG", VexaSim::Fault::Refuse, 2, 0, true);
  LogCapture log;
  ASSERT_EQ(dev->_instanceInit(), RetType());
  EXPECT_TRUE(log.contains("Operating config of TX not read back"));
  const std::size_t mark = sim.commandCount();
  const RetType refused = dev->switchChannel(1, Value(true), Value(POLARIZATION::DUAL));
  EXPECT_EQ(refused.RetCode, RetCode::ERROR_BF_STATE);
  EXPECT_NE(refused.msg().find("TX"), std::string::npos) << refused.msg();
  EXPECT_EQ(sim.commandCount(), mark);
  EXPECT_EQ(dev->_ui_config.at("TX", "HORIZON").DISABLE.at(0).at(0), flags({0, 0, 0, 0}));

  // A conversion the device took makes the mode's configuration known...
  ASSERT_EQ(dev->_setDeviceControl(ICMode::TX), RetType());
  EXPECT_EQ(dev->switchChannel(1, Value(true), Value(POLARIZATION::DUAL)), RetType());
  // ...and so does a read-back; RX stayed unknown until then.
  dev->_rf_mode = Value(FennicRFMode::RX);
  EXPECT_EQ(dev->switchChannel(1, Value(true), Value(POLARIZATION::DUAL)).RetCode, RetCode::ERROR_BF_STATE);
  ASSERT_TRUE(dev->getOperatingConfig(Value(FennicRFMode::RX)).ok());
  EXPECT_EQ(dev->switchChannel(1, Value(true), Value(POLARIZATION::DUAL)), RetType());
  // A new start-up forgets what was known.
  sim.failNext("QUERY_MODULE_CH_CONFIG", VexaSim::Fault::Refuse, 2, 0, true);
  ASSERT_EQ(dev->_instanceInit(), RetType());
  EXPECT_FALSE(dev->configKnown("TX"));
  EXPECT_FALSE(dev->configKnown("RX"));
}

// ---- common gain -------------------------------------------------------------------------

// The built-in record's common-gain ranges: TX HORIZON [-9.5, -2.0], TX
// VERTICAL [-8.0, -0.5], RX HORIZON [-5.0, 2.5], RX VERTICAL [-6.0, 1.5].
TEST_F(FennicChannel, CommonGainRows) {
  struct Row {
    const char* what;
    FennicRFMode mode;
    POLARIZATION polar;
    std::int64_t board;
    Value gain;
    RetCode code;
    std::vector<std::string> sent;
    std::vector<int> h, v;  // COM_STEP of the chip afterwards (-1: unchanged)
    const char* msgEnd;
  } rows[] = {
      {"one board, RX vertical", FennicRFMode::RX, POLARIZATION::VERTICAL, 1, Value(1.0), RetCode::OK,
       {w::comGain("0,2,1,1")}, {-1}, {1}, ""},
      {"all boards, TX horizontal at the top", FennicRFMode::TX, POLARIZATION::HORIZON, 0, Value(-2.0), RetCode::OK,
       {w::allComGain("1,0,0")}, {0}, {-1}, ""},
      {"both polarisations, horizontal first", FennicRFMode::TX, POLARIZATION::DUAL, 1, Value(-3), RetCode::OK,
       {w::comGain("0,1,0,2"), w::comGain("0,1,1,5")}, {2}, {5}, ""},
      {"all boards, both polarisations", FennicRFMode::RX, POLARIZATION::DUAL, 0, Value(-1.0), RetCode::OK,
       {w::allComGain("2,0,7"), w::allComGain("2,1,5")}, {7}, {5}, ""},
      {"off the grid", FennicRFMode::TX, POLARIZATION::HORIZON, 1, Value(-2.3), RetCode::ERROR_BF_GAIN, {}, {-1},
       {-1}, " must be multiples of 0.5 db!"},
      {"out of range", FennicRFMode::TX, POLARIZATION::HORIZON, 1, Value(0.0), RetCode::ERROR_BF_GAIN, {}, {-1}, {-1},
       "not in range([-9.5, -2.0])!"},
      // TX gains are checked against TX's range, RX's against RX's.
      {"2 dB is outside TX's range", FennicRFMode::TX, POLARIZATION::HORIZON, 1, Value(2.0), RetCode::ERROR_BF_GAIN,
       {}, {-1}, {-1}, "!"},
      {"2 dB is inside RX's range", FennicRFMode::RX, POLARIZATION::HORIZON, 1, Value(2.0), RetCode::OK,
       {w::comGain("0,2,0,1")}, {1}, {-1}, ""},
      {"standby", FennicRFMode::STANDBY, POLARIZATION::HORIZON, 1, Value(-2.0), RetCode::ERROR_CMD, {}, {-1}, {-1},
       "STANDBY mode not support to assign common gain"},
      {"sleep", FennicRFMode::SLEEP, POLARIZATION::HORIZON, 1, Value(-2.0), RetCode::ERROR_CMD, {}, {-1}, {-1},
       "SLEEP mode not support to assign common gain"},
  };
  auto dev = started();
  for (const auto& r : rows) {
    dev->_rf_mode = Value(r.mode);
    for (const char* m : {"TX", "RX"})
      for (const char* p : {"HORIZON", "VERTICAL"}) dev->_dev_config.at(m, p).COM_STEP.at(0).at(0) = Value(-1);
    const ConfigModel ui = dev->_ui_config;
    const std::size_t mark = sim.commandCount();
    const RetType got = dev->setIcComGain(Value(r.polar), r.board, r.gain);
    EXPECT_EQ(got.RetCode, r.code) << r.what << ": " << got.str();
    const std::string msg = got.msg();
    EXPECT_TRUE(msg.size() >= std::string(r.msgEnd).size() &&
                msg.compare(msg.size() - std::string(r.msgEnd).size(), std::string::npos, r.msgEnd) == 0)
        << r.what << ": " << msg;
    EXPECT_EQ(since(mark), r.sent) << r.what;
    const char* mode = r.mode == FennicRFMode::RX ? "RX" : "TX";
    EXPECT_EQ(dev->_dev_config.at(mode, "HORIZON").COM_STEP.at(0).at(0), Value(r.h.at(0))) << r.what;
    EXPECT_EQ(dev->_dev_config.at(mode, "VERTICAL").COM_STEP.at(0).at(0), Value(r.v.at(0))) << r.what;
    EXPECT_EQ(dev->_ui_config, ui) << r.what;
  }
}

TEST_F(FennicChannel, RefusedCommonGainCommandsEndTheCallAndAreNotKept) {
  auto dev = started();
  auto reset = [&] {
    for (const char* p : {"HORIZON", "VERTICAL"}) dev->_dev_config.at("TX", p).COM_STEP.at(0).at(0) = Value(-1);
  };
  auto steps = [&] {
    return std::make_pair(dev->_dev_config.at("TX", "HORIZON").COM_STEP.at(0).at(0),
                          dev->_dev_config.at("TX", "VERTICAL").COM_STEP.at(0).at(0));
  };
  // All boards: a refused horizontal command ends the call; a later
  // accepted vertical one would otherwise hide it.
  reset();
  sim.failNext("ALL_COM_CH_CTRL", VexaSim::Fault::Refuse, 1, 0, true);
  std::size_t mark = sim.commandCount();
  EXPECT_FALSE(dev->setIcComGain(Value(POLARIZATION::DUAL), 0, Value(-3.0)).ok());
  EXPECT_EQ(since(mark), (std::vector<std::string>{w::allComGain("1,0,2")}));
  EXPECT_EQ(steps(), std::make_pair(Value(-1), Value(-1)));

  // One board: the accepted horizontal step stays, the refused vertical one goes.
  reset();
  sim.failNext(w::comGain("0,1,1,5"), VexaSim::Fault::Refuse);
  mark = sim.commandCount();
  EXPECT_FALSE(dev->setIcComGain(Value(POLARIZATION::DUAL), 1, Value(-3.0)).ok());
  EXPECT_EQ(since(mark), (std::vector<std::string>{w::comGain("0,1,0,2"), w::comGain("0,1,1,5")}));
  EXPECT_EQ(steps(), std::make_pair(Value(2), Value(-1)));

  // A board the layout lacks fails in the conversion, with nothing kept.
  reset();
  EXPECT_THROW(dev->setIcComGain(Value(POLARIZATION::DUAL), 2, Value(-3.0)), ValueError);
  EXPECT_EQ(steps(), std::make_pair(Value(-1), Value(-1)));
}

// ---- device control -------------------------------------------------------------------------

// TX with the default kit (HORIZON offsets 180, 0, 0, 180; VERTICAL 0, 0,
// 180, 180) and the built-in record (channel offsets 0; HORIZON COMDR top
// -2.0, ELEDR 7; VERTICAL COMDR top -0.5, ELEDR 7.5).
TEST_F(FennicChannel, DeviceControlConvertsSendsAndStoresWhatTheDeviceTook) {
  auto dev = started();
  request(*dev, "TX", "HORIZON", {-4, -3, -2, -1}, {0, 10, 20, 30});
  request(*dev, "TX", "VERTICAL", {0, 0, 0, 0}, {0, 0, 0, 0});
  const ConfigModel ui = dev->_ui_config;
  const std::size_t mark = sim.commandCount();
  ASSERT_EQ(dev->_setDeviceControl(ICMode::TX), RetType());
  // HORIZON: common gain -4, step 4; element steps 15, 13, 11, 9; phases
  // 180, 10, 20, 210 degrees. VERTICAL: capped at -0.5, step 0; elements 14.
  const std::vector<int> h{0, 0, 0, 0, 15, 13, 11, 9, 4, 32, 1, 3, 37};
  const std::vector<int> v{0, 0, 0, 0, 14, 14, 14, 14, 0, 0, 0, 32, 32};
  EXPECT_EQ(chainCommands(mark), (std::vector<std::string>{moduleText(1, h, v)}));
  EXPECT_EQ(dev->_ui_config, ui);
  const ChannelConfig& dh = dev->_dev_config.at("TX", "HORIZON");
  EXPECT_EQ(dh.GAIN.at(0).at(0), flags({15, 13, 11, 9}));
  EXPECT_EQ(dh.PHASE.at(0).at(0), flags({32, 1, 3, 37}));
  EXPECT_EQ(dh.COM_STEP.at(0).at(0), Value(4));
  // The device reads back what was sent, and that is the stored configuration.
  const Value stored = dev->_dev_config.toValue()["TX"];
  RetType back = dev->getOperatingConfig(Value(FennicRFMode::TX));
  ASSERT_TRUE(back.ok()) << back.str();
  EXPECT_EQ(back.RetData, stored);
}

TEST_F(FennicChannel, DeviceControlFailuresSendNothing) {
  auto dev = started();
  const ConfigModel devCfg = dev->_dev_config;
  const std::size_t mark = sim.commandCount();
  // HORIZON spread 8 dB exceeds its ELEDR of 7.
  request(*dev, "TX", "HORIZON", {-9, -1, -1, -1}, {0, 0, 0, 0});
  RetType r = dev->_setDeviceControl(ICMode::TX);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_BEAM);
  EXPECT_NE(r.msg().find("} due to exceed the eleDR: 7.000000"), std::string::npos) << r.msg();
  // Below TX HORIZON's DR minimum of -9.5.
  request(*dev, "TX", "HORIZON", {-10, -10, -10, -10}, {0, 0, 0, 0});
  r = dev->_setDeviceControl(ICMode::TX);
  EXPECT_NE(r.msg().find("] Invalid gain range {-10.0 ~ -10.0} between DR: [-9.5, 5.0]"), std::string::npos)
      << r.msg();
  EXPECT_EQ(chainCommands(mark), std::vector<std::string>{});
  EXPECT_EQ(dev->_dev_config, devCfg);

  // A refused chain command comes back as the chain builder's record.
  request(*dev, "TX", "HORIZON", {-4, -4, -4, -4}, {0, 0, 0, 0});
  sim.failNext("CH_MODULE_CTRL", VexaSim::Fault::Refuse, 1, 0, true);
  EXPECT_EQ(dev->_setDeviceControl(ICMode::TX).RetCode, RetCode::ERROR_BF_BEAM);
  EXPECT_EQ(dev->_dev_config, devCfg);
}

TEST_F(FennicChannel, DeviceControlInternalFailuresAreItsUnknownExceptionRecord) {
  const bool wasFromLib = vaqdev::fromLib();
  vaqdev::setFromLib(true);
  const RetType unknown(RetCode::ERROR_BF_BEAM, "Unknown exception at DevCtrl");
  struct Row {
    const char* what;
    std::function<void(FennicEvb&)> spoil;
    ICMode mode = ICMode::TX;
    std::int64_t beam = 0;
  } rows[] = {
      {"empty chain map", [](FennicEvb& d) { d._chain_ic_map.clear(); }},
      {"no kit manager", [](FennicEvb& d) { d._kelvo_mgt.reset(); }},
      {"no calibration manager", [](FennicEvb& d) { d._cali_mgt.reset(); }},
      {"a mode without configuration", [](FennicEvb&) {}, ICMode::STANDBY},
      {"a stored beam without configurations", [](FennicEvb&) {}, ICMode::TX, 3},
  };
  for (const auto& r : rows) {
    auto dev = started();
    r.spoil(*dev);
    const std::size_t mark = sim.commandCount();
    cap->clear();
    EXPECT_EQ(dev->_setDeviceControl(r.mode, r.beam), unknown) << r.what;
    EXPECT_EQ(sim.commandCount(), mark) << r.what;
    // Logged once at error level as "exception", with the failure's trace;
    // the record's text is the caller's.
    EXPECT_EQ(cap->count("error|F1|exception\n"), 1u) << r.what;
    EXPECT_EQ(cap->count("Unknown exception at"), 0u) << r.what;
  }
  vaqdev::setFromLib(wasFromLib);
}

// The device package's flag labels the multi-chip conversion; the
// utilities' flag labels the box operations the family inherits. Neither
// switches the other's labels.
TEST_F(FennicChannel, EachFromLibFlagLabelsItsOwnOperations) {
  const bool devBefore = vaqdev::fromLib(), utilsBefore = Utils::fromLib();
  const std::string labelBefore = Utils::_getFuncName();
  auto dev = started();
  dev->_chain_ic_map.clear();  // the conversion ends at once in its unknown-exception record
  struct Row {
    bool dev, utils;
    std::string conversionLabel, layoutLabel;
  } rows[] = {
      {true, false, "DevCtrl", "Earlier"},
      {false, true, "Earlier", "RF layout"},
      {true, true, "DevCtrl", "RF layout"},
      {false, false, "Earlier", "Earlier"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.dev) + std::to_string(r.utils));
    Utils::setFromLib(r.utils);
    vaqdev::setFromLib(r.dev);
    Utils::_setFuncName("Earlier");
    EXPECT_EQ(dev->_setDeviceControl(ICMode::TX),
              RetType(RetCode::ERROR_BF_BEAM, "Unknown exception at " + r.conversionLabel));
    Utils::_setFuncName("Earlier");
    cap->clear();
    dev->_getRFLayout();
    EXPECT_EQ(cap->count("info|F1|" + r.layoutLabel + ": "), 1u);
  }
  vaqdev::setFromLib(devBefore);
  Utils::setFromLib(utilsBefore);
  Utils::_setFuncName(labelBefore);
}

TEST_F(FennicChannel, StoredBeamUsesTheStoreCommandsAndConvertsTheGivenListInPlace) {
  auto dev = started();
  request(*dev, "TX", "HORIZON", {-4, -4, -4, -4}, {0, 10, 20, 30});
  std::vector<ChainConfig> beams{{dev->_ui_config.at("TX", "HORIZON"), dev->_ui_config.at("TX", "VERTICAL")}};
  const ConfigModel devCfg = dev->_dev_config;
  const std::size_t mark = sim.commandCount();
  ASSERT_EQ(dev->_setDeviceControl(ICMode::TX, 3, &beams), RetType());
  const auto sent = since(mark);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].rfind("BEAM_PATTERN_STORE_TDBS_ 1,0,1,", 0), 0u) << sent[0];
  EXPECT_EQ(sent[1].rfind("BEAM_PATTERN_STORE_FBS_ 1,0,1,", 0), 0u) << sent[1];
  EXPECT_EQ(dev->_dev_config, devCfg);
  // The caller's list now holds the phase steps.
  EXPECT_EQ(beams[0][0].PHASE.at(0).at(0), flags({32, 1, 3, 37}));
}

}  // namespace
