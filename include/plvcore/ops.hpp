// Operation calls by name. Each class keeps one static table of its
// operations with their parameter names and defaults; a derived class's
// table starts from its parent's. Calls dispatch through ordinary (virtual)
// member functions, so overrides work.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "plvcore/ret_type.hpp"
#include "plvcore/value.hpp"

namespace plvcore {

struct Param {
  std::string name;
  std::optional<Value> def;
};
inline Param arg(std::string name) { return Param{std::move(name), std::nullopt}; }
inline Param arg(std::string name, Value def) { return Param{std::move(name), std::move(def)}; }

// ---- conversions between Value and C++ parameter/result types --------------

template <class T, class = void>
struct FromValue;

template <>
struct FromValue<Value> {
  static Value get(const Value& v) { return v; }
};
template <>
struct FromValue<bool> {
  static bool get(const Value& v) {
    if (!v.isBool()) throw TypeError(std::string("expected bool, got ") + v.kindName());
    return v.asBool();
  }
};
template <class T>
struct FromValue<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T get(const Value& v) {
    if (!v.isInt() && !v.isEnum()) throw TypeError(std::string("expected int, got ") + v.kindName());
    return static_cast<T>(v.asInt());
  }
};
template <class T>
struct FromValue<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static T get(const Value& v) {
    if (!v.isInt() && !v.isFloat()) throw TypeError(std::string("expected float, got ") + v.kindName());
    return static_cast<T>(v.asFloat());
  }
};
template <>
struct FromValue<std::string> {
  static std::string get(const Value& v) {
    if (!v.isText()) throw TypeError(std::string("expected str, got ") + v.kindName());
    return v.asText();
  }
};
template <PlvEnum E>
struct FromValue<E> {
  static E get(const Value& v) { return v.asEnumOf<E>(); }
};
template <class T>
struct FromValue<std::optional<T>> {
  static std::optional<T> get(const Value& v) {
    if (v.isNone()) return std::nullopt;
    return FromValue<T>::get(v);
  }
};
// A parameter that takes a list takes a list only: a tuple is refused like
// any other kind, so callers cannot hand a fixed record where a sequence of
// settings is meant.
template <>
struct FromValue<List> {
  static List get(const Value& v) {
    if (!v.isList()) throw TypeError(std::string("expected list, got ") + v.kindName());
    return v.items();
  }
};
template <class T>
struct FromValue<std::vector<T>, std::enable_if_t<!std::is_same_v<T, Value>>> {
  static std::vector<T> get(const Value& v) {
    if (!v.isList()) throw TypeError(std::string("expected list, got ") + v.kindName());
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const auto& x : v.items()) out.push_back(FromValue<T>::get(x));
    return out;
  }
};
template <>
struct FromValue<Dict> {
  static Dict get(const Value& v) {
    if (!v.isDict()) throw TypeError(std::string("expected dict, got ") + v.kindName());
    return v.asDict();
  }
};
template <>
struct FromValue<Callable> {
  static Callable get(const Value& v) {
    if (v.isNone()) return Callable();
    if (!v.isCallable()) throw TypeError(std::string("expected callable, got ") + v.kindName());
    return v.asCallable();
  }
};
template <>
struct FromValue<RetType> {
  static RetType get(const Value& v) { return v.asRecord(); }
};

template <class R>
Value toValue(R&& r) {
  return Value(std::forward<R>(r));
}

class Invocable;

struct Operation {
  std::vector<Param> params;
  std::function<Value(Invocable&, Args&)> call;
};

// Resolves ordered then named values against the parameter list with the
// usual call rules; throws TypeError before anything runs.
std::vector<Value> bindArguments(std::string_view op, const std::vector<Param>& params, Args& args);

class OpTable {
 public:
  template <class C, class R, class... A>
  OpTable& def(std::string name, R (C::*fn)(A...), std::vector<Param> params = {}) {
    return defImpl<C, R, A...>(std::move(name), [fn](C& self, A... a) -> R { return (self.*fn)(std::forward<A>(a)...); },
                               std::move(params));
  }
  template <class C, class R, class... A>
  OpTable& def(std::string name, R (C::*fn)(A...) const, std::vector<Param> params = {}) {
    return defImpl<C, R, A...>(std::move(name), [fn](C& self, A... a) -> R { return (self.*fn)(std::forward<A>(a)...); },
                               std::move(params));
  }
  // An operation of a member object: `member` is read when the operation is
  // called and held for the call, so the member can be replaced meanwhile;
  // an unset member raises RuntimeError naming the operation and `what`.
  // The arguments reach the member's operation unchanged.
  template <class C, class P, class M, class R, class... A>
  OpTable& forward(std::string name, P C::*member, std::string what, R (M::*fn)(A...), std::vector<Param> params = {}) {
    return forwardImpl<C, R, A...>(
        std::move(name), member, std::move(what), [fn](M& m, A... a) -> R { return (m.*fn)(std::forward<A>(a)...); },
        std::move(params));
  }
  template <class C, class P, class M, class R, class... A>
  OpTable& forward(std::string name, P C::*member, std::string what, R (M::*fn)(A...) const,
                   std::vector<Param> params = {}) {
    return forwardImpl<C, R, A...>(
        std::move(name), member, std::move(what), [fn](M& m, A... a) -> R { return (m.*fn)(std::forward<A>(a)...); },
        std::move(params));
  }
  // An operation that takes the arguments as given, without binding.
  OpTable& defRaw(std::string name, std::function<Value(Invocable&, Args&)> fn);
  OpTable& remove(std::string_view name);

