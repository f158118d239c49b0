// A simulated surface controller on a loopback address, port 5025: the
// fixed replies of tests/fixtures/surface/ris_controller.cmds plus handlers
// that share the simulator's state: serial number and version queries
// (settable, refusable), module information (a text written with single
// quotes, as the controller writes it; four 28 GHz modules by default), the
// network settings (the setters store, the getters read back), the channel
// selection and the pattern block "SET_PATTERN_DIRECT #3128<128 bytes>", whose 32 words are
// stored for the selected module.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/peers/tcp_sim.hpp"

namespace plvcore::testing {

class RisSim {
 public:
  enum class Upload { Answer, Refuse, Silent };

  static std::string moduleRecord(const std::string& sn, int freq, const std::string& spacing,
                                  const std::string& antenna, const std::string& driver, const std::string& gaps);
  // The module information of `count` 28 GHz modules under "1".."count".
  static std::string modules28(int count);

  explicit RisSim(const std::string& ip, int port = 5025);

  TcpSim& tcp() { return tcp_; }
  std::vector<std::string> commands() const { return tcp_.commands(); }
  // Commands received that start with `prefix`.
  std::size_t count(const std::string& prefix) const;

  // none: the query is refused (0xFF).
  void setFwVer(std::optional<std::string> v) { set("fw_ver", v); }
  void setHwVer(std::optional<std::string> v) { set("hw_ver", v); }
  void setSn(std::optional<std::string> v) { set("sn", v); }
  void setFeInfo(const std::string& text) { set("fe_info", text); }
  // Refuses (0xFF) the command with this exact text or, for the setters,
  // this command word ("SET_RIS_CHANNEL", "QUERY_MAC", "GET_GATEWAY", ...).
  void refuse(const std::string& cmd, bool on = true) { set("refuse:" + cmd, on ? std::optional<std::string>("1") : std::nullopt); }
  // What the pattern block of one module (0: every module) gets.
  void setUpload(Upload mode, int module = 0);

  // The words last stored for a module (empty: none) and the number of
  // blocks that reached it.
  std::vector<std::uint32_t> words(int module) const;
  int uploads(int module) const;
  std::optional<std::string> value(const std::string& key) const;

 private:
  void set(const std::string& key, const std::optional<std::string>& v);
  CommandTable makeTable();

  mutable std::mutex mu_;
  TcpSim tcp_;
};

}  // namespace plvcore::testing
