// The one dynamic value of PLVCore: operation arguments and results, record
// data, decoded replies and callback values all travel as Value.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "plvcore/enum_support.hpp"
#include "plvcore/errors.hpp"

namespace plvcore {

class Value;
struct RetType;
struct Args;

// Deep-copying box: gives recursive types value semantics.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT(google-explicit-constructor)
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;

// Insertion-ordered map with scalar keys; replacing a value keeps the key's
// position. Small maps are searched linearly; from a few entries on, scalar
// keys also go into a hash index that every change keeps up to date, so
// large maps stay fast. Look-ups never write: a const Dict may be read by
// several threads at once.
class Dict {
 public:
  using Item = std::pair<Value, Value>;
  Dict() = default;
  Dict(std::initializer_list<Item> items);

  bool contains(const Value& key) const;
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  // Checked access: throws KeyError for a missing key.
  const Value& at(const Value& key) const;
  Value& at(const Value& key);
  // Inserts at the end when missing, replaces in place otherwise.
  void set(Value key, Value value);
  // Inserts a none value when missing (like operator[] of std::map).
  Value& operator[](const Value& key);
  bool erase(const Value& key);
  // The members that touch the items are defined after Value: Value is still
  // incomplete here, and not every standard library lets a vector of pairs
  // of it be used before it is complete.
  using iterator = std::vector<Item>::iterator;
  using const_iterator = std::vector<Item>::const_iterator;
  std::size_t size() const;
  bool empty() const;
  void clear();
  std::vector<Value> keys() const;
  const_iterator begin() const;
  const_iterator end() const;
  // Mutable iteration is for values; changing a key through it is not supported.
  iterator begin();
  iterator end();
  bool operator==(const Dict& o) const;

 private:
  // Position of `key`, or npos.
  std::size_t indexOf(const Value& key) const;
  // Brings the index up to date after an entry was appended at the end.
  void indexAppended();
  void rebuildIndex();
  std::vector<Item> items_;
  std::unordered_map<std::string, std::size_t> index_;
  bool indexed_ = false;  // index_ holds every hashable key of items_
};

struct Tuple {
  List items;
  bool operator==(const Tuple& o) const;
};

// An enumeration member carried by a Value: compares and converts as its value.
struct EnumValue {
  std::string_view type;  // static storage: the enumeration's shown name
  std::string name;
  std::int64_t value = 0;
};

// A callable passed through a call by name (web callbacks, table callbacks).
using Callable = std::function<Value(const Args&)>;

// An object the library hands through a Value without looking into it.
struct Opaque {
  std::string typeName;
  std::shared_ptr<void> ptr;
};

class Value {
 public:
  // Binary, Array and Function are the kinds of Bytes, List and Callable values.
  enum class Kind { None, Bool, Int, Float, Text, Binary, Array, Tuple, Dict, Enum, Record, Function, Object };

  Value() = default;
  Value(std::nullptr_t) {}                    // NOLINT
  Value(std::nullopt_t) {}                    // NOLINT
  Value(bool b) : v_(b) {}                    // NOLINT
  Value(int i) : v_(std::int64_t{i}) {}       // NOLINT
  Value(long i) : v_(std::int64_t{i}) {}      // NOLINT
  Value(long long i) : v_(std::int64_t{i}) {} // NOLINT
  Value(unsigned i) : v_(std::int64_t{i}) {}  // NOLINT
  // An unsigned beyond the signed 64-bit range throws ValueError: an int
  // value is signed, and wrapping would turn it into a negative number.
  Value(unsigned long i) : v_(checkedInt(i)) {}       // NOLINT
  Value(unsigned long long i) : v_(checkedInt(i)) {}  // NOLINT
  Value(double d) : v_(d) {}                  // NOLINT
  Value(float d) : v_(static_cast<double>(d)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}    // NOLINT
  Value(std::string s) : v_(std::move(s)) {}      // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(plvcore::Bytes b) : v_(std::move(b)) {}      // NOLINT
  Value(plvcore::List l) : v_(Box<plvcore::List>(std::move(l))) {}  // NOLINT
  Value(plvcore::Tuple t) : v_(Box<plvcore::Tuple>(std::move(t))) {}  // NOLINT
  Value(plvcore::Dict d) : v_(Box<plvcore::Dict>(std::move(d))) {}    // NOLINT
  Value(EnumValue e) : v_(std::move(e)) {}                            // NOLINT
  Value(const RetType& r);                                            // NOLINT
  Value(plvcore::Callable c) : v_(std::move(c)) {}                    // NOLINT
  Value(Opaque o) : v_(std::move(o)) {}                               // NOLINT
  template <PlvEnum E>
  Value(E e) : v_(EnumValue{EnumTraits<E>::typeName, plvcore::name(e), value(e)}) {}  // NOLINT
  template <class T>
  Value(const std::vector<T>& items) : Value(plvcore::List(items.begin(), items.end())) {}  // NOLINT
  template <class T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}  // NOLINT

