// The parsed calibration table of one serial number and frequency: typed
// levels with hashed, insertion-ordered indexes (a table may hold hundreds of
// thousands of correction rows) and its JSON form. The calibration table
// manager's row reader fills it.
#pragma once

#include <cstdint>
#include <deque>
#include <cstddef>
#include <functional>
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

// DATA key -> record of one COM step, in first-insertion order. Built for
// hundreds of thousands of entries: the records sit in one array, the keys
// in one text, and an open-addressing table of positions finds them by hash
// (about 50 bytes an entry instead of several allocations). At most 2^24 - 1
// entries per map.
class CaliDataKeys {
 public:
  using value_type = std::pair<std::string_view, const CaliDataRecord&>;

  class const_iterator {
   public:
    using value_type = CaliDataKeys::value_type;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const CaliDataKeys* m, std::size_t i) : m_(m), i_(i) {}
    value_type operator*() const { return {m_->key(i_), m_->recs_[i_]}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const CaliDataKeys* m_ = nullptr;
    std::size_t i_ = 0;
  };

  const CaliDataRecord* find(std::string_view k) const;
  CaliDataRecord* find(std::string_view k) {
    return const_cast<CaliDataRecord*>(std::as_const(*this).find(k));
  }
  bool contains(std::string_view k) const { return find(k) != nullptr; }
  // Checked access: KeyError naming the key.
  const CaliDataRecord& at(std::string_view k) const;
  // Inserts at the end, or replaces in place keeping the position.
  CaliDataRecord& set(std::string_view k, const CaliDataRecord& v);
  std::size_t size() const { return recs_.size(); }
  bool empty() const { return recs_.empty(); }
  std::string_view key(std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : keyEnds_[i - 1];
    return std::string_view(keys_).substr(from, keyEnds_[i] - from);
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, recs_.size()}; }
  // Gives back the spare capacity of a finished map.
  void shrinkToFit();

 private:
  static std::size_t hashOf(std::string_view k) noexcept { return std::hash<std::string_view>{}(k); }
  // The slot holding k (hash h), or the empty slot where it would go.
  std::size_t slotOf(std::string_view k, std::size_t h) const;
  void rehash(std::size_t slots);

  std::vector<CaliDataRecord> recs_;
  std::vector<std::uint32_t> keyEnds_;  // key i ends here in keys_
  std::string keys_;
  std::vector<std::uint32_t> slots_;  // 0: empty, else hash bits and position + 1; size a power of two
};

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
  // Gives back the spare capacity of the correction data once it is complete.
  void shrinkToFit();
  const CaliModeTable& mode(std::string_view board, std::string_view mode) const {
    return boards.at(board).at(mode);
  }
  // The whole tree as JSON text, as the twin file holds it: keys in stored
  // order, 4-space indent, UTF-8.
  std::string toJsonText() const;
  // Reads the tree back from its JSON form; ValueError for another shape.
  static CaliTableData fromJson(const Json& j);
};

}  // namespace plvcore::vaqdev
