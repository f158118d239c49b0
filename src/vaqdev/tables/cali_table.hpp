// The parsed calibration table of one serial number and frequency: typed
// levels with hashed, insertion-ordered indexes (a table may hold hundreds of
// thousands of correction rows), the CSV row reader that fills it, and its
// JSON form.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_value.hpp"
#include "plvcore/errors.hpp"
#include "plvcore/value.hpp"

namespace plvcore::vaqdev {

struct CaliStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Map from text to V that keeps first-insertion order and finds keys by hash.
template <class V>
class OrderedIndex {
 public:
  using Item = std::pair<std::string, V>;
  OrderedIndex() = default;
  OrderedIndex(const OrderedIndex& o) : items_(o.items_) { reindex(); }
  OrderedIndex(OrderedIndex&& o) noexcept = default;
  OrderedIndex& operator=(const OrderedIndex& o) {
    if (this != &o) {
      items_ = o.items_;
      reindex();
    }
    return *this;
  }
  OrderedIndex& operator=(OrderedIndex&& o) noexcept = default;

  const V* find(std::string_view k) const {
    auto it = idx_.find(k);
    return it == idx_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(std::string_view k) {
    auto it = idx_.find(k);
    return it == idx_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(std::string_view k) const { return idx_.find(k) != idx_.end(); }
  // Checked access: KeyError naming the key.
  const V& at(std::string_view k) const {
    if (const V* v = find(k)) return *v;
    throw KeyError("'" + std::string(k) + "'");
  }
  V& at(std::string_view k) {
    if (V* v = find(k)) return *v;
    throw KeyError("'" + std::string(k) + "'");
  }
  // The entry under k, inserted (default value, at the end) when missing.
  V& ensure(std::string_view k) {
    if (V* v = find(k)) return *v;
    items_.emplace_back(std::string(k), V{});
    idx_.emplace(std::string_view(items_.back().first), items_.size() - 1);
    return items_.back().second;
  }
  // Inserts at the end, or replaces in place keeping the position.
  V& set(std::string_view k, V v) {
    V& slot = ensure(k);
    slot = std::move(v);
    return slot;
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  void reindex() {
    idx_.clear();
    idx_.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) idx_.emplace(std::string_view(items_[i].first), i);
  }
  std::deque<Item> items_;  // stable addresses: the index views the keys
  std::unordered_map<std::string_view, std::size_t, CaliStringHash, std::equal_to<>> idx_;
};

// One correction record: two integer steps and two floating-point values.
struct CaliDataRecord {
  std::int64_t v0 = 0, v1 = 0;
  double v2 = 0, v3 = 0;
  Value toValue() const { return Value(List{Value(v0), Value(v1), Value(v2), Value(v3)}); }
  bool operator==(const CaliDataRecord&) const = default;
};

using CaliDataKeys = OrderedIndex<CaliDataRecord>;      // DATA key -> record
using CaliComData = OrderedIndex<CaliDataKeys>;         // "COM_<i>" -> records
using CaliChipData = OrderedIndex<CaliComData>;         // "DATA_CHIP_<c>" -> COM map
using CaliChannelOffsets = OrderedIndex<std::int64_t>;  // "CHANNEL_<k>" -> offset

// The map of one board and RF mode.
struct CaliModeTable {
  std::vector<std::string> order;  // every key of this level, first-store order
  OrderedIndex<CaliChannelOffsets> offsets;  // "OFFSET_CHIP_<c>"
  std::optional<std::vector<double>> comdr, eledr;
  std::optional<std::string> tempadc;
  std::optional<std::vector<std::string>> tc;
  std::optional<OrderedIndex<std::vector<std::string>>> comstepdr;  // "COM_<i>" -> [first, second]
  CaliChipData data;

  void note(std::string_view key) { order.emplace_back(key); }
};

using CaliBoard = OrderedIndex<CaliModeTable>;  // mode name -> mode table

struct CaliTableData {
  std::vector<std::string> order;   // top-level keys, first-store order
  OrderedIndex<std::string> header;  // "VER", "REALVER", "SN", "FCENTER"
  std::optional<OrderedIndex<std::vector<double>>> dr;  // mode name -> [low, high]
  OrderedIndex<CaliBoard> boards;   // "BOARD_<n>"

  bool empty() const { return order.empty(); }
  const CaliModeTable& mode(std::string_view board, std::string_view mode) const {
    return boards.at(board).at(mode);
  }
  // The whole tree as a value / as JSON, keys in stored order.
  Value toValue() const;
  Json toJson() const;
  // JSON text as the twin file holds it: 4-space indent, UTF-8.
  std::string toJsonText() const;
  // Reads the tree back from its JSON form; ValueError for another shape.
  static CaliTableData fromJson(const Json& j);
};

// Calls `fn` for every CSV row of `text` that has at least one field, with
// NUL characters removed, without holding all rows at once. `source` names
// the text in errors.
void forEachCaliRow(std::string_view text, const std::string& source,
                    const std::function<void(std::vector<std::string>&)>& fn);

}  // namespace plvcore::vaqdev
