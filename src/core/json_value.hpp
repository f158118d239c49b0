// Conversions between Value and JSON, used only at the boundaries (JSON
// files, JSON frames, HTTP bodies). Int and float stay apart both ways.
#pragma once

#include <nlohmann/json.hpp>

#include "plvcore/value.hpp"

namespace plvcore {

using Json = nlohmann::ordered_json;

// Deepest nesting of lists and maps taken from outside JSON (files, device
// replies, server bodies). No real table or reply comes near it; a deeper
// input is hostile or corrupt, and refusing it keeps every recursive walk
// over the result (conversion, printing, saving) within a small stack.
inline constexpr int kMaxJsonDepth = 64;

// Parses JSON text that came from outside. Every failure is a ValueError:
// malformed text, nesting deeper than kMaxJsonDepth, or a number that a
// double cannot hold (1e999).
Json parseJson(std::string_view text);

// Enum members become their integer value, tuples lists, records an object
// {"RetCode", "RetMsg", "RetData"}; bytes, callables and objects throw TypeError.
Json toJson(const Value& v);
// ValueError when `j` nests deeper than kMaxJsonDepth.
Value fromJson(const Json& j);

}  // namespace plvcore
