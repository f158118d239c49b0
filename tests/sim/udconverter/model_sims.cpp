/*
 * Extends the converter table into two model tables: the box table adds the fixed answers of a
 * fixture file and handlers for the box's own commands, the board table adds serial and
 * LO-configuration handlers. Each handler reads a state key with a default, and setters store
 * their argument so the matching query reads it back. UDGETSTATE counts its polls in the state and
 * can flip the lock digit from a chosen poll on.
 */
#include "sim/udconverter/model_sims.hpp"

#include <chrono>
#include <functional>
#include <thread>
#include <string>

#include "sim/udconverter/converter_sim.hpp"
#include "support/workdir.hpp"

namespace plvcore::testing {

namespace {

std::string get(const std::map<std::string, std::string>& s, const std::string& key, const std::string& def) {
  auto it = s.find(key);
  return it == s.end() ? def : it->second;
}

// A text reply of `make`, or the refusal when "refuse:<cmd>" is set.
Handler text(const std::string& cmd, std::function<std::string(CmdContext&)> make) {
  return [cmd, make](CmdContext& c) -> std::optional<Bytes> {
    // Unlike the converter table's text replies, only refusal applies here; there are no malformed
    // switches.
    if (c.state.count("refuse:" + cmd)) return Bytes{0xFF};
    const std::string reply = make(c);
    // Only an empty reply sends the extra line ends, so a "freq_reply" of "" gives three line ends
    // 40 ms apart.
    if (reply.empty() && c.send) {
      // The connection reads a blank reply up to three times before it
      // takes it as empty: three line ends, apart.
      for (int i = 0; i < 2; ++i) {
        c.send(textBytes("\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    }
    return textBytes(reply + "\r\n");
  };
}

std::string boxState(CmdContext& c, std::string digits) {
  // "state_reply" wins as it is; otherwise the digits and status, e.g. "100000000" + "0" gives
  // "1000000000".
  if (auto it = c.state.find("state_reply"); it != c.state.end()) return it->second;
  return digits + get(c.state, "state_status", "0");
}

}  // namespace

CommandTable boxTable() {
  CommandTable t = converterTable();
  // The box starts from the converter table and adds the fixed answers read from tarrow.cmds.
  t.parse(slurp(fixtureDir("udconverter") / "tarrow.cmds"));
  t.handler("QUERYFWV?", text("QUERYFWV?", [](CmdContext& c) { return get(c.state, "box_fw", "3.0.2.2"); }))
      .handler("QUERYHWV?", text("QUERYHWV?", [](CmdContext& c) { return get(c.state, "box_hw", "HW-T1"); }))
      .handler("RESET_STATIC_IP", text("RESET_STATIC_IP", [](CmdContext&) { return std::string("0"); }))
      .handler("RESET_STATIC_IP_REBOOT", text("RESET_STATIC_IP_REBOOT", [](CmdContext&) { return std::string("0"); }))
      .handler("QUERYFREQ?", text("QUERYFREQ?", [](CmdContext& c) {
                 // A set "freq_reply" answers even when it is empty.
                 if (auto it = c.state.find("freq_reply"); it != c.state.end()) return it->second;
                 return get(c.state, "lo_khz", "28000000");
               }))
      .prefix("FREQ", text("FREQ", [](CmdContext& c) {
                // "FREQ 28000000" stores 28000000 kHz and answers "28000000,0" with the default
                // status.
                c.state["lo_khz"] = c.argument;
                return c.argument + "," + get(c.state, "status", "0");
              }))
      .prefix("FREQ:NOSAVE", text("FREQ:NOSAVE", [](CmdContext& c) {
                c.state["lo_khz"] = c.argument;
                return c.argument + "," + get(c.state, "status", "0");
              }))
      // "UDFREQ <ud> RFFREQ <rf> IFFREQ <if>"
      .prefix("UDFREQ", text("UDFREQ", [](CmdContext& c) {
                // Only the text before the first blank of the argument is the UD frequency; the RF
                // and IF parts are not stored.
                const std::string ud = c.argument.substr(0, c.argument.find(' '));
                c.state["lo_khz"] = ud;
                return ud + "," + get(c.state, "status", "0");
              }))
      .handler("UDGETSTATE", text("UDGETSTATE", [](CmdContext& c) {
                 // The counter rises before answering, so the first poll is number 1.
                 const int poll = std::stoi(get(c.state, "polls", "0")) + 1;
                 c.state["polls"] = std::to_string(poll);
                 std::string digits = get(c.state, "digits", "100000000");
                 const std::string lockAt = get(c.state, "lock_at_poll", "");
                 // UDSETSTATE may have stored no digits at all: no lock digit to set then.
                 if (!digits.empty() && !lockAt.empty())
                   digits[0] = lockAt != "never" && poll >= std::stoi(lockAt) ? '1' : '0';
                 return boxState(c, digits);
               }))
      .prefix("UDSETSTATE", text("UDSETSTATE", [](CmdContext& c) {
                // Later UDGETSTATE polls start from these digits.
                c.state["digits"] = c.argument;
                return boxState(c, c.argument);
              }));
  return t;
}

CommandTable boardTable() {
  CommandTable t = converterTable();
  t.handler("GET_TARROW_SN", text("GET_TARROW_SN", [](CmdContext& c) { return get(c.state, "board_sn", "MSK-B-0001"); }))
      .handler("GET_MODULE_SN",
               text("GET_MODULE_SN", [](CmdContext& c) { return get(c.state, "module_sn", "OZM-M-0001"); }))
      .handler("GET_LO_CONFIG", text("GET_LO_CONFIG", [](CmdContext& c) { return get(c.state, "lo_config", "0"); }))
      .prefix("SET_LO_CONFIG", text("SET_LO_CONFIG", [](CmdContext& c) {
                // The stored configuration is what GET_LO_CONFIG answers; the reply is always "0".
                c.state["lo_config"] = c.argument;
                return std::string("0");
              }));
  return t;
}

}  // namespace plvcore::testing
