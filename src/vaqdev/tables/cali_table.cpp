/*
 * Converts calibration tables between JSON and typed structures, and keeps the correction records
 * of one COM step in a compact key index. fromJson walks the top object and records each key's
 * position in `order`. DR becomes per-mode number lists, BOARD_ members become per-mode tables
 * through modeFromJson, and any other string member becomes header text; anything else throws
 * ValueError. toJsonText replays the recorded order through TwinWriter, so the output keeps the
 * input's member order in a fixed one-per-line layout. CaliDataKeys stores record keys in one
 * shared buffer with end offsets, plus an open-addressed slot array for look-ups.
 */
#include "vaqdev/tables/cali_table.hpp"

#include <cstdint>

#include "core/numbers.hpp"

namespace plvcore::vaqdev {
namespace {

// Writes JSON the way the table's twin files are laid out: one member or
// element per line, 4-space indent, "key": value, empty containers as {} / [].
class TwinWriter {
 public:
  // first_ holds one flag per open container, true until that container gets its first element,
  // and its size is the indent depth. pendingKey_ says member() has already written the separator
  // and key, so the next value goes straight after ": ".
  explicit TwinWriter(std::string& out) : o_(out) {}
  void member(std::string_view k) {
    separate();
    text(k);
    o_ += ": ";
    pendingKey_ = true;
  }
  void open(char c) {
    startValue();
    o_ += c;
    first_.push_back(true);
  }
  // An empty container closes right after its opening bracket, giving {} or []. Otherwise the
  // bracket goes on its own line; since the flag is already popped, it is indented at the parent's
  // depth.
  void close(char c) {
    bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
      o_ += '\n';
      indent();
    }
    o_ += c;
  }
  void str(std::string_view s) {
    startValue();
    text(s);
  }
  void integer(std::int64_t v) {
    startValue();
    o_ += std::to_string(v);
  }
  void real(double v) {
    startValue();
    o_ += num::floatText(v);
  }

