// Enumerations shared by the beam pattern tables and the antenna kit tables:
// the key names of their files and the options of the batch beam operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plvcore/enum_support.hpp"

// Declares an enumeration in plvcore::vaqdev and its traits in plvcore (the
// traits template can only be specialised there). Used at global scope.
#define PLV_VAQDEV_ENUM(Type, Shown, Flag, LIST)                                                             \
  namespace plvcore::vaqdev {                                                                                \
  enum class Type : std::int64_t { LIST(PLVCORE_ENUM_MEMBER_, Type) };                                       \
  }                                                                                                          \
  namespace plvcore {                                                                                        \
  template <>                                                                                                \
  struct EnumTraits<vaqdev::Type> {                                                                          \
    static constexpr std::string_view typeName = Shown;                                                      \
    static constexpr bool isFlag = Flag;                                                                     \
    static constexpr std::array<std::pair<std::string_view, vaqdev::Type>, 0 LIST(PLVCORE_ENUM_COUNT_, Type)> \
        members{{LIST(PLVCORE_ENUM_PAIR_, vaqdev::Type)}};                                                   \
  };                                                                                                         \
  }

// Which RF modes a batch read of beam tables covers.
#define PLV_BTMODEFILTER(X, T) X(T, TX, 1) X(T, RX, 2) X(T, ALL, 3)
PLV_VAQDEV_ENUM(BTModeFilter, "BTModeFilter", true, PLV_BTMODEFILTER)

// What a batch write of beam tables does. UI_IMPORT is a second name of
// VALIDATE; the other UI_ members are combinations named after the user
// interface actions.
#define PLV_BTSETOPTION(X, T)                                                                                \
  X(T, VALIDATE, 1) X(T, GET, 2) X(T, SAVE, 4) X(T, REPLACE_ALL, 8) X(T, UI_IMPORT, 1) X(T, UI_EXPORT, 3) \
      X(T, UI_SAVE_UPSERT, 5) X(T, UI_SAVE_REPLACE, 13)
PLV_VAQDEV_ENUM(BTSetOption, "BTSetOption", true, PLV_BTSETOPTION)

// Top-level keys of a beam table file, in the order of a new table.
#define PLV_BTFIELD(X, T) \
  X(T, VERSION, 0) X(T, SN, 1) X(T, DEV_TYPE, 2) X(T, FREQ, 3) X(T, KELVO_NAME, 4) X(T, TX, 5) X(T, RX, 6)
PLV_VAQDEV_ENUM(BTField, "BTField", false, PLV_BTFIELD)

// Keys inside one beam entry; board_ and channel_ are prefixes of numbered keys.
#define PLV_BTBEAMFIELD(X, T)                                                                           \
  X(T, beam_description, 0) X(T, beam_type, 1) X(T, beam_config, 2) X(T, db, 3) X(T, theta, 4) X(T, phi, 5) \
      X(T, channel_config, 6) X(T, board_, 7) X(T, common_db, 8) X(T, channel_, 9) X(T, sw, 10) X(T, deg, 11)
PLV_VAQDEV_ENUM(BTBeamField, "BTBeamField", false, PLV_BTBEAMFIELD)

// Row keys of an antenna kit file and keys of a kit record.
#define PLV_KELVOFIELD(X, T)                                                                             \
  X(T, KELVO_NAME, 0) X(T, DEV_TYPE, 1) X(T, TYPE, 2) X(T, SPACING, 3) X(T, STEERING_H, 4) X(T, STEERING_V, 5) \
      X(T, OFFSET_TX, 6) X(T, OFFSET_RX, 7)
PLV_VAQDEV_ENUM(KelvoField, "KelvoField", false, PLV_KELVOFIELD)

namespace plvcore::vaqdev {

// The beam table format this library writes; a file's "VERSION" holds it
// with a leading "v".
inline constexpr std::string_view BTField_version = "2.0.0";
inline std::string currentBeamTableVersion() { return "v" + std::string(BTField_version); }

// A member's name as a file or record key.
template <PlvEnum E>
std::string key(E e) {
  return plvcore::name(e);
}

// Text of a flag value in log lines: "BTSetOption.UI_SAVE_REPLACE",
// "BTSetOption.GET|SAVE"; the empty value reads "BTSetOption(0)".
template <PlvEnum E>
std::string flagText(E e) {
  if (plvcore::value(e) == 0) return std::string(EnumTraits<E>::typeName) + "(0)";
  return std::string(EnumTraits<E>::typeName) + "." + plvcore::name(e);
}

}  // namespace plvcore::vaqdev
