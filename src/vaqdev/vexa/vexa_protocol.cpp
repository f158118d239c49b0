/*
 * Builds the beamformer's command strings and log-export file names from plain values, without any
 * device access. Each function stands alone: the chip mode is written as its enum integer, and
 * numbers are decimal with comma separators.
 */
#include "vaqdev/vexa/vexa_protocol.hpp"

#include "core/numbers.hpp"

namespace plvcore::vaqdev::vexaproto {

std::string tddCommand(ICMode chip, std::optional<std::int64_t> slotMask) {
  const std::string n = std::to_string(value(chip));
  std::string cmd = "TDD " + n;
  // Example: TX with slot mask 5 gives "TDD 1,1,5"; without a mask it gives just "TDD 1".
  if (slotMask) cmd += "," + n + "," + std::to_string(*slotMask);
  return cmd;
}

std::string tcChainCommand(std::int64_t chainIdx, const std::vector<std::array<std::int64_t, 4>>& chips) {
  // Example: chain 2 with one chip {8, 6, 2, 11} gives "TC_MODULE_CTRL_ 1,2,8,6,2,11".
  std::string cmd = "TC_MODULE_CTRL_ " + std::to_string(chips.size()) + "," + std::to_string(chainIdx);
  for (const auto& chip : chips)
    for (std::int64_t v : chip) cmd += "," + std::to_string(v);
  return cmd;
}

std::string readbackCommand(std::int64_t chainIdx) { return "MODULE_READBACK:M" + std::to_string(chainIdx); }

std::vector<std::string> splitValues(std::string_view reply) {
  // An empty reply returns no values before any split is attempted.
  if (reply.empty()) return {};
  return num::split(reply, ",");
}

std::string dumpCommand() { return "DUMP_LOG " + std::to_string(kDumpLines) + "\r\n"; }

std::string devLogFileName(const std::string& sn, const std::tm& localTime) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &localTime);
  return "DevLog_" + sn + "_" + stamp + ".log";
}

void appendAscii(std::string& out, std::string_view piece) {
  for (char c : piece)
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
}

}  // namespace plvcore::vaqdev::vexaproto