 private:
  void text(std::string_view s) { o_ += Json(std::string(s)).dump(); }
  // Nothing is written at top level. In an object one level deep, the second member is preceded by
  // ",\n" and four spaces.
  void separate() {
    if (first_.empty()) return;
    if (!first_.back()) o_ += ',';
    first_.back() = false;
    o_ += '\n';
    indent();
  }
  void startValue() {
    if (pendingKey_) {
      pendingKey_ = false;
      return;
    }
    separate();
  }
  void indent() { o_.append(first_.size() * 4, ' '); }
  std::string& o_;
  std::vector<bool> first_;
  bool pendingKey_ = false;
};

// Members come out in m.order, the order in which modeFromJson noted them. Each key is served from
// offsets, data, or one of the fixed-name fields.
void writeMode(TwinWriter& w, const CaliModeTable& m) {
  w.open('{');
  for (const auto& key : m.order) {
    w.member(key);
    if (const auto* off = m.offsets.find(key)) {
      w.open('{');
      for (const auto& [ch, v] : *off) {
        w.member(ch);
        w.integer(v);
      }
      w.close('}');
    } else if (const auto* chip = m.data.find(key)) {
      w.open('{');
      for (const auto& [com, recs] : *chip) {
        w.member(com);
        w.open('{');
        for (const auto& [dk, r] : recs) {
          w.member(dk);
          w.open('[');
          // Each DATA record is written as [int, int, float, float], matching the four-value shape
          // that modeFromJson requires.
          w.integer(r.v0);
          w.integer(r.v1);
          w.real(r.v2);
          w.real(r.v3);
          w.close(']');
        }
        w.close('}');
      }
      w.close('}');
    } else if (key == "COMDR" || key == "ELEDR") {
      w.open('[');
      for (double d : key == "COMDR" ? *m.comdr : *m.eledr) w.real(d);
      w.close(']');
    } else if (key == "TEMPADC") {
      w.str(*m.tempadc);
    } else if (key == "TC") {
      w.open('[');
      for (const auto& s : *m.tc) w.str(s);
      w.close(']');
    } else if (key == "COMSTEPDR") {
      w.open('{');
      for (const auto& [com, pair] : *m.comstepdr) {
        w.member(com);
        w.open('[');
        for (const auto& s : pair) w.str(s);
        w.close(']');
      }
      w.close('}');
    }
  }
  w.close('}');
}

// A string yields its content; any other JSON value yields its compact dump, so a number under
// TEMPADC or TC is kept as text.
std::string textOf(const Json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

double floatOf(const Json& j) {
  if (!j.is_number()) throw ValueError("number expected, got " + j.dump());
  return j.get<double>();
}

std::int64_t intOf(const Json& j) {
  if (!j.is_number_integer()) throw ValueError("integer expected, got " + j.dump());
  return j.get<std::int64_t>();
}

const Json& objectOf(const Json& j, std::string_view what) {
  if (!j.is_object()) throw ValueError(std::string(what) + " must be an object");
  return j;
}

// Each key is noted before it is parsed so writeMode can replay the order. OFFSET_CHIP_ and
// DATA_CHIP_ are prefixes that may appear with many suffixes, while the other keys are fixed
// names. An unknown key throws ValueError.
CaliModeTable modeFromJson(const Json& j) {
  CaliModeTable m;
  for (const auto& [k, v] : objectOf(j, "mode entry").items()) {
    m.note(k);
    if (num::startsWith(k, "OFFSET_CHIP_")) {
      auto& off = m.offsets.ensure(k);
      for (const auto& [ch, x] : objectOf(v, k).items()) off.set(ch, intOf(x));
    } else if (num::startsWith(k, "DATA_CHIP_")) {
      auto& chip = m.data.ensure(k);
      for (const auto& [com, recs] : objectOf(v, k).items()) {
        auto& c = chip.ensure(com);
        for (const auto& [dk, r] : objectOf(recs, com).items()) {
          // For example, [3, 7, 0.5, 1.25] is accepted. [3, 7, 0.5] throws for its length, and
          // [3.0, 7, 0.5, 1.25] throws because the first two values must be JSON integers.
          if (!r.is_array() || r.size() != 4) throw ValueError("DATA record " + dk + " must hold 4 values");
          c.set(dk, CaliDataRecord{intOf(r[0]), intOf(r[1]), floatOf(r[2]), floatOf(r[3])});
        }
      }
    } else if (k == "COMDR" || k == "ELEDR") {
      if (!v.is_array()) throw ValueError(k + " must be a list");
      std::vector<double> d;
      for (const auto& x : v) d.push_back(floatOf(x));
      (k == "COMDR" ? m.comdr : m.eledr) = std::move(d);
    } else if (k == "TEMPADC") {
      m.tempadc = textOf(v);
    } else if (k == "TC") {
      if (!v.is_array()) throw ValueError("TC must be a list");
      std::vector<std::string> t;
      for (const auto& x : v) t.push_back(textOf(x));
      m.tc = std::move(t);
    } else if (k == "COMSTEPDR") {
      OrderedIndex<std::vector<std::string>> steps;
      for (const auto& [com, pair] : objectOf(v, k).items()) {
        if (!pair.is_array()) throw ValueError("COMSTEPDR entry must be a list");
        std::vector<std::string> p;
        for (const auto& x : pair) p.push_back(textOf(x));
        steps.set(com, std::move(p));
      }
      m.comstepdr = std::move(steps);
    } else {
      throw ValueError("unexpected calibration entry '" + k + "'");
    }
  }
  return m;
}

}  // namespace

std::string CaliTableData::toJsonText() const {
  std::string out;
  TwinWriter w(out);
  w.open('{');
  for (const auto& key : order) {
    w.member(key);
    if (const auto* h = header.find(key)) {
      w.str(*h);
    } else if (key == "DR") {
      w.open('{');
      for (const auto& [mode, pair] : *dr) {
        w.member(mode);
        w.open('[');
        for (double d : pair) w.real(d);
        w.close(']');
      }
      w.close('}');
    } else {
      w.open('{');
      // Every key not in the header and not DR was added as a board by fromJson, so at() finds it.
      for (const auto& [mode, mt] : boards.at(key)) {
        w.member(mode);
        writeMode(w, mt);
      }
      w.close('}');
    }
  }
  w.close('}');
  return out;
}

CaliTableData CaliTableData::fromJson(const Json& j) {
  CaliTableData t;
  for (const auto& [k, v] : objectOf(j, "calibration table").items()) {
    t.order.push_back(k);
    if (k == "DR") {
      OrderedIndex<std::vector<double>> dr;
      for (const auto& [mode, pair] : objectOf(v, k).items()) {
        if (!pair.is_array()) throw ValueError("DR entry must be a list");
        std::vector<double> p;
        for (const auto& x : pair) p.push_back(floatOf(x));
        dr.set(mode, std::move(p));
      }
      t.dr = std::move(dr);
    } else if (num::startsWith(k, "BOARD_")) {
      auto& b = t.boards.ensure(k);
      for (const auto& [mode, mv] : objectOf(v, k).items()) b.set(mode, modeFromJson(mv));
    } else if (v.is_string()) {
      t.header.set(k, v.get<std::string>());
    } else {
      throw ValueError("unexpected calibration entry '" + k + "'");
    }
  }
  return t;
}

// A slot holds position + 1 in its low 24 bits (0: empty) and 8 bits of the
// key's hash above them, so most probes never touch the key text.
namespace {
// For example, record position 0 is stored as 1. A hash whose top byte is 5 gives the tag 5 << 24.
constexpr std::uint32_t kPosBits = 24;
constexpr std::uint32_t kPosMask = (1u << kPosBits) - 1;
std::uint32_t tagOf(std::size_t h) { return static_cast<std::uint32_t>(h >> (sizeof(std::size_t) * 8 - 8)) << kPosBits; }
}  // namespace

// Linear probing starts at h masked by the power-of-two slot count. It returns the first empty
// slot, or the slot whose tag and key both match. The loop ends because set keeps at least a
// quarter of the slots empty, and it needs slots_ to be non-empty.
std::size_t CaliDataKeys::slotOf(std::string_view k, std::size_t h) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tagOf(h);
  for (std::size_t s = h & mask;; s = (s + 1) & mask) {
    const std::uint32_t e = slots_[s];
    if (e == 0 || ((e & ~kPosMask) == tag && key((e & kPosMask) - 1) == k)) return s;
  }
}

