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

}  // namespace plvcore::testing::udwire
