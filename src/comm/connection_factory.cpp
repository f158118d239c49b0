#include "comm/connection_factory.hpp"

#include "comm/com_port_conn.hpp"
#include "comm/tcp_conn.hpp"
#include "comm/usb_conn.hpp"

namespace plvcore {

std::unique_ptr<DevConnection> makeConnection(DevInterface iface, const std::string& address, const std::string& sn) {
  switch (iface) {
    case DevInterface::LAN: return std::make_unique<TCPConn>(address);
    case DevInterface::COMPORT: return std::make_unique<ComPortConn>(address);
    case DevInterface::USB: return std::make_unique<USBConn>(sn);
    default: return nullptr;
  }
}

ConnectionMaker connectionMaker() { return &makeConnection; }

}  // namespace plvcore