  static Value tuple(std::initializer_list<Value> items) { return Value(plvcore::Tuple{plvcore::List(items)}); }
  static Value list(std::initializer_list<Value> items) { return Value(plvcore::List(items)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  static const char* kindName(Kind k);
  const char* kindName() const { return kindName(kind()); }

  bool isNone() const { return kind() == Kind::None; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInt() const { return kind() == Kind::Int; }
  bool isFloat() const { return kind() == Kind::Float; }
  bool isText() const { return kind() == Kind::Text; }
  bool isBytes() const { return kind() == Kind::Binary; }
  bool isList() const { return kind() == Kind::Array; }
  bool isTuple() const { return kind() == Kind::Tuple; }
  bool isDict() const { return kind() == Kind::Dict; }
  bool isEnum() const { return kind() == Kind::Enum; }
  bool isRecord() const { return kind() == Kind::Record; }
  bool isCallable() const { return kind() == Kind::Function; }
  bool isObject() const { return kind() == Kind::Object; }
  // Int, Float or Enum (not Bool).
  bool isNumber() const { return isInt() || isFloat() || isEnum(); }
  // List or Tuple.
  bool isSequence() const { return isList() || isTuple(); }
  template <PlvEnum E>
  bool isEnumOf() const {
    return isEnum() && std::get<EnumValue>(v_).type == EnumTraits<E>::typeName;
  }

  // Checked accessors: throw TypeError for another kind.
  bool asBool() const;
  std::int64_t asInt() const;   // Int or Enum
  double asFloat() const;       // Int, Float or Enum
  const std::string& asText() const;
  std::string& asText();
  const plvcore::Bytes& asBytes() const;
  const plvcore::List& asList() const;
  plvcore::List& asList();
  // The items of a List or a Tuple.
  const plvcore::List& items() const;
  plvcore::List& items();
  const plvcore::Dict& asDict() const;
  plvcore::Dict& asDict();
  const EnumValue& asEnum() const;
  const RetType& asRecord() const;
  RetType& asRecord();
  const plvcore::Callable& asCallable() const;
  const Opaque& asObject() const;
  template <PlvEnum E>
  E asEnumOf() const {
    if (isEnum() && asEnum().type != EnumTraits<E>::typeName)
      throw TypeError(std::string("expected ") + std::string(EnumTraits<E>::typeName) + ", got " + std::string(asEnum().type));
    if (!isEnum() && !isInt())
      throw TypeError(std::string("expected ") + std::string(EnumTraits<E>::typeName) + " or int, got " + kindName());
    return enumFromInt<E>(asInt());
  }

  // Python truth: none, false, 0, 0.0, empty text/bytes/list/tuple/dict are false.
  bool truthy() const;

  // Text forms as logs, messages and files show them.
  std::string repr() const;  // ['a', 'b'], ('A1', 9, False), {'K': 1}, 'text', 28.0
  std::string str() const;   // like repr, but text is shown bare

  // Numbers (bool, int, float, enum) compare by value; other kinds by content.
  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

  // Sequence and dict conveniences.
  const Value& operator[](std::size_t i) const;  // checked
  Value& operator[](std::size_t i);              // checked
  const Value& operator[](std::string_view key) const { return asDict().at(Value(key)); }
  Value& operator[](std::string_view key) { return asDict()[Value(key)]; }
  std::size_t size() const;  // sequence, dict, text or bytes length

 private:
  static std::int64_t checkedInt(unsigned long long u);
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, plvcore::Bytes,
                               Box<plvcore::List>, Box<plvcore::Tuple>, Box<plvcore::Dict>, EnumValue,
                               Box<RetType>, plvcore::Callable, Opaque>;
  Storage v_;
};

inline std::size_t Dict::size() const { return items_.size(); }
inline bool Dict::empty() const { return items_.empty(); }
inline void Dict::clear() {
  items_.clear();
  index_.clear();
  indexed_ = false;
}
inline Dict::const_iterator Dict::begin() const { return items_.begin(); }
inline Dict::const_iterator Dict::end() const { return items_.end(); }
inline Dict::iterator Dict::begin() { return items_.begin(); }
inline Dict::iterator Dict::end() { return items_.end(); }

// Ordered and named values of a call by name.
struct Args {
  List pos;
  Dict kw;
  Args() = default;
  Args(List p) : pos(std::move(p)) {}  // NOLINT
  Args(List p, Dict k) : pos(std::move(p)), kw(std::move(k)) {}
  // Args{a, b, c}: ordered values. A template rather than an
  // initializer_list constructor, so that Args{List{...}, Dict{...}} still
  // means ordered values plus named values.
  template <class... T>
    requires(sizeof...(T) > 0 && (std::is_constructible_v<Value, T> && ...))
  Args(T&&... v) : pos{Value(std::forward<T>(v))...} {}  // NOLINT(google-explicit-constructor)
};

// Text form of a text value as Python shows it: 'abc', "it's".
std::string quoteText(std::string_view s);

}  // namespace plvcore

// A Value can hold a record: make RetType complete wherever Value is used.
#include "plvcore/ret_type.hpp"
