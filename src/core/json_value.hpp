// Conversions between Value and JSON, used only at the boundaries (JSON
// files, JSON frames, HTTP bodies). Int and float stay apart both ways.
#pragma once

#include <nlohmann/json.hpp>

#include "plvcore/value.hpp"

namespace plvcore {

using Json = nlohmann::ordered_json;

// Enum members become their integer value, tuples lists, records an object
// {"RetCode", "RetMsg", "RetData"}; bytes, callables and objects throw TypeError.
Json toJson(const Value& v);
Value fromJson(const Json& j);

}  // namespace plvcore
