/*
 * Simulates the box on a TcpSim whose command table is built from the simulator's own members:
 * queries read fields under mu_, configuration commands parse their integer fields and record them
 * for tests to inspect, and unknown commands are refused with 0xFF. Every entry is wrapped by
 * withFaults, so a rule queued with failNext replaces the normal answer of the next matching
 * commands. DUMP_LOG 127 streams a configured byte sequence in pieces through the connection's
 * send callback. The destructor stops the peer before releasing it, because fault and dump
 * handlers call back into tcp_.
 */
#include "sim/vexa/vexa_sim.hpp"

#include <chrono>
#include <thread>

#include "sim/peers/cmd_fields.hpp"

namespace plvcore::testing {

namespace {

Bytes intReply(std::uint64_t v) {
  // The narrowest width that holds v: 5 takes 1 byte, 300 takes 2, 70000 takes 4, and 2^32 takes
  // 8.
  int width = v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x100000000ULL ? 4 : 8;
  return intBytes(v, width);
}

std::vector<int> take(const std::vector<int>& v, std::size_t& at, int n) {
  // Copies n values from `at` and moves `at` past them; callers check the field count first, so
  // the range stays inside v.
  std::vector<int> out(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n));
  at += static_cast<std::size_t>(n);
  return out;
}

}  // namespace

// The table's handlers capture this, so the table is built in the body, after the members exist.
VexaSim::VexaSim(std::string ip, int port) { tcp_ = std::make_unique<TcpSim>(table(), std::move(ip), port); }

VexaSim::VexaSim(std::string ip, int port, const Extension& extend) {
  tcp_ = std::make_unique<TcpSim>(table(extend), std::move(ip), port);
}

Handler VexaSim::withFaults(Handler h) {
  return [this, h](CmdContext& ctx) -> std::optional<Bytes> {
    // A matching rule replaces the handler entirely, so nothing is recorded for that command.
    if (auto f = takeFault(ctx.cmd)) return faulted(*f);
    return h(ctx);
  };
}

VexaSim::~VexaSim() {
  // Set first so a running dump loop stops sending.
  stopping_ = true;
  // Handlers call tcp_->dropClients(): the peer's threads must be done before
  // the pointer is cleared, or a handler still running reads it as reset() writes it.
  tcp_->stop();
  tcp_.reset();
}

