// Channel and beam control tests: the small calibration table of
// beam_cali.hpp, kit files, and started test models in TX mode at 28 GHz.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/numbers.hpp"
#include "core/utils.hpp"
#include "vexa/beam_cali.hpp"
#include "vexa/vexa_fixture.hpp"

namespace plvcore::testing {

class BeamTest : public VexaTest {
 protected:
  void SetUp() override {
    VexaTest::SetUp();
    Utils::setFromLib(true);
  }
  void TearDown() override {
    Utils::setFromLib(false);
    VexaTest::TearDown();
  }

  void writeBeamCali(const std::string& sn, int boards, std::vector<int> caliOffsetTx = {}) {
    spit(files / (sn + "_28GHz.csv"), BeamCali::text(sn, boards, std::move(caliOffsetTx)));
  }
  // Kit "KELVO_<name>.csv" of device type 1: spacing (5, 5), horizontal
  // steering maximum 45, the given TX offsets per channel.
  void writeBeamKit(const std::string& name, const std::vector<int>& offsetTx) {
    std::string tx = "OFFSET_TX", rx = "OFFSET_RX";
    for (int o : offsetTx) {
      tx += "," + std::to_string(o);
      rx += ",0";
    }
    spit(files / ("KELVO_" + name + ".csv"), "KELVO_NAME," + name +
                                                "\nDEV_TYPE,1\nTYPE,0\nSPACING,5.0,5.0\nSTEERING_H,-45.0,45.0\n"
                                                "STEERING_V,-30.0,30.0\n" + tx + "\n" + rx + "\n");
  }

  // Model T started, its table parsed at 28 GHz, in TX mode; with `kit`
  // the kit is selected.
  template <class T>
  std::shared_ptr<T> started(int boards, const std::string& kit = "", std::vector<int> caliOffsetTx = {}) {
    writeBeamCali("D1", boards, std::move(caliOffsetTx));
    writeBeamKit("K1", std::vector<int>(static_cast<std::size_t>(boards * 4), 0));
    auto dev = make<T>();
    EXPECT_EQ(dev->_instanceInit(), RetType());
    EXPECT_EQ(dev->setOperatingFreq(28), RetType());
    EXPECT_EQ(dev->setRFMode(Value(RFMode::TX)), RetType());
    if (!kit.empty()) {
      EXPECT_TRUE(dev->getKelvoList().ok());
      EXPECT_EQ(dev->selectKelvo(kit), RetType());
    }
    return dev;
  }

  // The requested TX gains of one chip of chain 0, as list text.
  template <class T>
  static std::string gridRow(const std::shared_ptr<T>& dev, int chip) {
    const auto& g = dev->_ui_config.at("TX").GAIN.at(0).at(static_cast<std::size_t>(chip));
    return Value(List(g.begin(), g.end())).repr();
  }
  static std::vector<int> ints(std::initializer_list<int> v) { return v; }
  static List nums(std::initializer_list<double> v) {
    List out;
    for (double x : v) out.push_back(x == std::floor(x) ? Value(static_cast<std::int64_t>(x)) : Value(x));
    return out;
  }
};

}  // namespace plvcore::testing
