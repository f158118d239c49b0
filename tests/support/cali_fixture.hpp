// Builders for small calibration tables written into a temporary working
// directory, and a log capture for the table tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/csv.hpp"
#include "core/logging.hpp"
#include "core/utils.hpp"
#include "vaqdev/tables/cali_table_manager.hpp"

namespace plvcore::testing {

namespace fs = std::filesystem;
using Row = std::vector<std::string>;

// A fresh working root with its files directory, recorded as the library's
// working directories; removed again at the end.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "calitest_XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    files_ = root_ + "/files";
    fs::create_directories(files_);
    plvcore::Utils::_initRoot(root_, files_, root_ + "/log");
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& files() const { return files_; }
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = files_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::string root_, files_;
};

// Rows of a calibration table for `boards` x `chips` x `channels`, built
// field by field as the device tools lay them out.
struct CaliBuilder {
  std::string ver = "3.0.0", sn = "SN1", fcenter = "28";
  int boards = 1, chips = 1, channels = 4;

  static Row header(const std::string& key, const std::string& v) { return {key, v}; }
  std::vector<Row> headerRows() const {
    return {header("VER", ver), header("REALVER", "r1"), header("SN", sn), header("FCENTER", fcenter)};
  }
  // Fields 0-1 RX, 2-3 TX.
  static Row dr(const std::string& rxLo, const std::string& rxHi, const std::string& txLo, const std::string& txHi) {
    return {"DR", rxLo, rxHi, txLo, txHi};
  }
  Row offset(const std::string& mode, int base = 0) const {
    Row r{"OFFSET_" + mode};
    for (int i = 0; i < boards * chips * channels; ++i) r.push_back(std::to_string(base + i));
    return r;
  }
  static Row range(const std::string& key, const std::string& mode, int board, std::vector<std::string> vals) {
    Row r{key, mode, "x", std::to_string(board), "x"};
    r.insert(r.end(), vals.begin(), vals.end());
    return r;
  }
  static Row tempadc(int board, const std::string& v) { return {"TEMPADC", "x", std::to_string(board), "x", v}; }
  static Row tc(int board, std::string t0, std::string t1, std::string r0, std::string r1) {
    return {"TC", "x", std::to_string(board), "x", t0, t1, r0, r1};
  }
  static Row comstep(const std::string& mode, int board, int com, const std::string& hi, const std::string& lo) {
    return {"COMSTEPDR", mode, "x", std::to_string(board), "x", "x", std::to_string(com), "x", hi, "x", lo};
  }
  static Row data(const std::string& mode, int board, int chip, int ch, const std::string& gain,
                  const std::string& phase, int com, std::vector<std::string> vals) {
    return {"DATA", mode,  "x", std::to_string(board), "x",     std::to_string(chip), "x",
            std::to_string(ch), "x", "x", gain, "x", phase, "x", std::to_string(com), "x",
            vals.at(0), vals.at(1), "x", vals.at(2), vals.at(3)};
  }

  // A complete table: every board and mode with ranges, TC, two COM steps
  // and records for channel c (1..channels), gain -3.5/0, phase 0/90.
  std::vector<Row> complete() const {
    auto rows = headerRows();
    rows.push_back(dr("-12", "-6", "-10", "-5"));
    rows.push_back(offset("TX", 0));
    rows.push_back(offset("RX", 100));
    int n = boards * chips;
    for (const char* m : {"TX", "RX"})
      for (int b = 1; b <= n; ++b) {
        rows.push_back(range("COMDR", m, b, {"-9.5", "", "-2.0", ""}));
        rows.push_back(range("ELEDR", m, b, {"7.5"}));
      }
    for (int b = 1; b <= n; ++b) {
      rows.push_back(tempadc(b, "37"));
      rows.push_back(tc(b, "12", "-3", "7", "0"));
    }
    for (const char* m : {"TX", "RX"})
      for (int b = 1; b <= n; ++b) {
        rows.push_back(comstep(m, b, 1, "2.0", "-10.0"));
        rows.push_back(comstep(m, b, 2, "6.0", "-4.0"));
        for (int com = 1; com <= 2; ++com)
          for (int ch = 1; ch <= channels; ++ch)
            for (const char* g : {"-3.5", "0"})
              for (const char* p : {"0", "90"})
                rows.push_back(data(m, b, 1, ch, g, p, com,
                                    {std::to_string(b * 100 + com * 10 + ch), std::string(g[0] == '-' ? "1" : "2"),
                                     std::string(p[0] == '9' ? "0.5" : "0.25"), "-1.5"}));
      }
    rows.push_back({"END"});
    return rows;
  }

  static std::string text(const std::vector<Row>& rows) { return plvcore::csv::format(rows); }
  std::string fileName(const std::string& freq) const { return sn + "_" + freq + "GHz.csv"; }
};

// Collects every log line while alive.
class LogCapture {
 public:
  LogCapture() : sink_(plvcore::makeCaptureSink()) {}
  ~LogCapture() { plvcore::removeSharedSink(sink_->sink()); }
  std::size_t count(const std::string& s) const { return sink_->count(s); }
  bool contains(const std::string& s) const { return sink_->contains(s); }
  std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  std::shared_ptr<plvcore::CaptureSink> sink_;
};

// A fixed RF layout (boards, chips per board, channels per chip).
inline plvcore::vaqdev::RFLayoutFn layout(int b, int c, int k) {
  return [=] { return std::make_tuple(b, c, k); };
}

}  // namespace plvcore::testing
