#include "plvcore/ret_type.hpp"

#include "core/json_value.hpp"

namespace plvcore {

namespace {

// The record a reply line stands for; throws on anything that is not one.
RetType readReply(std::string_view jsonText) {
  Json j = parseJson(jsonText);
  if (!j.is_object()) throw ValueError("reply is not a JSON object");
  RetType out;
  if (auto it = j.find("RetCode"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      out.RetCode = enumFromInt<plvcore::RetCode>(it->get<std::int64_t>());
    } else if (it->is_string()) {
      auto m = enumFromName<plvcore::RetCode>(it->get<std::string>());
      if (!m) throw ValueError("unknown RetCode " + it->get<std::string>());
      out.RetCode = *m;
    } else {
      throw ValueError("RetCode is neither a number nor a name");
    }
  }
  if (auto it = j.find("RetMsg"); it != j.end() && !it->is_null())
    out.RetMsg = it->is_string() ? it->get<std::string>() : it->dump();
  // The data is always a list: a reply carries its values as a list, and a
  // bare value or map is taken as the one value of such a list.
  out.RetData = Value(List{});
  if (auto it = j.find("RetData"); it != j.end() && !it->is_null()) {
    Value data = fromJson(*it);
    out.RetData = data.isList() ? std::move(data) : Value(List{std::move(data)});
  }
  return out;
}

}  // namespace

void RetType::reload(std::string_view jsonText) {
  RetType r;
  try {
    r = readReply(jsonText);
  } catch (const ValueError&) {
    throw;
  } catch (const std::exception& e) {
    // Whatever else a hostile reply provokes is still "not a reply".
    throw ValueError(std::string("reply cannot be read: ") + e.what());
  }
  RetCode = r.RetCode;
  RetMsg = std::move(r.RetMsg);
  RetData = std::move(r.RetData);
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
