// Network settings of the controller: IP mode, static address, subnet mask
// and gateway.
#include <array>

#include "core/numbers.hpp"
#include "vaqdev/surface/ris_controller.hpp"

namespace plvcore::vaqdev {

namespace {

// Four decimal numbers 0 to 255 separated by dots, nothing else. Anything
// more would travel to the controller after the dots became commas (a line
// feed would start a second command).
bool isDottedIPv4(const std::string& text) {
  const auto parts = num::split(text, ".");
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

// On success a setter returns no data, and an error record passes through unchanged.
RetType clearedOnSuccess(RetType r) {
  if (r.ok()) r.RetData = Value();
  return r;
}

}  // namespace

RetType RISController::getNetInfo() {
  static const std::array<std::pair<const char*, const char*>, 5> queries{{{"mac", "_qMAC"},
                                                                           {"ip_mode", "_qIPMode"},
                                                                           {"static_ip", "_queryStaticIP"},
                                                                           {"subnet_mask", "_qSubnetMsk"},
                                                                           {"gateway", "_qGateway"}}};
  std::vector<RetType> results;
  results.reserve(queries.size());
  // All five queries are sent before any is checked, so a failure does not stop the later queries.
  for (const auto& q : queries) results.push_back(_invoke(q.second));

  // Query results overwrite these defaults. "ip" is never queried and keeps the device's own
  // address.
  Dict info{{Value("mac"), Value("")},          {Value("ip_mode"), Value(IPMode::DHCP)},
            {Value("ip"), Value(address)},      {Value("static_ip"), Value("")},
            {Value("subnet_mask"), Value("")}, {Value("gateway"), Value("")}};
  for (std::size_t i = 0; i < queries.size(); ++i) {
    RetType& r = results[i];
    if (!r.ok()) {
      // The first failure in table order is returned, with the name of the field prefixed.
      r.RetMsg = std::string("Get ") + queries[i].first + " error: " + r.msg();
      _logger.error(*r.RetMsg);
      return r;
    }
    info.set(Value(queries[i].first), r.RetData);
  }
  const Value& mode = info.at(Value("ip_mode"));
  // The reply is text. It becomes an integer and then an IPMode member, which replaces the raw
  // reply.
  info.set(Value("ip_mode"), Value(enumFromInt<IPMode>(num::intFromText(mode.str()))));
  return RetType::withData(Value(std::move(info)));
}

RetType RISController::setIPMode(const Value& ip_mode) {
  if (!ip_mode.isInt() && !ip_mode.isEnumOf<IPMode>())
    throw TypeError(std::string("ip_mode must be an IPMode member or an integer, not ") + ip_mode.kindName());
  // Sent as decimal text of the member's integer.
  return clearedOnSuccess(invokeCmd("_setIPMode", Value(std::to_string(ip_mode.asInt()))));
}

RetType RISController::setSubnetMsk(const std::string& mask) {
  if (!isDottedIPv4(mask)) return reject(RetCode::ERROR_CMD_PARAM, "Invalid subnet mask: " + mask);
  return clearedOnSuccess(invokeCmd("_setSubnetMsk", Value(num::replaceAll(mask, ".", ","))));
}

RetType RISController::setGateway(const std::string& gateway) {
  if (!isDottedIPv4(gateway)) return reject(RetCode::ERROR_CMD_PARAM, "Invalid gateway: " + gateway);
  return clearedOnSuccess(invokeCmd("_setGateway", Value(num::replaceAll(gateway, ".", ","))));
}

RetType RISRdtool::getNetInfo() {
  // The tool board always refuses this query.
  return reject(RetCode::ERROR_METHOD_NOT_SUPPORT, "Not support for getting network info on RD Tool");
}

}  // namespace plvcore::vaqdev
