/*
 * Builds the connection maker, a closure that keeps the bridge loader and turns an interface,
 * address and serial number into an unopened connection.
 */
#include "comm/connection_factory.hpp"

#include "comm/com_port_conn.hpp"
#include "comm/tcp_conn.hpp"
#include "comm/usb_conn.hpp"

namespace plvcore {

ConnectionMaker connectionMaker(ft4222::LibraryLoader bridge) {
  return [bridge = std::move(bridge)](DevInterface iface, const std::string& address,
                                      const std::string& sn) -> std::unique_ptr<DevConnection> {
    switch (iface) {
      case DevInterface::LAN: return std::make_unique<TCPConn>(address);
      case DevInterface::COMPORT: return std::make_unique<ComPortConn>(address);
      // Every USB connection made by one maker is handed the same loader.
      case DevInterface::USB: return std::make_unique<USBConn>(sn, bridge);
      default: return nullptr;
    }
  };
}

}  // namespace plvcore
