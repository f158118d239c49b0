/*
 * Builds the command table for the text-protocol converter: each handler reads its answer from the
 * shared state map, falling back to converterDefaults(), and the setters write values back so
 * later queries return them. Text replies pass through textReply, which applies the "refuse:" and
 * "malformed:" switches and appends CRLF; integer replies go through intReply, which only knows
 * refusal. GET_REF_STATUS runs its own script of answers from "ref_seq".
 */
#include "sim/udconverter/converter_sim.hpp"

#include <chrono>
#include <functional>
#include <thread>

namespace plvcore::testing {

namespace {

std::string get(const std::map<std::string, std::string>& s, const std::string& key, const std::string& def) {
  auto it = s.find(key);
  return it == s.end() ? def : it->second;
}

// Text before the first comma, or all of it without one: "6000000000,30000000000" gives
// "6000000000".
std::string firstField(const std::string& text) { return text.substr(0, text.find(',')); }

// Applies the refusal and malformed-reply switches of `cmd` around the
// normal text reply `make`.
Handler textReply(const std::string& cmd, std::function<std::string(CmdContext&)> make) {
  return [cmd, make](CmdContext& c) -> std::optional<Bytes> {
    // Refusal is checked before make runs, so a refused setter leaves the state unchanged.
    if (c.state.count("refuse:" + cmd)) return Bytes{0xFF};
    std::string reply = make(c);
    const std::string bad = get(c.state, "malformed:" + cmd, "");
    if (bad == "one") reply = firstField(reply);
    // "a,b,c" becomes "a,b"; a reply without a comma stays whole, since rfind gives npos and
    // substr keeps everything.
    if (bad == "short") reply = reply.substr(0, reply.rfind(','));
    if (bad == "text") reply = "abc";
    if (bad == "empty") {
      // The connection reads a blank reply up to three times before it
      // takes it as empty: three line ends, apart.
      if (c.send) {
        for (int i = 0; i < 2; ++i) {
          c.send(textBytes("\r\n"));
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
      }
      reply = "";
    }
    // In the "empty" case this is the third line end.
    return textBytes(reply + "\r\n");
  };
}

Handler intReply(const std::string& cmd, std::function<std::uint64_t(CmdContext&)> make) {
  return [cmd, make](CmdContext& c) -> std::optional<Bytes> {
    if (c.state.count("refuse:" + cmd)) return Bytes{0xFF};
    // No malformed switches apply to integer replies.
    return intBytes(make(c));
  };
}

// The argument of a command with one blank before it.
std::string argumentOf(const CmdContext& c) {
  auto pos = c.cmd.find(' ');
  // No blank gives an empty argument; "SET_LO_FREQ 24000000000" gives "24000000000".
  return pos == std::string::npos ? "" : c.cmd.substr(pos + 1);
}

}  // namespace

std::map<std::string, std::string> converterDefaults() {
  return {{"fw", "1.2.3"},       {"hw", "HW-B1"},   {"devtype", "22"}, {"capability", "6000000000,30000000000"},
          {"range", "6000000000,30000000000"},      {"lo_hz", "24000000000"}, {"status", "0"},
          {"sys", "0"},          {"plo", "0"},      {"ref", "0"},      {"ref_config", "0"}};
}

CommandTable converterTable() {
  auto field = [](const char* key) {
    // A fresh defaults map is built on each call; at() throws for a key it lacks, so only default
    // keys are passed here.
    return [key](CmdContext& c) { return get(c.state, key, converterDefaults().at(key)); };
  };
  CommandTable t;
  t.handler("QUERY_FW_VER", textReply("QUERY_FW_VER", field("fw")))
      .handler("QUERY_HW_VER", textReply("QUERY_HW_VER", field("hw")))
      .handler("GET_DEVICE_TYPE",
               intReply("GET_DEVICE_TYPE", [](CmdContext& c) { return std::stoull(get(c.state, "devtype", "22")); }))
      .handler("GET_LO_CAPABILITY", textReply("GET_LO_CAPABILITY", field("capability")))
      .handler("GET_LO_RANGE", textReply("GET_LO_RANGE", field("range")))
      .handler("GET_LO_FREQ", textReply("GET_LO_FREQ", field("lo_hz")))
      .handler("GET_SYS_STATUS", textReply("GET_SYS_STATUS", field("sys")))
      .handler("GET_LO_STATUS", textReply("GET_LO_STATUS", field("plo")))
      .handler("GET_ALL_STATUS", textReply("GET_ALL_STATUS", [](CmdContext& c) {
                 // With the defaults this answers "0,0,0".
                 return get(c.state, "sys", "0") + "," + get(c.state, "plo", "0") + "," + get(c.state, "ref", "0");
               }))
      .handler("GET_REF_STATUS",
               [](CmdContext& c) -> std::optional<Bytes> {
                 // This handler checks refusal itself and ignores the malformed switches.
                 if (c.state.count("refuse:GET_REF_STATUS")) return Bytes{0xFF};
                 std::string seq = get(c.state, "ref_seq", "");
                 std::string answer = get(c.state, "ref", "0");
                 if (!seq.empty()) {
                   auto comma = seq.find(',');
                   answer = seq.substr(0, comma);
                   // Each poll takes the first entry: "1,x,0" answers 1, then 0xFF, then 0, after
                   // which ref_seq is empty and "ref" answers.
                   c.state["ref_seq"] = comma == std::string::npos ? "" : seq.substr(comma + 1);
                   if (answer == "x") return Bytes{0xFF};
                 }
                 return textBytes(answer + "\r\n");
               })
      .handler("GET_REF_CONFIG", textReply("GET_REF_CONFIG", field("ref_config")))
      .prefix("SET_LO_FREQ_NOSAVE", textReply("SET_LO_FREQ_NOSAVE", [](CmdContext& c) {
                // Both frequency setters store the argument as lo_hz and echo it with the status:
                // "SET_LO_FREQ 24000000000" answers "24000000000,0" by default.
                c.state["lo_hz"] = argumentOf(c);
                return argumentOf(c) + "," + get(c.state, "status", "0");
              }))
      .prefix("SET_LO_FREQ", textReply("SET_LO_FREQ", [](CmdContext& c) {
                c.state["lo_hz"] = argumentOf(c);
                return argumentOf(c) + "," + get(c.state, "status", "0");
              }))
      .prefix("SET_REF_CONFIG", intReply("SET_REF_CONFIG", [](CmdContext& c) -> std::uint64_t {
                // The configuration index is stored as text and acknowledged with the integer 0.
                c.state["ref_config"] = argumentOf(c);
                return 0;
              }));
  return t;
}

}  // namespace plvcore::testing
