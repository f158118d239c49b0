/*
 * Implements Dict, an insertion-ordered list of key-value pairs, and Value with its checked
 * accessors, equality and Python-style text forms. Dict searches its items linearly until it holds
 * kIndexFrom of them, then also keeps index_, a hash map from each scalar key's canonical text to
 * its position, which every insert and erase keeps in step. Value's accessors raise TypeError
 * through wrongKind for the wrong kind; equality treats bool, int, float and enum as one numeric
 * family; repr and quoteText write the text forms that readQuotedText reads back.
 */
#include "plvcore/value.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/numbers.hpp"
#include "core/quoted_text.hpp"
#include "plvcore/ret_type.hpp"

namespace plvcore {

// ---- Dict ------------------------------------------------------------------

namespace {
// Dicts holding this many items or more are indexed; smaller ones are searched linearly.
constexpr std::size_t kIndexFrom = 16;
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Canonical hash key of a scalar; keys that compare equal (1, 1.0, True, an
// enum member of value 1) share it. nullopt for keys found by linear search.
std::optional<std::string> hashKey(const Value& k) {
  switch (k.kind()) {
    case Value::Kind::Text: return "s" + k.asText();
    case Value::Kind::Bool: return std::string(k.asBool() ? "n1" : "n0");
    case Value::Kind::Int:
    case Value::Kind::Enum: return "n" + std::to_string(k.asInt());
    case Value::Kind::Float: {
      double d = k.asFloat();
      // Integral reals below 9e15 in magnitude share the integer's key, so 1.0 finds an entry
      // stored under 1; other reals are keyed by their floatText.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15)
        return "n" + std::to_string(static_cast<std::int64_t>(d));
      return "f" + num::floatText(d);
    }
    case Value::Kind::None: return std::string("0");
    default: return std::nullopt;
  }
}
}  // namespace

Dict::Dict(std::initializer_list<Item> items) {
  // Through set, a repeated key keeps its first position and takes the last value.
  for (const auto& it : items) set(it.first, it.second);
}

std::size_t Dict::indexOf(const Value& key) const {
  if (indexed_) {
    if (auto hk = hashKey(key)) {
      auto it = index_.find(*hk);
      if (it != index_.end()) return it->second;
      // Keys without a hash form (lists, tuples) are not indexed; they
      // never equal a scalar key, so a miss here is final.
      return npos;
    }
  }
  // Keys without a hash form, such as lists and tuples, reach this linear search even in an
  // indexed Dict.
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].first == key) return i;
  return npos;
}

void Dict::rebuildIndex() {
  index_.clear();
  // Indexing is switched on or off here by the current size; keys without a hash form are simply
  // absent from the map.
  indexed_ = items_.size() >= kIndexFrom;
  if (!indexed_) return;
  index_.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (auto k = hashKey(items_[i].first)) index_.emplace(*k, i);
}

void Dict::indexAppended() {
  if (!indexed_) {
    // Reaching the threshold builds the whole index at once; after that only the new last item is
    // added.
    if (items_.size() >= kIndexFrom) rebuildIndex();
    return;
  }
  if (auto k = hashKey(items_.back().first)) index_.emplace(*k, items_.size() - 1);
}

const Value* Dict::find(const Value& key) const {
  auto i = indexOf(key);
  return i == npos ? nullptr : &items_[i].second;
}

Value* Dict::find(const Value& key) {
  auto i = indexOf(key);
  return i == npos ? nullptr : &items_[i].second;
}

bool Dict::contains(const Value& key) const { return indexOf(key) != npos; }

const Value& Dict::at(const Value& key) const {
  if (auto* v = find(key)) return *v;
  throw KeyError(key.repr());
}

Value& Dict::at(const Value& key) {
  if (auto* v = find(key)) return *v;
  throw KeyError(key.repr());
}

void Dict::set(Value key, Value value) {
  if (auto* v = find(key)) {
    *v = std::move(value);
    return;
  }
  items_.emplace_back(std::move(key), std::move(value));
  indexAppended();
}

Value& Dict::operator[](const Value& key) {
  if (auto* v = find(key)) return *v;
  // A missing key is appended with None as its value, and a reference to that value is returned.
  items_.emplace_back(key, Value());
  indexAppended();
  return items_.back().second;
}

