// Makes the connection object for an interface, unopened: LAN -> TCP to
// port 5025 of the address, COMPORT -> the serial port named by the
// address, USB -> the bridge of the serial number. The communication
// service's connectDevice uses it, and a service hands it to the devices it
// makes, so both choose the connection class alike.
#pragma once

#include "comm/dev_connection.hpp"
#include "comm/ft4222.hpp"

namespace plvcore {

// The maker gives null for an interface value that is not exactly one of
// the three members. USB connections load the bridge library through
// `bridge` (empty: the vendor library).
ConnectionMaker connectionMaker(ft4222::LibraryLoader bridge = {});

}  // namespace plvcore
