// Enumerations generated from one table each: member names, values, checked
// conversion from an integer, look-up by name and flag operations.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plvcore/errors.hpp"

namespace plvcore {

template <class E>
struct EnumTraits;  // specialised by PLVCORE_ENUM

template <class E>
concept PlvEnum = requires {
  { EnumTraits<E>::typeName } -> std::convertible_to<std::string_view>;
  EnumTraits<E>::members;
};

template <PlvEnum E>
constexpr std::int64_t value(E e) {
  return static_cast<std::int64_t>(e);
}

template <PlvEnum E>
constexpr const auto& members() {
  return EnumTraits<E>::members;
}

template <PlvEnum E>
constexpr bool isFlagEnum() {
  return EnumTraits<E>::isFlag;
}

// The member's name; a flag combination without a member of its own gives
// its members joined by "|", any other value "TypeName(value)".
template <PlvEnum E>
std::string name(E e) {
  for (const auto& m : EnumTraits<E>::members)
    if (m.second == e) return std::string(m.first);
  if constexpr (EnumTraits<E>::isFlag) {
    std::string out;
    auto v = value(e);
    std::int64_t shown = 0;  // a second name of the same bit (an alias) is not shown again
    for (const auto& m : EnumTraits<E>::members) {
      auto mv = value(m.second);
      if (mv && (mv & (mv - 1)) == 0 && (v & mv) == mv && (shown & mv) == 0) {
        shown |= mv;
        if (!out.empty()) out += "|";
        out += m.first;
      }
    }
    if (!out.empty()) return out;
  }
  return std::string(EnumTraits<E>::typeName) + "(" + std::to_string(value(e)) + ")";
}

template <PlvEnum E>
std::optional<E> enumFromName(std::string_view n) {
  for (const auto& m : EnumTraits<E>::members)
    if (m.first == n) return m.second;
  return std::nullopt;
}

template <PlvEnum E>
bool isEnumValue(std::int64_t v) {
  for (const auto& m : EnumTraits<E>::members)
    if (value(m.second) == v) return true;
  if constexpr (EnumTraits<E>::isFlag) {
    std::int64_t all = 0;
    for (const auto& m : EnumTraits<E>::members) all |= value(m.second);
    return v >= 0 && (v & ~all) == 0;
  }
  return false;
}

// Checked conversion: throws ValueError for a value that is no member (for
// flag enumerations: no combination of members).
template <PlvEnum E>
E enumFromInt(std::int64_t v) {
  if (!isEnumValue<E>(v))
    throw ValueError(std::to_string(v) + " is not a valid " + std::string(EnumTraits<E>::typeName));
  return static_cast<E>(v);
}

// Flag test: every bit of `item` is set in `set`.
template <PlvEnum E>
  requires(EnumTraits<E>::isFlag)
constexpr bool contains(E set, E item) {
  return (value(set) & value(item)) == value(item);
}

template <PlvEnum E>
  requires(EnumTraits<E>::isFlag)
constexpr E operator|(E a, E b) {
  return static_cast<E>(value(a) | value(b));
}

template <PlvEnum E>
  requires(EnumTraits<E>::isFlag)
constexpr E operator&(E a, E b) {
  return static_cast<E>(value(a) & value(b));
}

}  // namespace plvcore

#define PLVCORE_ENUM_MEMBER_(T, n, v) n = v,
#define PLVCORE_ENUM_PAIR_(T, n, v) std::pair<std::string_view, T>{#n, T::n},
#define PLVCORE_ENUM_COUNT_(T, n, v) +1

// PLVCORE_ENUM(Type, "ShownName", isFlag, LIST) with LIST(X, T) expanding to
// X(T, NAME, value) for each member, in member order.
#define PLVCORE_ENUM(Type, Shown, Flag, LIST)                                                            \
  enum class Type : std::int64_t { LIST(PLVCORE_ENUM_MEMBER_, Type) };                                   \
  template <>                                                                                            \
  struct EnumTraits<Type> {                                                                              \
    static constexpr std::string_view typeName = Shown;                                                  \
    static constexpr bool isFlag = Flag;                                                                 \
    static constexpr std::array<std::pair<std::string_view, Type>, 0 LIST(PLVCORE_ENUM_COUNT_, Type)> \
        members{{LIST(PLVCORE_ENUM_PAIR_, Type)}};                                                       \
  };
