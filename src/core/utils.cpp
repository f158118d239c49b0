/*
 * Keeps process-wide settings in one lazily created State: the three working directories, the
 * current operation label and the from-library flag. The strings are read and written under one
 * mutex and handed out as copies; the flag is atomic and needs no lock.
 */
#include "core/utils.hpp"

#include <atomic>
#include <mutex>

#include "plvcore/errors.hpp"

namespace plvcore {

namespace {
struct State {
  std::mutex mu;
  std::string root, files, logs;
  std::string funcName;
  std::atomic<bool> fromLib{false};
};
State& state() {
  // A function-local static is created on first use, and C++11 and later make that creation
  // thread-safe.
  static State s;
  return s;
}
}  // namespace

void Utils::_initRoot(const std::string& root, const std::string& files_dir, const std::string& log_dir) {
  // All three paths are checked before locking, so a refused call leaves the previous directories
  // in place.
  if (root.empty() || files_dir.empty() || log_dir.empty())
    throw ValueError("working directories must not be empty");
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.root = root;
  s.files = files_dir;
  s.logs = log_dir;
}

std::string Utils::_get_files_dir() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.files;
}

std::string Utils::_get_root_dir() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.root;
}

std::string Utils::_get_log_dir() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.logs;
}

bool Utils::fromLib() { return state().fromLib.load(); }
void Utils::setFromLib(bool on) { state().fromLib = on; }

void Utils::_setFuncName(const std::string& label) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.funcName = label;
}

std::string Utils::_getFuncName() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.funcName;
}

}  // namespace plvcore
