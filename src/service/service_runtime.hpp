// What a service builds its communication service and its devices with.
// An application leaves it out and gets the real pieces; tests and
// embedders hand in their own (simulated links, a recording clock).
#pragma once

#include <functional>
#include <memory>

#include "comm/comm_service_iface.hpp"
#include "vaqdev/device_runtime.hpp"

namespace plvcore {

struct ServiceRuntime {
  // Makes the communication service of a local-mode service; empty: the
  // communication library's own.
  std::function<std::shared_ptr<ICommService>()> makeComm;
  // Handed to every device the service makes. An empty connection maker is
  // filled with the communication library's own, in web mode too, so that
  // devices made after the web callback is cleared work over their own links.
  vaqdev::DeviceRuntime device;
};

}  // namespace plvcore
