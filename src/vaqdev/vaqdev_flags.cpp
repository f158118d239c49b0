#include "vaqdev/vaqdev_flags.hpp"

#include "core/utils.hpp"

namespace plvcore::vaqdev {

bool fromLib() { return Utils::fromLib(); }
void setFromLib(bool on) { Utils::setFromLib(on); }

}  // namespace plvcore::vaqdev
