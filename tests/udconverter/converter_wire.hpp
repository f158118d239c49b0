// What the converter base puts on the wire, in one place. An entry sent with
// an argument takes one blank before it ("SET_LO_FREQ 24000000000"); the
// direct reference command carries its own blank ("SET_REF_CONFIG 3").
#pragma once

#include <string>

namespace plvcore::testing::udwire {

inline const std::string kFW = "QUERY_FW_VER";
inline const std::string kDevType = "GET_DEVICE_TYPE";
inline const std::string kHW = "QUERY_HW_VER";
inline const std::string kCapability = "GET_LO_CAPABILITY";
inline const std::string kRange = "GET_LO_RANGE";
inline const std::string kQueryFreq = "GET_LO_FREQ";
inline const std::string kAllStatus = "GET_ALL_STATUS";
inline const std::string kSysStatus = "GET_SYS_STATUS";
inline const std::string kLOStatus = "GET_LO_STATUS";
inline const std::string kRefStatus = "GET_REF_STATUS";
inline const std::string kRefConfig = "GET_REF_CONFIG";

inline std::string setLOFreq(const std::string& hz) { return "SET_LO_FREQ " + hz; }
inline std::string setLOFreqNoSave(const std::string& hz) { return "SET_LO_FREQ_NOSAVE " + hz; }
inline std::string setRefConfig(int index) { return "SET_REF_CONFIG " + std::to_string(index); }

// The converter box: its own texts, every command ended by one line feed.
namespace box {
inline const std::string kFW = "QUERYFWV?\n";
inline const std::string kHW = "QUERYHWV?\n";
inline const std::string kGetState = "UDGETSTATE\n";
inline const std::string kQueryFreq = "QUERYFREQ?\n";
inline const std::string kStaticIP = "QUERY_STATIC_IP\n";
inline const std::string kResetIP = "RESET_STATIC_IP\n";
inline const std::string kResetIPReboot = "RESET_STATIC_IP_REBOOT\n";
inline const std::string kReboot = "REBOOT\n";
inline std::string setFreq(const std::string& khz) { return "FREQ " + khz + "\n"; }
inline std::string setFreqNoSave(const std::string& khz) { return "FREQ:NOSAVE " + khz + "\n"; }
// The old firmware's one command with all three frequencies.
inline std::string oldFreq(const std::string& ud, const std::string& rf, const std::string& iff) {
  return "UDFREQ " + ud + " RFFREQ " + rf + " IFFREQ " + iff + "\n";
}
inline std::string setState(const std::string& digits) { return "UDSETSTATE " + digits + "\n"; }
}  // namespace box

// The converter board's additions to the converter base's texts.
namespace board {
inline const std::string kBoardSN = "GET_TARROW_SN";
inline const std::string kModuleSN = "GET_MODULE_SN";
inline const std::string kGetLOConfig = "GET_LO_CONFIG";
inline std::string setLOConfig(int value) { return "SET_LO_CONFIG " + std::to_string(value); }
}  // namespace board

}  // namespace plvcore::testing::udwire
