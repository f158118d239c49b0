#include "core/json_value.hpp"

#include "plvcore/ret_type.hpp"

namespace plvcore {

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
      for (const auto& [k, x] : v.asDict()) o[k.isText() ? k.asText() : k.str()] = toJson(x);
      return o;
    }
    case K::Record: {
      const auto& r = v.asRecord();
      Json o = Json::object();
      o["RetCode"] = value(r.RetCode);
      o["RetMsg"] = r.RetMsg ? Json(*r.RetMsg) : Json(nullptr);
      o["RetData"] = toJson(r.RetData);
      return o;
    }
    default: throw TypeError(std::string("Object of type ") + v.kindName() + " is not JSON serializable");
  }
}

Value fromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(j.get<std::string>());
    case Json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& x : j) l.push_back(fromJson(x));
      return Value(std::move(l));
    }
    case Json::value_t::object: {
      Dict d;
      for (const auto& [k, x] : j.items()) d.set(Value(k), fromJson(x));
      return Value(std::move(d));
    }
    default: throw TypeError("unsupported JSON value");
  }
}

}  // namespace plvcore
