// Test support for the table managers: a fresh working root with its files
// directory, recorded for the process as the service would record it, and
// a capture of every log line; plus whole-file read and write.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "core/logging.hpp"
#include "core/utils.hpp"

namespace plvcore::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Fixtures in tests/fixtures/<area>. The build names the folder: __FILE__
// may be relative to the build directory (compiler caches rewrite paths),
// and tests run in a directory of their own.
inline std::filesystem::path fixtureDir(const std::string& area) {
  return std::filesystem::path(PLV_FIXTURE_DIR) / area;
}

class WorkdirTest : public ::testing::Test {
 protected:
  explicit WorkdirTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / (prefix_ + std::to_string(std::random_device{}()));
    files = root / "files";
    std::filesystem::create_directories(files);
    plvcore::Utils::_initRoot(root.string(), files.string(), (root / "log").string());
    cap = plvcore::makeCaptureSink();  // already attached to every logger
  }
  void TearDown() override {
    plvcore::removeSharedSink(cap->sink());
    std::filesystem::remove_all(root);
  }

  std::filesystem::path root, files;
  std::shared_ptr<plvcore::CaptureSink> cap;

 private:
  std::string prefix_;
};

}  // namespace plvcore::testing