// Every record is reinserted by its position with a fresh tag. No key comparison is needed,
// because the stored keys are already distinct.
void CaliDataKeys::rehash(std::size_t slots) {
  slots_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < recs_.size(); ++i) {
    const std::size_t h = hashOf(key(i));
    std::size_t s = h & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = tagOf(h) | static_cast<std::uint32_t>(i + 1);
  }
}

const CaliDataRecord* CaliDataKeys::find(std::string_view k) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t e = slots_[slotOf(k, hashOf(k))];
  return e == 0 ? nullptr : &recs_[(e & kPosMask) - 1];
}

const CaliDataRecord& CaliDataKeys::at(std::string_view k) const {
  if (const CaliDataRecord* r = find(k)) return *r;
  throw KeyError("'" + std::string(k) + "'");
}

// The first call finds no slots and creates 16. With 16 slots, adding a 13th record gives 52 > 48,
// so the table grows to 32 first; adding the 12th gives 48, which is not over the limit.
CaliDataRecord& CaliDataKeys::set(std::string_view k, const CaliDataRecord& v) {
  // Keep the table at most 3/4 full.
  if ((recs_.size() + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
  const std::size_t h = hashOf(k);
  const std::size_t s = slotOf(k, h);
  // For an existing key, the record is overwritten in place; its key text and position stay the
  // same.
  if (slots_[s] != 0) return recs_[(slots_[s] & kPosMask) - 1] = v;
  // Positions must fit in the 24 position bits, and key end offsets must fit in 32 bits.
  if (keys_.size() + k.size() > UINT32_MAX || recs_.size() + 1 > kPosMask)
    throw ValueError("too many correction records in one COM step");
  keys_.append(k);
  // keyEnds_ records where each key ends in the shared keys_ buffer.
  keyEnds_.push_back(static_cast<std::uint32_t>(keys_.size()));
  recs_.push_back(v);
  slots_[s] = tagOf(h) | static_cast<std::uint32_t>(recs_.size());
  return recs_.back();
}

// Only the record and key buffers shrink. slots_ keeps its size, because probe positions depend on
// it.
void CaliDataKeys::shrinkToFit() {
  recs_.shrink_to_fit();
  keyEnds_.shrink_to_fit();
  keys_.shrink_to_fit();
}

// This walks every COM step of every chip, mode and board; offsets and the other mode fields are
// left as they are.
void CaliTableData::shrinkToFit() {
  for (auto& [bk, board] : boards)
    for (auto& [mode, mt] : board)
      for (auto& [chip, coms] : mt.data)
        for (auto& [com, recs] : coms) recs.shrinkToFit();
}

}  // namespace plvcore::vaqdev