  const Operation* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string> names() const;

  // The class whose table this is (null for a table made by hand). Tables
  // made through PLVCORE_DEFINE_OPS know their class, so a class that forgot
  // its own table is caught instead of silently offering its parent's.
  const std::type_info* owner() const { return owner_; }
  // The table of class C: a copy of the parent's table (if any), then C's own
  // definitions.
  template <class C>
  static OpTable chained(const OpTable* parent, void (*define)(OpTable&)) {
    OpTable t = parent ? *parent : OpTable();
    t.owner_ = &typeid(C);
    define(t);
    return t;
  }

 private:
  template <class C, class R, class... A, class P, class Call>
  OpTable& forwardImpl(std::string name, P C::*member, std::string what, Call call, std::vector<Param> params) {
    std::string opName = name;
    return defImpl<C, R, A...>(
        std::move(name),
        [member, call, what = std::move(what), opName](C& self, A... a) -> R {
          P held = self.*member;  // a shared_ptr copy: the member lives through the call
          if (!held) throw RuntimeError(opName + "(): " + what + " is not available");
          return call(*held, std::forward<A>(a)...);
        },
        std::move(params));
  }

  template <class C, class R, class... A, class F>
  OpTable& defImpl(std::string name, F f, std::vector<Param> params) {
    if (params.size() != sizeof...(A))
      throw std::logic_error("operation " + name + ": parameter list does not match its signature");
    Operation op;
    op.params = params;
    std::string opName = name;
    op.call = [f, params, opName](Invocable& inv, Args& args) -> Value {
      auto& self = dynamic_cast<C&>(inv);
      std::vector<Value> bound = bindArguments(opName, params, args);
      return callBound<C, R, A...>(f, self, bound, opName, std::index_sequence_for<A...>{});
    };
    ops_[std::move(name)] = std::move(op);
    return *this;
  }

  template <class C, class R, class... A, class F, std::size_t... I>
  static Value callBound(const F& f, C& self, std::vector<Value>& bound, const std::string& opName,
                         std::index_sequence<I...>) {
    std::tuple<std::decay_t<A>...> converted{convertArg<std::decay_t<A>>(bound[I], opName, I)...};
    if constexpr (std::is_void_v<R>) {
      f(self, std::get<I>(converted)...);
      return Value();
    } else {
      return toValue(f(self, std::get<I>(converted)...));
    }
  }

  // `v` is the binder's own copy: a Value parameter takes it over instead of
  // copying it (a pattern or table can be large).
  template <class T>
  static T convertArg(Value& v, const std::string& opName, std::size_t index) {
    try {
      if constexpr (std::is_same_v<T, Value>)
        return std::move(v);
      else
        return FromValue<T>::get(v);
    } catch (const TypeError& e) {
      throw TypeError(opName + "() argument " + std::to_string(index + 1) + ": " + e.what());
    }
  }

  std::map<std::string, Operation, std::less<>> ops_;
  const std::type_info* owner_ = nullptr;
};

// Declares a class's operation table and the opTable() override in one go;
// pair it with PLVCORE_DEFINE_OPS (or PLVCORE_DEFINE_ROOT_OPS) in the source.
// Declares a class's operation table and the opTable() override in one go
// (the declarations after it are public); pair it with PLVCORE_DEFINE_OPS
// (or PLVCORE_DEFINE_ROOT_OPS) in the source.
#define PLVCORE_OPS()                                                       \
 public:                                                                    \
  static const ::plvcore::OpTable& classOps();                              \
  const ::plvcore::OpTable& opTable() const override { return classOps(); } \
  static void defineOps(::plvcore::OpTable& ops);

// Defines Class's table as Parent's plus the body that follows, which
// receives the table as `ops`:
//   PLVCORE_DEFINE_OPS(Vexa, Device) { ops.def("setRFMode", &Vexa::setRFMode, {arg("mode")}); }
#define PLVCORE_DEFINE_OPS(Class, Parent)                                                         \
  const ::plvcore::OpTable& Class::classOps() {                                                   \
    static const ::plvcore::OpTable t = ::plvcore::OpTable::chained<Class>(&Parent::classOps(),   \
                                                                           &Class::defineOps);    \
    return t;                                                                                     \
  }                                                                                               \
  void Class::defineOps([[maybe_unused]] ::plvcore::OpTable& ops)

// The same for a class whose table starts empty.
#define PLVCORE_DEFINE_ROOT_OPS(Class)                                                          \
  const ::plvcore::OpTable& Class::classOps() {                                                 \
    static const ::plvcore::OpTable t = ::plvcore::OpTable::chained<Class>(nullptr, &Class::defineOps); \
    return t;                                                                                   \
  }                                                                                             \
  void Class::defineOps([[maybe_unused]] ::plvcore::OpTable& ops)

// Anything reachable by name: the service, every device.
class Invocable {
 public:
  virtual ~Invocable() = default;
  virtual const OpTable& opTable() const = 0;
  virtual bool hasOperation(std::string_view name) const { return opTable().has(name); }
  // Throws AttributeError for a name the object does not have; any failure
  // of the operation itself passes through.
  virtual Value invoke(std::string_view name, Args args);
};

}  // namespace plvcore
