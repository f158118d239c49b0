// Set-up shared by the benchmarks that need a working root or a device
// model over TCP: none of it is timed.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "comm/tcp_conn.hpp"
#include "core/logging.hpp"
#include "core/utils.hpp"
#include "vaqdev/registry.hpp"

namespace plvcore::bench {

// Seconds of the steady clock since `t0`.
inline double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A fresh working root below the temporary folder, named `<prefix>_XXXXXX`,
// with its files folder, recorded for the process as the service records
// it; logging at warning level. The root goes with the object.
struct Workdir {
  explicit Workdir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make " + tmpl);
    root = tmpl;
    files = root + "/files";
    std::filesystem::create_directories(files);
    Utils::_initRoot(root, files, root + "/log");
    setLogLevel(spdlog::level::warn);
  }
  ~Workdir() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  Workdir(const Workdir&) = delete;
  Workdir& operator=(const Workdir&) = delete;
  std::string root, files;
};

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