bool Dict::erase(const Value& key) {
  auto i = indexOf(key);
  if (i == npos) return false;
  if (indexed_) {
    // Falling below the threshold drops the index rather than updating it; a later insert that
    // reaches the threshold rebuilds it.
    if (items_.size() - 1 < kIndexFrom) {
      index_.clear();
      indexed_ = false;
    } else {
      // Renumbering the later positions costs a pass over the whole index for each erase.
      if (auto hk = hashKey(items_[i].first)) index_.erase(*hk);
      // The entries after it move up by one.
      for (auto& entry : index_)
        if (entry.second > i) --entry.second;
    }
  }
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

std::vector<Value> Dict::keys() const {
  std::vector<Value> out;
  out.reserve(items_.size());
  for (const auto& it : items_) out.push_back(it.first);
  return out;
}

bool Dict::operator==(const Dict& o) const {
  // Equal sizes, then each key is looked up in the other Dict, so order does not matter: {1: 2, 3:
  // 4} equals {3: 4, 1: 2}.
  if (size() != o.size()) return false;
  for (const auto& it : items_) {
    const Value* v = o.find(it.first);
    if (!v || !(*v == it.second)) return false;
  }
  return true;
}

bool Tuple::operator==(const Tuple& o) const { return items == o.items; }

// ---- Value -----------------------------------------------------------------

Value::Value(const RetType& r) : v_(Box<RetType>(r)) {}

std::int64_t Value::checkedInt(unsigned long long u) {
  // Unsigned values up to INT64_MAX convert; larger ones raise ValueError naming the number.
  if (u > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
    throw ValueError("integer " + std::to_string(u) + " is out of the signed 64-bit range");
  return static_cast<std::int64_t>(u);
}

const char* Value::kindName(Kind k) {
  // Kind names as the Python-style messages print them.
  switch (k) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Text: return "str";
    case Kind::Binary: return "bytes";
    case Kind::Array: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Dict: return "dict";
    case Kind::Enum: return "enum";
    case Kind::Record: return "RetType";
    case Kind::Function: return "function";
    case Kind::Object: return "object";
  }
  return "?";
}

namespace {
// Being noreturn lets the accessors end without a return statement after calling it.
[[noreturn]] void wrongKind(const char* want, const Value& v) {
  throw TypeError(std::string("expected ") + want + ", got " + v.kindName());
}
}  // namespace

bool Value::asBool() const {
  if (!isBool()) wrongKind("bool", *this);
  return std::get<bool>(v_);
}

// An enumeration member also reads as its underlying integer; a bool does not.
std::int64_t Value::asInt() const {
  if (isInt()) return std::get<std::int64_t>(v_);
  if (isEnum()) return std::get<EnumValue>(v_).value;
  wrongKind("int", *this);
}

// Integers and enumeration members widen to double; any other kind raises TypeError.
double Value::asFloat() const {
  if (isFloat()) return std::get<double>(v_);
  if (isInt()) return static_cast<double>(std::get<std::int64_t>(v_));
  if (isEnum()) return static_cast<double>(std::get<EnumValue>(v_).value);
  wrongKind("float", *this);
}

const std::string& Value::asText() const {
  if (!isText()) wrongKind("str", *this);
  return std::get<std::string>(v_);
}
std::string& Value::asText() {
  if (!isText()) wrongKind("str", *this);
  return std::get<std::string>(v_);
}
const plvcore::Bytes& Value::asBytes() const {
  if (!isBytes()) wrongKind("bytes", *this);
  return std::get<plvcore::Bytes>(v_);
}
const plvcore::List& Value::asList() const {
  if (!isList()) wrongKind("list", *this);
  return *std::get<Box<plvcore::List>>(v_);
}
plvcore::List& Value::asList() {
  if (!isList()) wrongKind("list", *this);
  return *std::get<Box<plvcore::List>>(v_);
}
// Lists and tuples share one element storage, so indexing and size work on both.
const plvcore::List& Value::items() const {
  if (isList()) return *std::get<Box<plvcore::List>>(v_);
  if (isTuple()) return std::get<Box<plvcore::Tuple>>(v_)->items;
  wrongKind("list or tuple", *this);
}
plvcore::List& Value::items() {
  if (isList()) return *std::get<Box<plvcore::List>>(v_);
  if (isTuple()) return std::get<Box<plvcore::Tuple>>(v_)->items;
  wrongKind("list or tuple", *this);
}
const plvcore::Dict& Value::asDict() const {
  if (!isDict()) wrongKind("dict", *this);
  return *std::get<Box<plvcore::Dict>>(v_);
}
plvcore::Dict& Value::asDict() {
  if (!isDict()) wrongKind("dict", *this);
  return *std::get<Box<plvcore::Dict>>(v_);
}
const EnumValue& Value::asEnum() const {
  if (!isEnum()) wrongKind("enum", *this);
  return std::get<EnumValue>(v_);
}
const RetType& Value::asRecord() const {
  if (!isRecord()) wrongKind("RetType", *this);
  return *std::get<Box<RetType>>(v_);
}
RetType& Value::asRecord() {
  if (!isRecord()) wrongKind("RetType", *this);
  return *std::get<Box<RetType>>(v_);
}
const plvcore::Callable& Value::asCallable() const {
  if (!isCallable()) wrongKind("function", *this);
  return std::get<plvcore::Callable>(v_);
}
const Opaque& Value::asObject() const {
  if (!isObject()) wrongKind("object", *this);
  return std::get<Opaque>(v_);
}

bool Value::truthy() const {
  // Enumeration members and records are always true; callables and objects by whether they hold a
  // target; the remaining kinds by being non-empty through size().
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Int: return std::get<std::int64_t>(v_) != 0;
    case Kind::Float: return std::get<double>(v_) != 0.0;
    case Kind::Enum: return true;
    case Kind::Function: return static_cast<bool>(std::get<plvcore::Callable>(v_));
    case Kind::Record: return true;
    case Kind::Object: return static_cast<bool>(std::get<Opaque>(v_).ptr);
    default: return size() != 0;
  }
}

