// A simulated multi-chip beamformer on a loopback TCP port: the box's
// simulator (firmware version, "INIT 0", "TDD ...", TC switch, faults) with
// the family's chip-mode query per slot, slot initialisation, configuration
// and status read-back on top. One device for all editions. A command whose
// number field it cannot read is refused (0xFF), as on the box.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/vexa/vexa_sim.hpp"

namespace plvcore::testing {

class FennicSim : public VexaSim {
 public:
  explicit FennicSim(std::string ip = "127.0.0.1", int port = 0);

  // Chip mode of every slot before any "TDD" command (0 standby, 1 TX,
  // 2 RX, 3 sleep).
  void setModes(std::array<int, 4> modes);
  // "QUERY_TDD" without a slot mask answers "TDD,<NAME>" (lower case when
  // asked); with a mask the modes of the masked slots as numbers, ascending,
  // with a trailing comma when asked.
  void setModeNamesLower(bool lower);
  void setTrailingComma(bool on);
  // Forces the reply text of every "QUERY_TDD".
  void setModeReply(std::optional<std::string> text);
  // The chip modes as the "TDD" commands left them.
  std::array<int, 4> modes() const;

  // Failure bits of "INIT <mask>" (a mask other than 0).
  void setInitFailBits(std::uint64_t bits);

  // The 26 values per chip of "QUERY_MODULE_CH_CONFIG <mode>" (1 TX, 2 RX);
  // a "CH_MODULE_CTRL <mode>,..." taken later replaces them.
  void setConfig(int mode, std::vector<int> values);
  // Replies with one value less (-1) or more (+1), or a non-numeric field.
  void setConfigLengthSkew(int skew);
  void setConfigGarbled(bool on);

  // "STAT:OPER?" values (16 normally; any count for the length faults).
  void setStatus(std::vector<int> values);
  // "QUERY_TC_CONFIG" reply text.
  void setTCConfig(std::string text);

  // The integer that the set commands starting with `prefix` answer (0 by
  // default): "COM_CH_IC_CTRL", "ALL_COM_CH_CTRL", "SWITCH_TR_POLAR_CHS",
  // "TEST_PWRIC_ALL", "PLO_FREQ_CTRL", "SETBEAM", "DISable_SLOT",
  // "AMP_IC_CTRL", "TX_USER_ATT", "RX_USER_ATT". failNext refuses them.
  void setSetReply(const std::string& prefix, std::uint64_t value);
  // Fast parallel mode ("QUERY_TR_Rel_STatus?", set by "Rel_TR <0|1>").
  void setFastMode(bool on);
  bool fastMode() const;
  // "GET_LO_STATUS" replies in turn; the last one repeats.
  void setLOStatus(std::vector<std::string> replies);
  // Reference source ("GET_REF_CONFIG", set by "SET_REF_CONFIG <n>").
  void setRefSource(int source);
  int refSource() const;

 private:
  // Runs while the box simulator is being built, before this object exists
  // as a FennicSim: it only stores handlers that reach `self` later.
  static void addEntries(FennicSim* self, VexaSim& base, CommandTable& t);
  std::optional<Bytes> queryTdd(const std::string& argument);
  std::optional<Bytes> moduleConfig(const std::string& argument);

  mutable std::mutex fmu_;
  std::array<int, 4> modes0_{0, 0, 0, 0};
  bool lower_ = false, trailing_ = false;
  std::optional<std::string> modeReply_;
  std::uint64_t initFail_ = 0;
  std::map<int, std::vector<int>> config_;
  std::map<int, std::size_t> configMark_;  // chain commands before setConfig
  int skew_ = 0;
  bool garbled_ = false;
  std::vector<int> status_{2, 4, 4, 3, 2, 3, 3, 4, 73, 0, 1784, 8, 14, 1800, 398, 716};
  std::string tcConfig_ = "8,6,2,11,8,6,2,11";
  std::map<std::string, std::uint64_t> setReplies_;
  bool fast_ = false;
  std::vector<std::string> loStatus_{"0"};
  std::size_t loNext_ = 0;
  int ref_ = 0;
};

}  // namespace plvcore::testing
