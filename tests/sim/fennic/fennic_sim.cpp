/*
 * Extends the box simulator with the family's commands. Handlers are registered while the base is
 * built and reach this object's state later through self, under fmu_. The test setters write that
 * state, and incoming commands read it. modes() and moduleConfig combine the stored values with
 * the TDD and chain commands that the base has recorded, so later commands override what a test
 * set.
 */
#include "sim/fennic/fennic_sim.hpp"

#include <algorithm>

#include "sim/peers/cmd_fields.hpp"

namespace plvcore::testing {

namespace {

Bytes intReply(std::uint64_t v) {
  // Smallest of 1, 2, 4 or 8 bytes that holds v, e.g. 255 gives 1 byte and 300 gives 2.
  int width = v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x100000000ULL ? 4 : 8;
  return intBytes(v, width);
}

// Strips leading blanks only; an all-blank argument becomes empty, which queryTdd reads as no
// mask.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b);
}

// Indexed with mode & 3, so any mode value maps to one of the four names.
const char* kModeNames[] = {"STANDBY", "TX", "RX", "SLEEP"};

}  // namespace

// addEntries runs during VexaSim's construction, before FennicSim's members exist; the handlers
// only capture the pointer and use the members when a command arrives.
FennicSim::FennicSim(std::string ip, int port)
    : VexaSim(std::move(ip), port, [this](VexaSim& base, CommandTable& t) { addEntries(this, base, t); }) {}

void FennicSim::addEntries(FennicSim* self, VexaSim& base, CommandTable& t) {
  auto withFaults = [&base](Handler h) { return base.withFaults(std::move(h)); };
  t.prefix("QUERY_TDD", withFaults([self](CmdContext& ctx) { return self->queryTdd(trimmed(ctx.argument)); }))
      // "INIT 0" stays the box's exact entry; a slot mask gets the failure bits.
      .prefix("INIT ", withFaults([self](CmdContext&) -> std::optional<Bytes> {
        std::lock_guard lk(self->fmu_);
        return intReply(self->initFail_);
      }))
      .prefix("QUERY_MODULE_CH_CONFIG",
              withFaults([self](CmdContext& ctx) { return self->moduleConfig(trimmed(ctx.argument)); }))
      .handler("STAT:OPER?", withFaults([self](CmdContext&) -> std::optional<Bytes> {
        std::lock_guard lk(self->fmu_);
        std::string s;
        // Comma-joined with no trailing comma; an empty status gives an empty reply.
        for (std::size_t i = 0; i < self->status_.size(); ++i) s += (i ? "," : "") + std::to_string(self->status_[i]);
        return textBytes(s);
      }))
      .handler("QUERY_TC_CONFIG", withFaults([self](CmdContext&) -> std::optional<Bytes> {
        std::lock_guard lk(self->fmu_);
        return textBytes(self->tcConfig_);
      }))
      .handler("QUERY_TR_Rel_STatus?", withFaults([self](CmdContext&) -> std::optional<Bytes> {
        std::lock_guard lk(self->fmu_);
        // One raw byte, 1 or 0, not text.
        return Bytes{static_cast<std::uint8_t>(self->fast_ ? 1 : 0)};
      }))
      .prefix("Rel_TR", withFaults([self](CmdContext& ctx) -> std::optional<Bytes> {
        // An unreadable argument is refused with 0xFF and leaves fast_ unchanged.
        const auto on = intField(ctx.argument);
        if (!on) return Bytes{0xFF};
        std::lock_guard lk(self->fmu_);
        self->fast_ = *on != 0;
        return intReply(0);
      }))
      .handler("GET_LO_STATUS", withFaults([self](CmdContext&) -> std::optional<Bytes> {
        std::lock_guard lk(self->fmu_);
        // Replies go in turn and the clamp repeats the last: with {"0","1"}, calls answer "0",
        // "1", "1".
        const std::string& r = self->loStatus_.at(std::min(self->loNext_, self->loStatus_.size() - 1));
        ++self->loNext_;
        return textBytes(r);
      }))
      .handler("GET_REF_CONFIG", withFaults([self](CmdContext&) -> std::optional<Bytes> {
        std::lock_guard lk(self->fmu_);
        return textBytes(std::to_string(self->ref_));
      }))
      .prefix("SET_REF_CONFIG", withFaults([self](CmdContext& ctx) -> std::optional<Bytes> {
        const auto source = intField(ctx.argument);
        if (!source) return Bytes{0xFF};
        std::lock_guard lk(self->fmu_);
        self->ref_ = *source;
        return intReply(0);
      }));
  // Each prefix gets its own handler holding its key as a string; a prefix with no stored reply
  // answers 0.
  for (const char* set : {"COM_CH_IC_CTRL", "ALL_COM_CH_CTRL", "SWITCH_TR_POLAR_CHS", "TEST_PWRIC_ALL", "PLO_FREQ_CTRL",
                          "SETBEAM", "DISable_SLOT", "AMP_IC_CTRL", "TX_USER_ATT", "RX_USER_ATT"}) {
    const std::string key = set;
    t.prefix(key, withFaults([self, key](CmdContext&) -> std::optional<Bytes> {
      std::lock_guard lk(self->fmu_);
      auto it = self->setReplies_.find(key);
      return intReply(it == self->setReplies_.end() ? 0 : it->second);
    }));
  }
}

