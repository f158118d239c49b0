// Building a device model for a benchmark, outside the registry's module
// loading: not timed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "comm/tcp_conn.hpp"
#include "vaqdev/registry.hpp"

namespace plvcore::bench {

// A device of model `T` built the way the registry builds one, whose every
// connection is a TCPConn to `ip`:`port`; not yet started.
template <class T>
std::shared_ptr<T> constructOverTcp(const std::string& sn, const std::string& ip, int port) {
  auto mod = std::make_shared<vaqdev::DeviceModule>("BenchMod", "(bench)");
  mod->addClass("Model", [] { return std::make_shared<T>(); });
  vaqdev::DeviceRuntime rt;
  rt.makeConnection = [ip, port](DevInterface, const std::string&,
                                 const std::string&) -> std::unique_ptr<DevConnection> {
    return std::make_unique<TCPConn>(ip, port);
  };
  vaqdev::DeviceArgs a{sn, ip, 1, {}, std::nullopt, DevInterface::LAN, rt};
  return std::dynamic_pointer_cast<T>(vaqdev::constructDevice(*mod, "Model", a));
}

}  // namespace plvcore::bench