CommandTable VexaSim::table(const Extension& extend) {
  // Every entry looks at the fault rules first.
  auto wrap = [this](Handler h) -> Handler { return withFaults(std::move(h)); };
  // A pointer to member lets one lambda serve each text field; integer does the same for numeric
  // fields.
  auto text = [this, wrap](std::string VexaSim::*field) {
    return wrap([this, field](CmdContext&) -> std::optional<Bytes> {
      std::lock_guard lk(mu_);
      return textBytes(this->*field);
    });
  };
  auto integer = [this, wrap](std::uint64_t VexaSim::*field) {
    return wrap([this, field](CmdContext&) -> std::optional<Bytes> {
      std::lock_guard lk(mu_);
      return intReply(this->*field);
    });
  };
  CommandTable t;
  t.handler("QUERY_FW_VER", text(&VexaSim::fw_))
      .handler("QUERY_HW_VER", text(&VexaSim::hw_))
      .handler("QUERY_MAC", text(&VexaSim::mac_))
      .handler("QUERY_TC_PARAMS", text(&VexaSim::tcParams_))
      .handler("INIT 0", integer(&VexaSim::init_))
      .handler("QUERY_TC_SWITCH", integer(&VexaSim::tcSwitch_))
      .handler("IAPEnable 1", wrap([](CmdContext&) -> std::optional<Bytes> { return intReply(0); }))
      // A field that is not a plain integer, or one missing, is refused
      // (0xFF), as the box refuses any command it cannot read.
      .prefix("TDD", wrap([this](CmdContext& ctx) -> std::optional<Bytes> {
        auto v = intFields(ctx.argument);
        if (!v || v->empty()) return Bytes{0xFF};
        std::lock_guard lk(mu_);
        tddModes_.push_back((*v)[0]);
        // Fields 1, 0, 15 record mode 1 and mask 15; fewer than three fields record no mask.
        tddMasks_.push_back(v->size() >= 3 ? std::optional<int>((*v)[2]) : std::nullopt);
        return intReply(0);
      }))
      .prefix("TC_MODULE_CTRL_", wrap([this](CmdContext& ctx) -> std::optional<Bytes> {
        auto v = intFields(ctx.argument);
        if (!v || v->size() < 2) return Bytes{0xFF};
        std::vector<int> kept{(*v)[0]};
        kept.insert(kept.end(), v->begin() + 2, v->end());
        std::lock_guard lk(mu_);
        // The second field is the chain key; the first field and everything from the third on are
        // kept, and a later command for the same chain replaces them.
        tcChains_[(*v)[1]] = kept;
        return intReply(0);
      }))
      .prefix("MODULE_READBACK:M", wrap([this](CmdContext& ctx) -> std::optional<Bytes> {
        const auto chain = intField(ctx.argument);
        if (!chain) return Bytes{0xFF};
        std::lock_guard lk(mu_);
        auto it = readback_.find(*chain);
        return textBytes(it == readback_.end() ? "" : it->second);
      }))
      .prefix("MODULE_CTRL_ ", wrap([this](CmdContext& ctx) -> std::optional<Bytes> {
        auto v = intFields(ctx.argument);
        if (!v || v->size() < 3 || (*v)[0] < 1) return Bytes{0xFF};
        const std::size_t rest = v->size() - 3;
        const auto count = static_cast<std::size_t>((*v)[0]);
        // Each chip carries at least its common step.
        if (rest == 0 || rest % count != 0 || (rest / count - 1) % 3 != 0) return Bytes{0xFF};
        const int k = static_cast<int>((rest / count - 1) / 3);
        std::vector<ChipSteps> chips;
        std::size_t at = 3;
        for (std::size_t i = 0; i < count; ++i) {
          ChipSteps c;
          c.disable = take(*v, at, k);
          c.phase = take(*v, at, k);
          c.gain = take(*v, at, k);
          c.com = (*v)[at++];
          chips.push_back(std::move(c));
        }
        std::lock_guard lk(mu_);
        // Keyed by mode and chain; a later command replaces the whole list.
        module_[{(*v)[1], (*v)[2]}] = std::move(chips);
        return intReply(0);
      }))
      .prefix("CH_MODULE_CTRL ", wrap([this](CmdContext& ctx) -> std::optional<Bytes> {
        if (!intFields(ctx.argument)) return Bytes{0xFF};
        std::lock_guard lk(mu_);
        chModule_.push_back(ctx.cmd);
        return intReply(0);
      }))
      .prefix("BEAM_PATTERN_STORE_TDBS_ ", wrap([this](CmdContext& ctx) -> std::optional<Bytes> {
        auto v = intFields(ctx.argument);
        std::lock_guard lk(mu_);
        const int k = channelsPerChip_;
        // Each block is k disable steps, k gain steps and one common step; with k 4, a block has 9
        // fields.
        if (!v || v->size() < 3 || (v->size() - 3) % static_cast<std::size_t>(2 * k + 1) != 0) return Bytes{0xFF};
        std::vector<ChipSteps> blocks;
        for (std::size_t at = 3; at < v->size();) {
          ChipSteps c;
          c.disable = take(*v, at, k);
          c.gain = take(*v, at, k);
          c.com = (*v)[at++];
          blocks.push_back(std::move(c));
        }
        auto& mem = beams_[{(*v)[0], (*v)[1], (*v)[2]}];
        // Resizing keeps phases already stored for the first entries, gives new entries empty
        // phases and drops entries beyond the new count.
        mem.resize(blocks.size());
        for (std::size_t i = 0; i < blocks.size(); ++i) {
          mem[i].disable = blocks[i].disable;
          mem[i].gain = blocks[i].gain;
          mem[i].com = blocks[i].com;
        }
        return intReply(0);
      }))
      .prefix("BEAM_PATTERN_STORE_FBS_ ", wrap([this](CmdContext& ctx) -> std::optional<Bytes> {
        auto v = intFields(ctx.argument);
        std::lock_guard lk(mu_);
        const int k = channelsPerChip_;
        if (!v || v->size() < 3 || (v->size() - 3) % static_cast<std::size_t>(k) != 0) return Bytes{0xFF};
        auto& mem = beams_[{(*v)[0], (*v)[1], (*v)[2]}];
        const std::size_t n = (v->size() - 3) / static_cast<std::size_t>(k);
        // The memory only grows here, so phases fill the entries a TDBS store made under the same
        // key, mode, chain and index.
        if (mem.size() < n) mem.resize(n);
        std::size_t at = 3;
        for (std::size_t i = 0; i < n; ++i) mem[i].phase = take(*v, at, k);
        return intReply(0);
      }))
      .handler("QUERY_TDBS_SWITCH", wrap([this](CmdContext&) -> std::optional<Bytes> {
        std::lock_guard lk(mu_);
        // The switch answers one raw byte, 1 or 0, not an intReply.
        return Bytes{static_cast<std::uint8_t>(tdbs_ ? 1 : 0)};
      }))
      .handler("QUERY_FBS_SWITCH", wrap([this](CmdContext&) -> std::optional<Bytes> {
        std::lock_guard lk(mu_);
        return Bytes{static_cast<std::uint8_t>(fbs_ ? 1 : 0)};
      }))
      .handler("QUERY_ExternalSPI?", wrap([this](CmdContext&) -> std::optional<Bytes> {
        std::lock_guard lk(mu_);
        return Bytes{static_cast<std::uint8_t>(extSpi_ ? 1 : 0)};
      }))
      .prefix("FAST_BEAM_MODE_", wrap([this](CmdContext& ctx) -> std::optional<Bytes> {
        if (ctx.argument != "0" && ctx.argument != "1") return Bytes{0xFF};
        std::lock_guard lk(mu_);
        // One command sets both the TDBS and the FBS switch; only "0" and "1" are accepted.
        tdbs_ = fbs_ = ctx.argument == "1";
        return intReply(0);
      }))
      .prefix("ExternalSPI:EN_", wrap([this](CmdContext& ctx) -> std::optional<Bytes> {
        if (ctx.argument != "0" && ctx.argument != "1") return Bytes{0xFF};
        std::lock_guard lk(mu_);
        extSpi_ = ctx.argument == "1";
        return intReply(0);
      }))
      .handler("DUMP_LOG 127", wrap([this](CmdContext& ctx) { return dump(ctx); }))
      .unknown(wrap([](CmdContext&) -> std::optional<Bytes> { return Bytes{0xFF}; }));
  // Extensions run after the built-in entries and get the simulator and the table.
  if (extend) extend(*this, t);
  return t;
}

