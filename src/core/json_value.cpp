/*
 * Converts between JSON text, the nlohmann ordered JSON type and Value, with nesting capped at
 * kMaxJsonDepth. parseJson counts bracket depth in the raw text before the parser builds a tree.
 * fromJson counts depth again while it recurses, because its input need not come from parseJson.
 * toJson maps each Value kind to its JSON form and throws TypeError for kinds JSON cannot hold.
 */
#include "core/json_value.hpp"

#include "plvcore/errors.hpp"
#include "plvcore/ret_type.hpp"

namespace plvcore {
namespace {

// One helper keeps the text and the tree checks reporting the same message.
[[noreturn]] void tooDeep() {
  throw ValueError("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

// Nesting depth of the text's lists and maps, counted before parsing so that
// no parse, conversion or destruction ever walks a deeper tree. Brackets
// inside strings do not count; malformed text is left to the parser.
void checkDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Example: 64 nested '[' pass, and the 65th throws before any parsing happens.
      if (++depth > kMaxJsonDepth) tooDeep();
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

Value fromJsonAt(const Json& j, int depth);

}  // namespace

Json parseJson(std::string_view text) {
  checkDepth(text);
  try {
    // ordered_json keeps object keys in the order they appear in the text.
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // parse_error for malformed text, out_of_range for a number no double holds.
    throw ValueError(std::string("not valid JSON: ") + e.what());
  }
}

Json toJson(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::None: return nullptr;
    case K::Bool: return v.asBool();
    case K::Int: return v.asInt();
    case K::Enum: return v.asEnum().value;
    case K::Float: return v.asFloat();
    case K::Text: return v.asText();
    case K::Array:
    case K::Tuple: {
      Json a = Json::array();
      for (const auto& x : v.items()) a.push_back(toJson(x));
      return a;
    }
    case K::Dict: {
      Json o = Json::object();
      // A key that is not text is written as its str() form. If two keys give the same text, the
      // later value overwrites the earlier one.
      for (const auto& [k, x] : v.asDict()) o[k.isText() ? k.asText() : k.str()] = toJson(x);
      return o;
    }
    case K::Record: {
      const auto& r = v.asRecord();
      Json o = Json::object();
      o["RetCode"] = value(r.RetCode);
      // A record with no RetMsg stores null rather than dropping the field.
      o["RetMsg"] = r.RetMsg ? Json(*r.RetMsg) : Json(nullptr);
      o["RetData"] = toJson(r.RetData);
      return o;
    }
    default: throw TypeError(std::string("Object of type ") + v.kindName() + " is not JSON serializable");
  }
}

Value fromJson(const Json& j) { return fromJsonAt(j, 0); }

namespace {

Value fromJsonAt(const Json& j, int depth) {
  // Top level is depth 0, so a container reached at depth 64 would be the 65th level and is
  // refused.
  if ((j.is_array() || j.is_object()) && depth >= kMaxJsonDepth) tooDeep();
  switch (j.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // Unsigned values above INT64_MAX become doubles and may lose low digits; for example 2^64-1
      // becomes 1.8446744073709552e19.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(j.get<std::string>());
    case Json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& x : j) l.push_back(fromJsonAt(x, depth + 1));
      return Value(std::move(l));
    }
    case Json::value_t::object: {
      Dict d;
      // Every object key becomes a text Value.
      for (const auto& [k, x] : j.items()) d.set(Value(k), fromJsonAt(x, depth + 1));
      return Value(std::move(d));
    }
    // Reached by the JSON types that have no Value form, such as binary data.
    default: throw TypeError("unsupported JSON value");
  }
}

}  // namespace

}  // namespace plvcore
