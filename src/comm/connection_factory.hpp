// Makes the connection object for an interface, unopened: LAN -> TCP to
// port 5025 of the address, COMPORT -> the serial port named by the
// address, USB -> the bridge of the serial number. Shared by the
// communication service's connectDevice and, through the service, devices.
#pragma once

#include <memory>
#include <string>

#include "comm/dev_connection.hpp"

namespace plvcore {

// Null for an interface value that is not exactly one of the three members,
// or whose connection kind is not built into this library.
std::unique_ptr<DevConnection> makeConnection(DevInterface iface, const std::string& address, const std::string& sn);

// makeConnection as a connection maker.
ConnectionMaker connectionMaker();

}  // namespace plvcore