// Starts from modes0_; each TDD command, in order, overwrites the slots its mask selects, or all
// four without a mask. With modes0_ {0,0,0,0} and one command of mode 1, mask 0b0101, the result
// is {1,0,1,0}.
std::array<int, 4> FennicSim::modes() const {
  std::array<int, 4> m;
  {
    std::lock_guard lk(fmu_);
    m = modes0_;
  }
  const auto tdd = tddModes();
  const auto masks = tddSlotMasks();
  for (std::size_t i = 0; i < tdd.size(); ++i)
    for (int s = 0; s < 4; ++s)
      if (!masks[i] || (*masks[i] & (1 << s))) m[static_cast<std::size_t>(s)] = tdd[i];
  return m;
}

std::optional<Bytes> FennicSim::queryTdd(const std::string& argument) {
  std::optional<int> mask;
  // An empty argument means no mask; a non-empty one that does not parse is refused with 0xFF,
  // before any forced reply.
  if (!argument.empty() && !(mask = intField(argument))) return Bytes{0xFF};
  // Called before fmu_ is taken, because modes() locks fmu_ itself and std::mutex is not
  // recursive.
  const auto m = modes();
  std::lock_guard lk(fmu_);
  if (modeReply_) return textBytes(*modeReply_);
  if (!mask) {
    // Only slot 0 is named, e.g. mode 1 gives "TDD,TX", or "TDD,tx" in lower case.
    std::string n = kModeNames[m[0] & 3];
    if (lower_)
      for (char& c : n) c = static_cast<char>(c - 'A' + 'a');
    return textBytes("TDD," + n);
  }
  std::string s;
  // Slots in ascending order: mask 0b1010 with modes {0,1,2,3} gives "1,3", or "1,3," with the
  // trailing comma; mask 0 gives an empty text.
  for (int b = 0; b < 4; ++b)
    if (*mask & (1 << b)) s += (s.empty() ? "" : ",") + std::to_string(m[static_cast<std::size_t>(b)]);
  if (trailing_) s += ",";
  return textBytes(s);
}

std::optional<Bytes> FennicSim::moduleConfig(const std::string& argument) {
  const auto chipMode = intField(argument);
  if (!chipMode) return Bytes{0xFF};
  const int mode = *chipMode;
  const auto sent = chModuleCtrl();
  std::lock_guard lk(fmu_);
  // Without a stored configuration for this mode the reply is 26 zeros.
  std::vector<int> v(26, 0);
  if (auto it = config_.find(mode); it != config_.end()) v = it->second;
  // A chain command taken after the configuration was set is what the chip
  // holds now: the values after the chip-mode field.
  for (std::size_t i = configMark_[mode]; i < sent.size(); ++i) {
    // The box took only chain commands whose fields are all integers.
    const auto fields = intFields(sent[i].substr(sent[i].find(' ') + 1));
    // The first field selects the mode and the rest replace the values; e.g. "1,5,6" for mode 1
    // gives "5,6". The latest matching command wins.
    if (fields && !fields->empty() && fields->front() == mode) v.assign(fields->begin() + 1, fields->end());
  }
  // Only the sign of skew_ matters: negative drops the last value, positive appends a 0.
  if (skew_ < 0 && !v.empty()) v.pop_back();
  if (skew_ > 0) v.push_back(0);
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  if (garbled_) s += ",x";
  return textBytes(s);
}

void FennicSim::setModes(std::array<int, 4> modes) {
  std::lock_guard lk(fmu_);
  modes0_ = modes;
}
void FennicSim::setModeNamesLower(bool lower) {
  std::lock_guard lk(fmu_);
  lower_ = lower;
}
void FennicSim::setTrailingComma(bool on) {
  std::lock_guard lk(fmu_);
  trailing_ = on;
}
void FennicSim::setModeReply(std::optional<std::string> text) {
  std::lock_guard lk(fmu_);
  modeReply_ = std::move(text);
}
void FennicSim::setInitFailBits(std::uint64_t bits) {
  std::lock_guard lk(fmu_);
  initFail_ = bits;
}
void FennicSim::setConfig(int mode, std::vector<int> values) {
  // The count of chain commands when the configuration is set: only commands recorded after it
  // override these values.
  const std::size_t mark = chModuleCtrl().size();
  std::lock_guard lk(fmu_);
  config_[mode] = std::move(values);
  configMark_[mode] = mark;
}
void FennicSim::setConfigLengthSkew(int skew) {
  std::lock_guard lk(fmu_);
  skew_ = skew;
}
void FennicSim::setConfigGarbled(bool on) {
  std::lock_guard lk(fmu_);
  garbled_ = on;
}
void FennicSim::setStatus(std::vector<int> values) {
  std::lock_guard lk(fmu_);
  status_ = std::move(values);
}
void FennicSim::setTCConfig(std::string text) {
  std::lock_guard lk(fmu_);
  tcConfig_ = std::move(text);
}

void FennicSim::setSetReply(const std::string& prefix, std::uint64_t value) {
  std::lock_guard lk(fmu_);
  setReplies_[prefix] = value;
}
void FennicSim::setFastMode(bool on) {
  std::lock_guard lk(fmu_);
  fast_ = on;
}
bool FennicSim::fastMode() const {
  std::lock_guard lk(fmu_);
  return fast_;
}
void FennicSim::setLOStatus(std::vector<std::string> replies) {
  std::lock_guard lk(fmu_);
  loStatus_ = std::move(replies);
  // Restarts the sequence at the first reply.
  loNext_ = 0;
}
void FennicSim::setRefSource(int source) {
  std::lock_guard lk(fmu_);
  ref_ = source;
}
int FennicSim::refSource() const {
  std::lock_guard lk(fmu_);
  return ref_;
}

}  // namespace plvcore::testing
