// The result record that every public operation returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plvcore/enums.hpp"
#include "plvcore/value.hpp"

namespace plvcore {

struct RetType {
  plvcore::RetCode RetCode = plvcore::RetCode::OK;
  std::optional<std::string> RetMsg;
  Value RetData;

  RetType() = default;
  RetType(plvcore::RetCode code) : RetCode(code) {}  // NOLINT(google-explicit-constructor)
  RetType(plvcore::RetCode code, std::string msg) : RetCode(code), RetMsg(std::move(msg)) {}
  RetType(plvcore::RetCode code, std::optional<std::string> msg, Value data)
      : RetCode(code), RetMsg(std::move(msg)), RetData(std::move(data)) {}

  // The keyword forms of the constructor: msg alone, data alone, msg and data.
  static RetType withMsg(std::string msg) { return RetType(plvcore::RetCode::OK, std::move(msg)); }
  static RetType withData(Value data) { return RetType(plvcore::RetCode::OK, std::nullopt, std::move(data)); }
  static RetType withMsgData(std::string msg, Value data) {
    return RetType(plvcore::RetCode::OK, std::move(msg), std::move(data));
  }

  bool ok() const { return RetCode == plvcore::RetCode::OK; }
  std::string msg() const { return RetMsg.value_or(""); }

  // Sets code, message and data from the text of one JSON object with the
  // keys "RetCode" (member value or name), "RetMsg" and "RetData"; absent
  // keys give OK and no message. The data is always a list afterwards: a
  // JSON array as it stands, any other value as a one-element list, null or
  // an absent "RetData" as an empty list. Throws ValueError for text that is
  // not one JSON object or a code that is no member.
  void reload(std::string_view jsonText);

  // "[RetType] OK", or "[RetType] CODE, message".
  std::string str() const;
  bool operator==(const RetType& o) const;
};

}  // namespace plvcore
