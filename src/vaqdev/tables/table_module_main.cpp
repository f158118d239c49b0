// Stand-alone demonstration of the calibration table manager in web mode:
//   table_module <serial number> <web client id>
// Exits 0 when every step succeeded, 1 otherwise.
#include <fstream>
#include <iostream>
#include <string>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "plvcore/errors.hpp"
#include "vaqdev/tables/cali_table_manager.hpp"
#include "vaqdev/tables/table_module.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;

namespace {

// "logging.conf" of the current directory: lines "level = debug|info|warning|error".
void applyLoggingConf() {
  // If the file is missing, the loop never runs and the log level stays unchanged. When several
  // "level" lines appear, the last one wins.
  std::ifstream in("logging.conf");
  std::string line;
  while (std::getline(in, line)) {
    auto parts = num::split(line, "=");
    // A line is skipped unless it splits into exactly two parts with the key "level".
    if (parts.size() != 2 || num::strip(parts[0]) != "level") continue;
    setLogLevel(logLevelFromText(parts[1]));
  }
}

void show(const std::string& what, const RetType& r) {
  std::cout << what << ": " << r.str() << " " << r.RetData.repr() << "\n";
}

Value strings(const std::vector<std::string>& v) {
  // Wraps the texts in a Value list so repr can print them.
  List out(v.begin(), v.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <serial number> <web client id>\n";
    return 2;
  }
  try {
    applyLoggingConf();
    // Device type 28 is passed here and again to parse. The layout callback always returns the
    // fixed four-board sample.
    CalibrationTableManager cali(argv[1], Value(28), [] { return fake_rf_layout(); }, false, std::string(argv[2]));
    RetType freqs = cali.getFrequencyList();
    // If the frequency list cannot be fetched, only the name of the return code is printed before
    // exiting with 1.
    if (!freqs.ok()) {
      std::cout << name(freqs.RetCode) << "\n";
      return 1;
    }
    RetType parsed = cali.parse(Value(28));
    show("parse", parsed);
    if (!parsed.ok()) return 1;
    std::cout << "_getBoardsOffset: " << cali._getBoardsOffset({1, 2, 3, 4}, "TX", 1).repr() << "\n";
    show("getDR", cali.getDR());
    show("getCOMDR", cali.getCOMDR());
    show("getELEDR", cali.getELEDR());
    const auto com1 = cali._searchComStepDR(1, "TX", 3, 3);
    std::cout << strings(com1).repr() << "\n";
    const auto com2 = cali._searchComStepDR(2, "TX", 11, 11);
    std::cout << strings(com2).repr() << "\n";
    List comList{strings(com1), strings(com2)};
    // Asks for TX data of boards 1 to 4, giving per-channel values 3 and 11, zero offsets and the
    // two step lists found above. The first two entries are printed below.
    List data = cali._getComData("TX", 2, 1, Value::list({1, 2, 3, 4}).items(),
                                 Value::list({Value::list({3.0, 3.0, 3.0, 3.0}), Value::list({11.0, 11.0, 11.0, 11.0})}).items(),
                                 Value::list({Value::list({0, 0, 0, 0}), Value::list({0, 0, 0, 0})}).items(), comList);
    std::cout << "Board-1:\n" << data.at(0).repr() << "\nBoard-2:\n" << data.at(1).repr() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << describeException(e) << "\n";
    return 1;
  }
}