std::size_t Value::size() const {
  switch (kind()) {
    case Kind::Text: return std::get<std::string>(v_).size();
    case Kind::Binary: return std::get<plvcore::Bytes>(v_).size();
    case Kind::Array:
    case Kind::Tuple: return items().size();
    case Kind::Dict: return asDict().size();
    // The kinds without a length are all answered by truthy before it calls size, so this raise
    // reaches only direct callers.
    default: throw TypeError(std::string("object of type '") + kindName() + "' has no len()");
  }
}

const Value& Value::operator[](std::size_t i) const {
  const auto& it = items();
  // The index is unsigned, so only the upper bound needs checking; past it IndexError names the
  // index.
  if (i >= it.size()) throw IndexError("index " + std::to_string(i) + " out of range");
  return it[i];
}

Value& Value::operator[](std::size_t i) {
  auto& it = items();
  if (i >= it.size()) throw IndexError("index " + std::to_string(i) + " out of range");
  return it[i];
}

bool Value::operator==(const Value& o) const {
  auto numeric = [](const Value& v) { return v.isBool() || v.isInt() || v.isFloat() || v.isEnum(); };
  if (numeric(*this) && numeric(o)) {
    auto asNum = [](const Value& v) -> std::pair<bool, double> {
      // pair(isIntegral, value); integral comparisons stay exact below.
      if (v.isFloat()) return {false, std::get<double>(v.v_)};
      return {true, 0.0};
    };
    auto a = asNum(*this), b = asNum(o);
    auto intOf = [](const Value& v) -> std::int64_t {
      if (v.isBool()) return std::get<bool>(v.v_) ? 1 : 0;
      return v.asInt();
    };
    // Two integral values, bools counting as 0 and 1, compare exactly as int64: True == 1, and an
    // enumeration member equals its value.
    if (a.first && b.first) return intOf(*this) == intOf(o);
    // With a float on either side, the integral one is converted and the two compare as doubles.
    double x = a.first ? static_cast<double>(intOf(*this)) : a.second;
    double y = b.first ? static_cast<double>(intOf(o)) : b.second;
    return x == y;
  }
  // Outside the numeric family, values of different kinds are never equal.
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::None: return true;
    case Kind::Text: return asText() == o.asText();
    case Kind::Binary: return asBytes() == o.asBytes();
    case Kind::Array: return asList() == o.asList();
    case Kind::Tuple: return items() == o.items();
    case Kind::Dict: return asDict() == o.asDict();
    case Kind::Record: return asRecord() == o.asRecord();
    // Functions never compare equal, not even to themselves.
    case Kind::Function: return false;
    case Kind::Object: return asObject().ptr == o.asObject().ptr;
    default: return false;
  }
}

