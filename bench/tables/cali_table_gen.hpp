// Generated calibration tables of a chosen size for the benchmarks: every
// board and mode with ranges, TC, eight COM steps and DATA rows over gains
// and phases.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>

namespace plvcore::bench {

// Writes "<dir>/<sn>_28GHz.csv" with about `rows` DATA rows for `boards`
// boards of one chip and `channels` channels (an existing file is kept).
inline std::string writeCaliTable(const std::string& dir, const std::string& sn, long rows, int boards = 4,
                                  int channels = 4) {
  const int chips = 1;
  std::string path = dir + "/" + sn + "_28GHz.csv";
  if (std::ifstream(path).good()) return path;
  std::ofstream o(path);
  o << "VER,3.0.0\nREALVER,r\nSN," << sn << "\nFCENTER,28\nDR,-12,-6,-10,-5\n";
  for (const char* m : {"TX", "RX"}) {
    o << "OFFSET_" << m;
    for (int i = 0; i < boards * chips * channels; ++i) o << "," << i;
    o << "\n";
  }
  for (const char* m : {"TX", "RX"})
    for (int b = 1; b <= boards; ++b)
      o << "COMDR," << m << ",x," << b << ",x,-9.5,,-2.0,\nELEDR," << m << ",x," << b << ",x,7.5\n";
  for (int b = 1; b <= boards; ++b) o << "TEMPADC,x," << b << ",x,37\nTC,x," << b << ",x,12,-3,7,0\n";
  const int coms = 8;
  const long perCombo = rows / (2L * boards * coms * channels);
  const long phases = std::min(64L, std::max(1L, perCombo));
  const long gains = std::max(1L, perCombo / phases);
  for (const char* m : {"TX", "RX"})
    for (int b = 1; b <= boards; ++b) {
      for (int c = 1; c <= coms; ++c)
        o << "COMSTEPDR," << m << ",x," << b << ",x,x," << c << ",x," << (c * 2) << ",x," << (c * 2 - 12) << "\n";
      for (int c = 1; c <= coms; ++c)
        for (int ch = 1; ch <= channels; ++ch)
          for (long g = 0; g < gains; ++g)
            for (long p = 0; p < phases; ++p)
              o << "DATA," << m << ",x," << b << ",x,1,x," << ch << ",x,x," << (-10.0 + 0.5 * static_cast<double>(g))
                << ",x," << (p * 45 / 8) << ",x," << c << ",x," << (g % 32) << "," << (p % 64) << ",x,0.125,-0.5\n";
    }
  o << "END\n";
  return path;
}

}  // namespace plvcore::bench
