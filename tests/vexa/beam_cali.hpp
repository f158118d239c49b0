// The calibration table of the channel and beam control tests and
// benchmarks, small enough to read.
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

#include <map>
#include <string>
#include <vector>

#include "core/numbers.hpp"
#include "support/cali_fixture.hpp"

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

}  // namespace plvcore::testing