namespace {
// Python's quoting of str and bytes: single quotes unless the text holds a
// single quote and no double quote; bytes also escape everything non-ASCII.
std::string quoted(std::string_view s, bool bytes) {
  bool hasSingle = s.find('\'') != std::string_view::npos;
  bool hasDouble = s.find('"') != std::string_view::npos;
  // Example: it's has a single and no double quote, so it is written "it's" and its quote needs no
  // escape.
  char q = (hasSingle && !hasDouble) ? '"' : '\'';
  std::string out = bytes ? "b" : "";
  out += q;
  for (unsigned char c : s) {
    // Only the chosen quote and the backslash are escaped; the other quote character passes
    // through.
    if (c == static_cast<unsigned char>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f || (bytes && c > 0x7f)) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

std::string bytesRepr(const plvcore::Bytes& b) {
  return quoted(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), true);
}
}  // namespace

std::string quoteText(std::string_view s) { return quoted(s, false); }

std::string readQuotedText(std::string_view s, std::size_t& pos) {
  // Always throws; the std::string return type lets each failure be written as a return statement.
  auto bad = [&s](const char* why) -> std::string {
    throw ValueError(std::string(why) + " in quoted text " + quoteText(s));
  };
  // pos changes only on success, just after the closing quote.
  if (pos >= s.size() || (s[pos] != '\'' && s[pos] != '"')) return bad("no opening quote");
  const char q = s[pos];
  std::string out;
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == q) {
      pos = i + 1;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character leaves the loop and is reported as a missing closing
    // quote.
    if (++i >= s.size()) break;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        auto hex = [](char h) -> int {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          return -1;
        };
        // Two hex digits must follow with room still left for the closing quote. Example: 'a\x41'
        // reads back as "aA".
        if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return bad("malformed \\x escape");
        out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
        i += 2;
        break;
      }
      default: return bad("unknown escape");
    }
  }
  return bad("no closing quote");
}

std::string Value::repr() const {
  switch (kind()) {
    case Kind::None: return "None";
    case Kind::Bool: return std::get<bool>(v_) ? "True" : "False";
    case Kind::Int: return std::to_string(std::get<std::int64_t>(v_));
    case Kind::Float: return num::floatText(std::get<double>(v_));
    case Kind::Text: return quoteText(std::get<std::string>(v_));
    case Kind::Binary: return bytesRepr(std::get<plvcore::Bytes>(v_));
    case Kind::Array: {
      std::string out = "[";
      const auto& l = asList();
      for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + l[i].repr();
      return out + "]";
    }
    case Kind::Tuple: {
      std::string out = "(";
      const auto& l = items();
      for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + l[i].repr();
      // A one-element tuple gets a trailing comma: (1,).
      if (l.size() == 1) out += ",";
      return out + ")";
    }
    case Kind::Dict: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : asDict()) {
        out += (first ? "" : ", ") + k.repr() + ": " + v.repr();
        first = false;
      }
      return out + "}";
    }
    case Kind::Enum: {
      const auto& e = asEnum();
      // An enumeration member prints as <Type.NAME: value>.
      return "<" + std::string(e.type) + "." + e.name + ": " + std::to_string(e.value) + ">";
    }
    case Kind::Record: return asRecord().str();
    case Kind::Function: return "<function>";
    case Kind::Object: return "<" + asObject().typeName + " object>";
  }
  return "?";
}

// Differs from repr only for text, which comes unquoted, and enumeration members, which drop the
// value: Type.NAME.
std::string Value::str() const {
  switch (kind()) {
    case Kind::Text: return asText();
    case Kind::Enum: {
      const auto& e = asEnum();
      return std::string(e.type) + "." + e.name;
    }
    default: return repr();
  }
}

}  // namespace plvcore