std::optional<VexaSim::FaultRule> VexaSim::takeFault(const std::string& cmd) {
  std::lock_guard lk(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Rules are checked in queue order; the first prefix or exact match wins.
    bool match = it->prefix ? cmd.rfind(it->cmd, 0) == 0 : cmd == it->cmd;
    if (!match) continue;
    FaultRule r = *it;
    // times counts down and the rule goes at zero or below, so a rule queued with 0 or a negative
    // count still fires once.
    if (--it->times <= 0) faults_.erase(it);
    return r;
  }
  return std::nullopt;
}

std::optional<Bytes> VexaSim::faulted(const FaultRule& rule) {
  switch (rule.fault) {
    case Fault::Refuse: return Bytes{0xFF};
    case Fault::Integer: return intReply(rule.integer);
    case Fault::Silence: return std::nullopt;
    // Close drops the clients and sends nothing back.
    case Fault::Close: tcp_->dropClients(); return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Bytes> VexaSim::dump(CmdContext& ctx) {
  Dump d;
  {
    std::lock_guard lk(mu_);
    // The dump is copied under the lock and sent without it, so setters are not held up while
    // pieces go out.
    d = dump_;
  }
  // Without a send callback nothing goes out.
  if (!ctx.send) return std::nullopt;
  const auto pause = std::chrono::duration<double>(d.pauseSeconds);
  auto sendRange = [&](std::size_t from, std::size_t to) {
    // 10 bytes with pieceSize 4 go out as 4, 4 and 2, pausing between pieces but not after the
    // last.
    for (std::size_t off = from; off < to && !stopping_; off += d.pieceSize) {
      std::size_t n = std::min(d.pieceSize, to - off);
      ctx.send(Bytes(d.bytes.begin() + static_cast<std::ptrdiff_t>(off),
                     d.bytes.begin() + static_cast<std::ptrdiff_t>(off + n)));
      if (d.pauseSeconds > 0 && off + n < to) std::this_thread::sleep_for(pause);
    }
  };
  switch (d.end) {
    case Dump::End::Silence: sendRange(0, d.bytes.size()); break;
    case Dump::End::Close:
      sendRange(0, d.bytes.size());
      tcp_->dropClients();
      break;
    case Dump::End::CloseMid:
      // Half is rounded down: 7 bytes send 3 before the clients are dropped.
      sendRange(0, d.bytes.size() / 2);
      tcp_->dropClients();
      break;
    case Dump::End::Endless: {
      // The whole sequence repeats until endlessSeconds pass or the simulator stops; an empty
      // sequence ends at once.
      const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(d.endlessSeconds);
      while (!stopping_ && std::chrono::steady_clock::now() < until && !d.bytes.empty()) {
        sendRange(0, d.bytes.size());
        if (d.pauseSeconds > 0) std::this_thread::sleep_for(pause);
      }
      break;
    }
  }
  // All bytes went through send, so no reply of its own follows.
  return std::nullopt;
}

void VexaSim::setFwVersion(std::string v) {
  std::lock_guard lk(mu_);
  fw_ = std::move(v);
}
void VexaSim::setHwVersion(std::string v) {
  std::lock_guard lk(mu_);
  hw_ = std::move(v);
}
void VexaSim::setMac(std::string v) {
  std::lock_guard lk(mu_);
  mac_ = std::move(v);
}
void VexaSim::setInitReply(std::uint64_t code) {
  std::lock_guard lk(mu_);
  init_ = code;
}
void VexaSim::setTCSwitch(std::uint64_t on) {
  std::lock_guard lk(mu_);
  tcSwitch_ = on;
}
void VexaSim::setTCParams(std::string text) {
  std::lock_guard lk(mu_);
  tcParams_ = std::move(text);
}
void VexaSim::setReadback(int chain, std::string text) {
  std::lock_guard lk(mu_);
  readback_[chain] = std::move(text);
}
void VexaSim::setDump(Dump d) {
  std::lock_guard lk(mu_);
  dump_ = std::move(d);
}

void VexaSim::failNext(const std::string& cmd, Fault f, int times, std::uint64_t integer, bool prefix) {
  std::lock_guard lk(mu_);
  // The rule is appended, so rules for the same command fire one after another.
  faults_.push_back({cmd, prefix, f, times, integer});
}

std::size_t VexaSim::count(const std::string& cmd) const {
  std::size_t n = 0;
  // Only exact matches count; countPrefix counts commands starting with the text.
  for (const auto& c : tcp_->commands()) n += c == cmd;
  return n;
}

std::vector<int> VexaSim::tddModes() const {
  std::lock_guard lk(mu_);
  return tddModes_;
}

std::vector<std::optional<int>> VexaSim::tddSlotMasks() const {
  std::lock_guard lk(mu_);
  return tddMasks_;
}

std::map<int, std::vector<int>> VexaSim::tcChains() const {
  std::lock_guard lk(mu_);
  return tcChains_;
}

void VexaSim::setBeamSwitches(bool tdbs, bool fbs) {
  std::lock_guard lk(mu_);
  tdbs_ = tdbs;
  fbs_ = fbs;
}
void VexaSim::setExtSpi(bool on) {
  std::lock_guard lk(mu_);
  extSpi_ = on;
}
bool VexaSim::tdbsSwitch() const {
  std::lock_guard lk(mu_);
  return tdbs_;
}
bool VexaSim::fbsSwitch() const {
  std::lock_guard lk(mu_);
  return fbs_;
}
bool VexaSim::extSpi() const {
  std::lock_guard lk(mu_);
  return extSpi_;
}
void VexaSim::setChannelsPerChip(int n) {
  std::lock_guard lk(mu_);
  channelsPerChip_ = n;
}

std::vector<VexaSim::ChipSteps> VexaSim::moduleCtrl(int mode, int chain) const {
  std::lock_guard lk(mu_);
  auto it = module_.find({mode, chain});
  // A copy of the chips; empty when no command stored that mode and chain.
  return it == module_.end() ? std::vector<ChipSteps>{} : it->second;
}

std::vector<std::string> VexaSim::chModuleCtrl() const {
  std::lock_guard lk(mu_);
  return chModule_;
}

std::vector<VexaSim::ChipSteps> VexaSim::beamMemory(int mode, int chain, int index) const {
  std::lock_guard lk(mu_);
  auto it = beams_.find({mode, chain, index});
  return it == beams_.end() ? std::vector<ChipSteps>{} : it->second;
}

std::size_t VexaSim::beamMemorySize() const {
  std::lock_guard lk(mu_);
  // The number of distinct mode, chain and index keys stored.
  return beams_.size();
}

std::size_t VexaSim::countPrefix(const std::string& prefix) const {
  std::size_t n = 0;
  for (const auto& c : tcp_->commands()) n += c.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace plvcore::testing
