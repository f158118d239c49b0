// Set-up shared by the benchmarks that need a working root: none of it is
// timed.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/logging.hpp"
#include "core/utils.hpp"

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

}  // namespace plvcore::bench
