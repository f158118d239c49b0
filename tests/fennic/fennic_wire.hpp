// The wire texts the multi-chip family sends, in one place. An entry invoked
// with an argument takes one blank before it unless its text ends in "_",
// ":" or a blank; without an argument the entry's text goes alone. Direct
// commands ("TDD ...") carry their own blank.
#pragma once

#include <string>

namespace plvcore::testing::fennwire {

inline std::string withArg(const std::string& entry, const std::string& arg) {
  return arg.empty() ? entry : entry + " " + arg;
}
inline std::string queryTdd(const std::string& slotText = "") { return withArg("QUERY_TDD", slotText); }
inline std::string queryConfig(int chipMode) { return withArg("QUERY_MODULE_CH_CONFIG", std::to_string(chipMode)); }
inline std::string initSlots(int mask) { return withArg("INIT", std::to_string(mask)); }
inline std::string tdd(int chipMode, int mask) {
  return "TDD " + std::to_string(chipMode) + "," + std::to_string(chipMode) + "," + std::to_string(mask);
}
inline const std::string kStatus = "STAT:OPER?";
inline const std::string kFwVer = "QUERY_FW_VER";
inline const std::string kInit0 = "INIT 0";
inline const std::string kTCSwitch = "QUERY_TC_SWITCH";

}  // namespace plvcore::testing::fennwire
