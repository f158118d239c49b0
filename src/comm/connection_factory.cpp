#include "comm/connection_factory.hpp"

#include "comm/tcp_conn.hpp"
#include "vaqdev/device.hpp"

namespace plvcore {

std::unique_ptr<DevConnection> makeConnection(DevInterface iface, const std::string& address, const std::string& sn) {
  (void)sn;
  switch (iface) {
    case DevInterface::LAN: return std::make_unique<TCPConn>(address);
    // The serial-port and USB-bridge connections plug in here:
    //   case DevInterface::COMPORT: return std::make_unique<ComPortConn>(address);
    //   case DevInterface::USB: return std::make_unique<USBConn>(sn);
    default: return nullptr;
  }
}

void installDeviceConnectionFactory() {
  if (!vaqdev::connectionFactory()) vaqdev::setConnectionFactory(&makeConnection);
}

}  // namespace plvcore
