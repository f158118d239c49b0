// Shared helpers of the fuzz targets: a scratch working root recorded as the
// library's directories, and a check that stops the run with a message (a
// property that does not hold is a finding, like a crash).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/logging.hpp"
#include "core/utils.hpp"

namespace plvfuzz {

#define PLV_FUZZ_CHECK(cond)                                                          \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

// One working root per process: <tmp>/plvfuzz_<pid>/files.
inline const std::filesystem::path& filesDir() {
  static const std::filesystem::path dir = [] {
    auto root = std::filesystem::temp_directory_path() / ("plvfuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "files");
    plvcore::Utils::_initRoot(root.string(), (root / "files").string(), (root / "log").string());
    // Findings are properties and crashes; the library's logging is noise here.
    plvcore::setLogLevel(spdlog::level::off);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("plvfuzz_" + std::to_string(::getpid())), ec);
    });
    return root / "files";
  }();
  return dir;
}

inline void writeFile(const std::filesystem::path& p, const uint8_t* data, size_t size) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                              static_cast<std::streamsize>(size));
}

}  // namespace plvfuzz
