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
inline std::string comGain(const std::string& values) { return withArg("COM_CH_IC_CTRL", values); }
inline std::string allComGain(const std::string& values) { return withArg("ALL_COM_CH_CTRL", values); }
inline std::string moduleCtrl(const std::string& values) { return "CH_MODULE_CTRL " + values; }
inline std::string setBeam(const std::string& values) { return withArg("SETBEAM", values); }
inline std::string setLO(const std::string& kHz) { return withArg("PLO_FREQ_CTRL", kHz); }
inline std::string switchPolar(const std::string& values) { return withArg("SWITCH_TR_POLAR_CHS", values); }
inline std::string pwrIC(const std::string& values) { return withArg("TEST_PWRIC_ALL", values); }
inline std::string ampAtt(const std::string& values) { return withArg("AMP_IC_CTRL", values); }
inline std::string txAtt(const std::string& values) { return withArg("TX_USER_ATT", values); }
inline std::string rxAtt(const std::string& values) { return withArg("RX_USER_ATT", values); }
inline std::string disableSlot(const std::string& values) { return withArg("DISable_SLOT", values); }
inline std::string relTR(int on) { return withArg("Rel_TR", std::to_string(on)); }
inline std::string setRef(int source) { return "SET_REF_CONFIG " + std::to_string(source); }
inline const std::string kQueryTR = "QUERY_TR_Rel_STatus?";
inline const std::string kLOStatus = "GET_LO_STATUS";
inline const std::string kRefConfig = "GET_REF_CONFIG";
inline const std::string kStatus = "STAT:OPER?";
inline const std::string kFwVer = "QUERY_FW_VER";
inline const std::string kInit0 = "INIT 0";
inline const std::string kTCSwitch = "QUERY_TC_SWITCH";

}  // namespace plvcore::testing::fennwire
