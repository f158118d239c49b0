#include "comm/dev_connection.hpp"

namespace plvcore {

DevConnection::DevConnection() : _logger(getLogger("Comm")) {}
DevConnection::~DevConnection() = default;

}  // namespace plvcore
