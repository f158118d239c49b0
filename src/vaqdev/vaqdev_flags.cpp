/*
 * Holds the package's fromLib switch in one function-local atomic, false until setFromLib stores a
 * value.
 */
#include "vaqdev/vaqdev_flags.hpp"

#include <atomic>

namespace plvcore::vaqdev {

namespace {
std::atomic<bool>& flag() {
  static std::atomic<bool> on{false};
  return on;
}
}  // namespace

bool fromLib() { return flag().load(); }
void setFromLib(bool on) { flag() = on; }

}  // namespace plvcore::vaqdev
