#include "plvcore/ret_type.hpp"

#include "core/json_value.hpp"

namespace plvcore {

void RetType::reload(std::string_view jsonText) {
  Json j;
  try {
    j = Json::parse(jsonText);
  } catch (const Json::parse_error& e) {
    throw ValueError(std::string("reply is not JSON: ") + e.what());
  }
  if (!j.is_object()) throw ValueError("reply is not a JSON object");
  plvcore::RetCode code = plvcore::RetCode::OK;
  if (auto it = j.find("RetCode"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      code = enumFromInt<plvcore::RetCode>(it->get<std::int64_t>());
    } else if (it->is_string()) {
      auto m = enumFromName<plvcore::RetCode>(it->get<std::string>());
      if (!m) throw ValueError("unknown RetCode " + it->get<std::string>());
      code = *m;
    } else {
      throw ValueError("RetCode is neither a number nor a name");
    }
  }
  std::optional<std::string> msg;
  if (auto it = j.find("RetMsg"); it != j.end() && !it->is_null())
    msg = it->is_string() ? it->get<std::string>() : it->dump();
  // The data is always a list: a reply carries its values as a list, and a
  // bare value or map is taken as the one value of such a list.
  Value data = Value(List{});
  if (auto it = j.find("RetData"); it != j.end() && !it->is_null()) {
    data = fromJson(*it);
    if (!data.isList()) data = Value(List{std::move(data)});
  }
  RetCode = code;
  RetMsg = std::move(msg);
  RetData = std::move(data);
}

std::string RetType::str() const {
  std::string out = "[RetType] " + name(RetCode);
  if (RetCode == plvcore::RetCode::OK && !RetMsg) return out;
  return out + ", " + (RetMsg ? *RetMsg : std::string("None"));
}

bool RetType::operator==(const RetType& o) const {
  return RetCode == o.RetCode && RetMsg == o.RetMsg && RetData == o.RetData;
}

}  // namespace plvcore
