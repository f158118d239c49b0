// Channel and beam control tests: a calibration table small enough to read
// whose COM steps and deviations produce each case of the COM choice, kit
// files, and started test models in TX mode at 28 GHz.
//
// Per board and mode: DR TX [-10, 5.5], RX [-12, 5.5]; COMDR [-9.5, -2.0];
// ELEDR 7.5 (so the default stored beams ask for 5.5 dB). COM steps (range):
// COM_1 [-10, 2], COM_2 [-4, 6], COM_3 [0, 6]. Data entries exist for every
// phase on the 5-degree grid and the gains below, for each COM step that
// covers the gain; gain step = 100 * COM + 40 + 2 * gain, phase step =
// phase / 5. Deviations (gain, phase) pick:
//   gain 0:    COM_1 (0.5, 1), COM_2 (0.25, 0), COM_3 (1, 0)  -> COM_2, lowest sum
//   gain -3.5: COM_1 (0.25, 0), COM_2 (0.25, 0)             -> COM_1, a tie keeps the first
//   gain 5.5:  COM_2 (0.5, 0), COM_3 (0.25, 0)              -> COM_3
//   gain -8:   COM_1 (25, 0): a sum of exactly 100, never chosen
// Gain 2 lies inside every range and has no data entry at all.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/numbers.hpp"
#include "core/utils.hpp"
#include "vexa/vexa_fixture.hpp"

namespace plvcore::testing {

struct BeamCali {
  struct Dev {
    double gain, phase;
  };
  static std::map<double, std::map<int, Dev>> deviations() {
    return {{0.0, {{1, {0.5, 1}}, {2, {0.25, 0}}, {3, {1, 0}}}},
            {-3.5, {{1, {0.25, 0}}, {2, {0.25, 0}}}},
            {5.5, {{2, {0.5, 0}}, {3, {0.25, 0}}}},
            {-8.0, {{1, {25, 0}}}}};
  }
  static int gainStep(int com, double gain) { return 100 * com + 40 + static_cast<int>(2 * gain); }

  static std::string num(double v) {
    std::string s = plvcore::num::floatText(v);
    if (s.size() > 2 && s.substr(s.size() - 2) == ".0") s.resize(s.size() - 2);
    return s;
  }

  // Rows for `boards` one-chip boards of four channels; `caliOffsetTx` the
  // TX phase offsets of every channel of the device (zeros when empty).
  static std::string text(const std::string& sn, int boards, std::vector<int> caliOffsetTx = {}) {
    CaliBuilder b;
    b.sn = sn;
    b.boards = boards;
    auto rows = b.headerRows();
    rows.push_back(CaliBuilder::dr("-12", "5.5", "-10", "5.5"));
    Row tx{"OFFSET_TX"}, rx{"OFFSET_RX"};
    for (int i = 0; i < boards * 4; ++i) {
      tx.push_back(std::to_string(caliOffsetTx.empty() ? 0 : caliOffsetTx.at(static_cast<std::size_t>(i))));
      rx.push_back("0");
    }
    rows.push_back(tx);
    rows.push_back(rx);
    for (const char* m : {"TX", "RX"})
      for (int bd = 1; bd <= boards; ++bd) {
        rows.push_back(CaliBuilder::range("COMDR", m, bd, {"-9.5", "", "-2.0", ""}));
        rows.push_back(CaliBuilder::range("ELEDR", m, bd, {"7.5"}));
      }
    for (int bd = 1; bd <= boards; ++bd) {
      rows.push_back(CaliBuilder::tempadc(bd, "37"));
      rows.push_back(CaliBuilder::tc(bd, "12", "-3", "7", "0"));
    }
    for (const char* m : {"TX", "RX"})
      for (int bd = 1; bd <= boards; ++bd) {
        rows.push_back(CaliBuilder::comstep(m, bd, 1, "2.0", "-10.0"));
        rows.push_back(CaliBuilder::comstep(m, bd, 2, "6.0", "-4.0"));
        rows.push_back(CaliBuilder::comstep(m, bd, 3, "6.0", "0.0"));
        for (const auto& [gain, byCom] : deviations())
          for (const auto& [com, dev] : byCom)
            for (int ch = 1; ch <= 4; ++ch)
              for (int p = 0; p < 360; p += 5)
                rows.push_back(CaliBuilder::data(m, bd, 1, ch, num(gain), std::to_string(p), com,
                                                 {std::to_string(gainStep(com, gain)), std::to_string(p / 5),
                                                  num(dev.gain), num(dev.phase)}));
      }
    rows.push_back({"END"});
    return CaliBuilder::text(rows);
  }
};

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
