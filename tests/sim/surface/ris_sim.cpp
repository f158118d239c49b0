/*
 * Builds the surface controller simulator on a TcpSim: a command table loaded from a fixture file
 * is extended with handlers that read and write the simulator's state map, and the constructor
 * seeds that map with identity, module and network values. Each handler and each accessor here
 * except count() takes mu_, so a test can change the state through set() while handlers answer.
 * Refusals ("refuse:<word or command>"), upload modes ("upload:<n>"), upload counters
 * ("uploads:<n>") and stored patterns ("pattern:<n>") share that one map under prefixed keys,
 * which the query methods read back.
 */
#include "sim/surface/ris_sim.hpp"

namespace plvcore::testing {

namespace {

// Text before the first blank, or the whole command when it has none (find gives npos and substr
// takes everything): "SET_GATEWAY 10,0,0,1" gives "SET_GATEWAY".
std::string commandWord(const std::string& cmd) { return cmd.substr(0, cmd.find(' ')); }

}  // namespace

std::string RisSim::moduleRecord(const std::string& sn, int freq, const std::string& spacing,
                                 const std::string& antenna, const std::string& driver, const std::string& gaps) {
  // The four size arguments are pasted in as given, so callers pass them already bracketed, as
  // modules28() does.
  return "{'module_sn': '" + sn + "', 'freq': " + std::to_string(freq) + ", 'hw_ver': 1, 'fpga_ver': '1.0.2', " +
         "'element_spacing': " + spacing + ", 'antenna_size': " + antenna + ", 'driver_size': " + driver +
         ", 'edge_gap_size': " + gaps + "}";
}

// For count 2 the text is "{'1': {...'RIS-28-0001'...}, '2': {...'RIS-28-0002'...}}"; a count of 0
// or less gives "{}". The serial pads only by prefix, so module 10 becomes "RIS-28-00010".
std::string RisSim::modules28(int count) {
  std::string out = "{";
  for (int i = 1; i <= count; ++i) {
    if (i > 1) out += ", ";
    out += "'" + std::to_string(i) + "': " +
           moduleRecord("RIS-28-000" + std::to_string(i), 28000, "[5400, 5400]", "[32, 32]", "[32, 32]",
                        "[49100, 50500, 49760, 49840]");
  }
  return out + "}";
}

RisSim::RisSim(const std::string& ip, int port) : tcp_(makeTable(), ip, port) {
  // The seed values are written under mu_ like any other state access; mu_ is declared before
  // tcp_, so it already exists here.
  std::lock_guard lk(mu_);
  auto& s = tcp_.state;
  s["sn"] = "RIS-2412-0001";
  s["fw_ver"] = "0.0.0.6";
  s["hw_ver"] = "0.0.0.2";
  s["fe_info"] = modules28(4);
  s["mac"] = "00:1A:2B:3C:4D:5E";
  // Channel "1" is where SET_PATTERN_DIRECT stores until SET_RIS_CHANNEL changes it.
  s["ip_mode"] = "1";
  s["subnet_mask"] = "255.255.255.0";
  s["gateway"] = "192.168.100.1";
  s["channel"] = "1";
}

CommandTable RisSim::makeTable() {
  // The handlers registered below are added to the fixture's table of fixed replies.
  CommandTable t = CommandTable::fromFile(std::string(PLV_FIXTURE_DIR) + "/surface/ris_controller.cmds");
  // Every stateful reply goes through here: a refused command word gives
  // 0xFF, an unset value too.
  auto stateful = [this](auto body) {
    return [this, body](CmdContext& ctx) -> std::optional<Bytes> {
      std::lock_guard lk(mu_);
      // Both the command word and the full text are checked, so refuse("SET_GATEWAY") refuses
      // every gateway value, while an exact text such as "SET_IP_MODE 1" refuses only that one.
      if (ctx.state.count("refuse:" + commandWord(ctx.cmd)) || ctx.state.count("refuse:" + ctx.cmd))
        return Bytes{0xFF};
      return body(ctx);
    };
  };
  auto reader = [&](const std::string& key) {
    return stateful([key](CmdContext& ctx) -> std::optional<Bytes> {
      auto it = ctx.state.find(key);
      // A missing key is how set(key, nullopt) makes a query refused.
      if (it == ctx.state.end()) return Bytes{0xFF};
      return textBytes(it->second);
    });
  };
  // Setters store what they get; the addresses travel with commas.
  auto writer = [&](const std::string& key, std::optional<Bytes> reply) {
    return stateful([key, reply](CmdContext& ctx) -> std::optional<Bytes> {
      std::string v = ctx.argument;
      for (auto& c : v)
        if (c == ',') c = '.';
      ctx.state[key] = v;
      return reply;
    });
  };
  t.handler("GET_SN", reader("sn"))
      .handler("GET_FW_VER", reader("fw_ver"))
      .handler("GET_HW_VER", reader("hw_ver"))
      .handler("GET_FE_INFO", reader("fe_info"))
      .handler("QUERY_MAC", reader("mac"))
      .handler("GET_IP_MODE", reader("ip_mode"))
      .handler("GET_SUBNET_MASK", reader("subnet_mask"))
      .handler("GET_GATEWAY", reader("gateway"))
      .prefix("SET_IP_MODE", writer("ip_mode", textBytes("OK")))
      .prefix("SET_SUBNET_MASK", writer("subnet_mask", textBytes("OK")))
      .prefix("SET_GATEWAY", writer("gateway", intBytes(0)))
      .prefix("SET_RIS_CHANNEL", writer("channel", textBytes("OK")));
  t.block("SET_PATTERN_DIRECT", stateful([](CmdContext& ctx) -> std::optional<Bytes> {
    // Indexing inserts an empty channel when none is set; the constructor seeds "1".
    const std::string ch = ctx.state["channel"];
    // A mode set for this channel wins, else the "upload:0" mode applies; with neither set the
    // mode is empty and the block is handled as an answer.
    std::string mode = ctx.state.count("upload:" + ch) ? ctx.state["upload:" + ch] : ctx.state["upload:0"];
    // Every block that gets past the refusal check is counted, silent, refused and wrong-sized
    // ones too; the "0" prefix makes an unset counter parse as 0, and "0" + "3" parses as 3.
    ctx.state["uploads:" + ch] = std::to_string(std::stoi("0" + ctx.state["uploads:" + ch]) + 1);
    if (mode == "silent") return std::nullopt;
    // Only a 128-byte block (32 words) is stored; any other size answers 0xFF and leaves the
    // previous pattern in place.
    if (mode == "refuse" || ctx.block.size() != 128) return Bytes{0xFF};
    ctx.state["pattern:" + ch] = std::string(ctx.block.begin(), ctx.block.end());
    return textBytes("OK");
  }));
  return t;
}

void RisSim::set(const std::string& key, const std::optional<std::string>& v) {
  std::lock_guard lk(mu_);
  // A nullopt erases the key: reader handlers then answer 0xFF and a refusal entry counts as off.
  if (v)
    tcp_.state[key] = *v;
  else
    tcp_.state.erase(key);
}

void RisSim::setUpload(Upload mode, int module) {
  set("upload:" + std::to_string(module),
      mode == Upload::Answer ? "answer" : mode == Upload::Refuse ? "refuse" : "silent");
}

std::size_t RisSim::count(const std::string& prefix) const {
  std::size_t n = 0;
  for (const auto& c : tcp_.commands())
    if (c.rfind(prefix, 0) == 0) ++n;
  return n;
}

std::vector<std::uint32_t> RisSim::words(int module) const {
  std::lock_guard lk(mu_);
  auto it = tcp_.state.find("pattern:" + std::to_string(module));
  std::vector<std::uint32_t> out;
  if (it == tcp_.state.end()) return out;
  const std::string& b = it->second;
  // Four bytes per word, little-endian: bytes 01 02 00 00 give 0x201. Trailing bytes short of a
  // whole word are dropped.
  for (std::size_t i = 0; i + 3 < b.size(); i += 4) {
    auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + k])); };
    out.push_back(u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24));
  }
  return out;
}

int RisSim::uploads(int module) const {
  std::lock_guard lk(mu_);
  auto it = tcp_.state.find("uploads:" + std::to_string(module));
  // 0 when no block has reached the module yet.
  return it == tcp_.state.end() ? 0 : std::stoi(it->second);
}

std::optional<std::string> RisSim::value(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = tcp_.state.find(key);
  if (it == tcp_.state.end()) return std::nullopt;
  return it->second;
}

}  // namespace plvcore::testing
