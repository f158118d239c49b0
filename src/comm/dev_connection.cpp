/*
 * Holds what every link shares: the readiness flag, the close sequence and the raw TCP calls,
 * which fail here with TypeError.
 */
#include "comm/dev_connection.hpp"

namespace plvcore {

DevConnection::DevConnection() : _logger(getLogger("Comm")) {}
DevConnection::~DevConnection() = default;

bool DevConnection::closeConnection() {
  if (!connReady_.has_value()) {
    _logger.debug(notOpenedText());
    return true;
  }
  try {
    closeLink();
  } catch (const std::exception& e) {
    logCloseFailure(e);
    return false;
  }
  // Reached only when closeLink returned, so a throwing close leaves the flag as it was.
  connReady_ = false;
  return true;
}

void DevConnection::logCloseFailure(const std::exception& e) const { _logger.exception("exception", e); }

namespace {
// Never returns, so the three stubs below need no return statement.
[[noreturn]] void noRawTcp(const char* op) {
  throw TypeError(std::string(op) + "(): this connection offers no raw TCP operations");
}
}  // namespace

std::optional<RetType> DevConnection::pureSendTcpCmd(const std::string&) { noRawTcp("pureSendTcpCmd"); }
RetType DevConnection::pureRecvTcp(int) { noRawTcp("pureRecvTcp"); }
double DevConnection::storedTimeout() const { noRawTcp("storedTimeout"); }

}  // namespace plvcore
