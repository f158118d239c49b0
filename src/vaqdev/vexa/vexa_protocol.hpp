// The beamformer box's command texts and file formats: pure functions,
// tested without a device.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vaqdev/vexa/vexa_enums.hpp"

namespace plvcore::vaqdev::vexaproto {

// Command-table texts.
inline constexpr const char* kInitBF = "INIT 0";
inline constexpr const char* kSetDFUMode = "IAPEnable 1";
inline constexpr const char* kQueryTCSwitch = "QUERY_TC_SWITCH";
inline constexpr const char* kQueryTCParams = "QUERY_TC_PARAMS";
inline constexpr const char* kQueryTDBS = "QUERY_TDBS_SWITCH";
inline constexpr const char* kQueryFBS = "QUERY_FBS_SWITCH";
inline constexpr const char* kQueryExtSPI = "QUERY_ExternalSPI?";
inline constexpr const char* kSetExtSPI = "ExternalSPI:EN_";
inline constexpr const char* kSetFastBeamMode = "FAST_BEAM_MODE_";

// "TDD <chip mode>", with ",<chip mode>,<slot mask>" when slots are given.
std::string tddCommand(ICMode chip, std::optional<std::int64_t> slotMask = std::nullopt);

// "TC_MODULE_CTRL_ <chips>,<chain>" followed by ",<value>" for the four
// values of every chip, in the order given (chip positions of the chain).
std::string tcChainCommand(std::int64_t chainIdx, const std::vector<std::array<std::int64_t, 4>>& chips);

// "MODULE_READBACK:M<chain>"
std::string readbackCommand(std::int64_t chainIdx);

// The values of a parameter reply split at ","; an empty reply has none.
std::vector<std::string> splitValues(std::string_view reply);

// Device log export. The dump command asks for (256 - 2) / 2 lines.
inline constexpr int kDumpLines = (256 - 2) / 2;
std::string dumpCommand();  // "DUMP_LOG 127\r\n"
inline constexpr std::string_view kLogHeader = "export started.\n---------------------------\r\n";
inline constexpr std::string_view kLogFooter = "\n---------------------------\nexport completed.\n";
// "DevLog_<sn>_<YYYYmmdd-HHMMSS>.log"
std::string devLogFileName(const std::string& sn, const std::tm& localTime);
// Appends the characters of `piece` below code 128 to `out`; the piece is
// UTF-8, so a character of 128 or more is exactly a run of bytes >= 0x80.
void appendAscii(std::string& out, std::string_view piece);

}  // namespace plvcore::vaqdev::vexaproto
