// Temperature compensation of the box: default table, chain commands, the
// push after a calibration load, the device's values and the temperature
// read-back.
#include <gtest/gtest.h>

#include "core/utils.hpp"
#include "vexa/vexa_fixture.hpp"

using namespace plvcore;
using namespace plvcore::testing;

namespace {

// Builds one chip's four compensation values as a List, the shape TC_config holds per chip.
List four(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
  return List{Value(a), Value(b), Value(c), Value(d)};
}

// Resets the library flag that ChainCommandFailures turns on, so it cannot leak into later tests.
class VexaTC : public VexaTest {
 protected:
  void TearDown() override {
    Utils::setFromLib(false);
    VexaTest::TearDown();
  }
  // Makes the device and runs its start-up, expecting success; tests of the bare default table use
  // make alone.
  template <class T>
  std::shared_ptr<T> started() {
    auto dev = make<T>();
    EXPECT_EQ(dev->_instanceInit(), RetType());
    return dev;
  }
  // The commands the simulator recorded after it had seen `before` of them.
  std::vector<std::string> sentSince(std::size_t before) const { return sim.commandsSince(before); }
};

TEST_F(VexaTC, DefaultTableAppendsIndependentChipEntries) {
  auto dev = make<TestOne>();
  ASSERT_EQ(dev->TC_config_defalut.size(), 1u);
  ASSERT_EQ(dev->TC_config_defalut[0].size(), 4u);
  // Changing chip 1 leaves chip 0 at 8,6,2,11, so chip entries share no storage.
  dev->TC_config_defalut[0][1].items()[0] = Value(30);
  EXPECT_EQ(dev->TC_config_defalut[0][0], Value(four(8, 6, 2, 11)));
  // Each call appends the chains again.
  dev->_constructDefaultTC(four(1, 2, 3, 4));
  EXPECT_EQ(dev->TC_config_defalut.size(), 2u);
}

TEST_F(VexaTC, ChainCommandsFollowTheChipOrder) {
  auto dev = started<TestOne>();
  // Chip i gets i,10+i,20+i,31+i. The command lists chips from last to first: chip 3 (3,13,23,34)
  // comes first and chip 0 last, after the count 4 and chain 0.
  for (int i = 0; i < 4; ++i) dev->TC_config[0][static_cast<std::size_t>(i)] = Value(four(i, 10 + i, 20 + i, 31 + i));
  EXPECT_EQ(dev->_setTCChainConfig(0), RetType::withData(Value(0)));
  EXPECT_EQ(sim.commands().back(), "TC_MODULE_CTRL_ 4,0,3,13,23,34,2,12,22,33,1,11,21,32,0,10,20,31");

  auto lite = started<TestLite>();
  // TestLite's single chip sends the default entry.
  ASSERT_EQ(lite->_setTCChainConfig(0), RetType::withData(Value(0)));
  EXPECT_EQ(sim.commands().back(), "TC_MODULE_CTRL_ 1,0,8,6,2,11");
}

TEST_F(VexaTC, ChainCommandFailures) {
  Utils::setFromLib(true);
  auto dev = started<TestLite>();
  // The failed command's message is returned with the D1 tag and also logged at error level. The
  // following call, for chain 1, ends in the generic exception text.
  sim.failNext("TC_MODULE_CTRL_", VexaSim::Fault::Integer, 1, 1, true);
  EXPECT_EQ(dev->_setTCChainConfig(0), RetType(RetCode::ERROR_BF_TC, "[D1] SetTC(): OK:1"));
  EXPECT_TRUE(cap->contains("error|D1|[D1] SetTC(): OK:1"));
  EXPECT_EQ(dev->_setTCChainConfig(1), RetType(RetCode::ERROR_BF_TC, "SetTC exception"));
  // A refused command carries no integer: the message cannot be built and
  // the failure is the label's exception.
  sim.failNext("TC_MODULE_CTRL_", VexaSim::Fault::Refuse, 1, 0, true);
  EXPECT_EQ(dev->_setTCChainConfig(0), RetType(RetCode::ERROR_BF_TC, "SetTC exception"));

  // TestDual returns success without sending any chain command.
  auto dual = started<TestDual>();
  const std::size_t before = sim.commandCount();
  EXPECT_EQ(dual->_setTCChainConfig(0), RetType());
  EXPECT_EQ(sim.commandCount(), before);
}

TEST_F(VexaTC, PushRunsOnlyWhileTheDevicesOwnCompensationIsOff) {
  auto dev = started<TestTwoChain>();
  // Only chain 1 is changed, so chain 0 keeps the default.
  dev->TC_config[1][0] = Value(four(1, 2, 3, 4));

  // With the device's own compensation on, only the switch is queried. With it off, chain 0 is
  // pushed and then chain 1.
  sim.setTCSwitch(1);
  std::size_t before = sim.commandCount();
  EXPECT_EQ(dev->_checkTCConfig(), RetType());
  EXPECT_EQ(sentSince(before), (std::vector<std::string>{"QUERY_TC_SWITCH"}));

  sim.setTCSwitch(0);
  before = sim.commandCount();
  EXPECT_EQ(dev->_checkTCConfig(), RetType());
  EXPECT_EQ(sentSince(before), (std::vector<std::string>{"QUERY_TC_SWITCH", "TC_MODULE_CTRL_ 1,0,8,6,2,11",
                                                         "TC_MODULE_CTRL_ 1,1,1,2,3,4"}));

  // A failure on chain 0 stops the push before chain 1.
  sim.failNext("TC_MODULE_CTRL_ 1,0", VexaSim::Fault::Integer, 1, 2, true);
  before = sim.commandCount();
  EXPECT_EQ(dev->_checkTCConfig().RetCode, RetCode::ERROR_BF_TC);
  EXPECT_EQ(sentSince(before), (std::vector<std::string>{"QUERY_TC_SWITCH", "TC_MODULE_CTRL_ 1,0,8,6,2,11"}));

  // A refused switch query fails as a send error and logs the wrong response.
  sim.failNext("QUERY_TC_SWITCH", VexaSim::Fault::Refuse);
  EXPECT_EQ(dev->_checkTCConfig().RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_TRUE(cap->contains("error|D1|[D1] Query TC enable failed: Wrong response(0x"));
}

TEST_F(VexaTC, DeviceValues) {
  auto dev = started<TestLite>();

  // Switch off: the table in use, without asking for the parameters.
  EXPECT_EQ(dev->queryTCConfig(), RetType::withData(Value::list({Value::list({Value(four(8, 6, 2, 11))})})));
  // The switch is off, so the parameters are never requested.
  EXPECT_EQ(sim.count("QUERY_TC_PARAMS"), 0u);

  sim.setTCSwitch(1);
  sim.setTCParams("9,20,6,23");
  EXPECT_EQ(dev->queryTCConfig().RetData.repr(), "[[[9, 20, 6, 23]]]");
  // The reply is stored into the table and logged at info level.
  EXPECT_EQ(dev->TC_config[0][0], Value(four(9, 20, 6, 23)));
  EXPECT_TRUE(cap->contains("info|D1|[D1] Query TC config: 9,20,6,23"));


  // A short or garbled reply leaves the table as it was and fails.
  for (const char* bad : {"1,2,3", "1,2,x,4"}) {
    SCOPED_TRACE(bad);
    sim.setTCParams(bad);
    // A reply of three values, or one with a non-number, throws through invoke and keeps the
    // earlier values.
    EXPECT_THROW(dev->invoke("queryTCConfig", Args{}), Error);
    EXPECT_EQ(dev->TC_config[0][0], Value(four(9, 20, 6, 23)));
  }
  // Values beyond the layout are ignored; chip positions follow the order.
  auto one = started<TestOne>();
  // Sixteen values fill the four chips and the extra 99 is dropped. The reply runs from the last
  // chip to the first, so its opening 0s land on chip 3.
  sim.setTCParams("0,0,0,0,1,1,1,1,2,2,2,2,3,3,3,3,99");
  ASSERT_TRUE(one->queryTCConfig().ok());
  EXPECT_EQ(one->TC_config[0][0], Value(four(3, 3, 3, 3)));
  EXPECT_EQ(one->TC_config[0][3], Value(four(0, 0, 0, 0)));
}

TEST_F(VexaTC, EmptyParameterReplyIsNotSupported) {
  // A link never delivers an empty text; a web back end can.
  webCallback = [](const Args& a) -> Value {
    const std::string cmd = a.pos.at(1).str();
    if (cmd == "QUERY_FW_VER") return Value("1.2.10");
    if (cmd == "QUERY_TC_SWITCH") return Value(1);
    if (cmd == "QUERY_TC_PARAMS") return Value("");
    return Value(0);
  };
  auto dev = started<TestLite>();
  EXPECT_EQ(dev->queryTCConfig(), RetType(RetCode::ERROR_METHOD_NOT_SUPPORT, "Device not support this command"));
  EXPECT_EQ(dev->TC_config[0][0], Value(four(8, 6, 2, 11)));
}

TEST_F(VexaTC, TemperatureReadBack) {
  auto lite = started<TestLite>();
  // Each chip answers five values, the first being the temperature ADC; a trailing CR LF is
  // accepted, and four values fail.
  sim.setReadback(0, "2050,1,2,3,4\r\n");
  EXPECT_EQ(lite->getTemperatureADC(), RetType::withData(Value::list({Value(2050)})));
  EXPECT_EQ(sim.commands().back(), "MODULE_READBACK:M0");
  sim.setReadback(0, "2050,1,2,3");
  EXPECT_EQ(lite->getTemperatureADC(),
            RetType(RetCode::ERROR_METHOD_NOT_SUPPORT, "Device not support this command due to invalid response count"));

  auto one = started<TestOne>();
  // Twenty values are four chips of five. The result runs from the reply's last chip to its first:
  // 103, 102, 101, 100.
  sim.setReadback(0, "100,0,0,0,0,101,0,0,0,0,102,0,0,0,0,103,0,0,0,0");
  EXPECT_EQ(one->getTemperatureADC(), RetType::withData(Value::list({Value(103), Value(102), Value(101), Value(100)})));

  auto two = started<TestTwoChain>();
  // Each chain is read with its own M index, and results follow chain order: 7, then 8.
  sim.setReadback(0, "7,0,0,0,0");
  sim.setReadback(1, "8,0,0,0,0");
  EXPECT_EQ(two->getTemperatureADC(), RetType::withData(Value::list({Value(7), Value(8)})));
  // A read-back that fails has no text to split: the failure passes on.
  sim.failNext("MODULE_READBACK:M1", VexaSim::Fault::Refuse);
  EXPECT_THROW(two->getTemperatureADC(), Error);
}

}  // namespace
