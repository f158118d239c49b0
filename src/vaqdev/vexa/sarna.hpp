// The beamformer board: one board carrying one four-channel chip, in the 28,
// 26 and 39 GHz bands. Besides the box's operations it writes raw device
// steps (the chip's four TC values, a channel's phase and element gain
// step, the chip's common-arm gain step) and can switch inherited
// operations off by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vaqdev/vexa/vexa.hpp"

namespace plvcore::vaqdev {

// Operations switched off on Sarna and every class derived from it.
inline const std::vector<std::string> SARNA_DISABLED_METHODS{};

// A class modifier: applied to a class's operation table while it is built,
// it puts under each name, in order, an operation that ignores its
// arguments, sends nothing and answers ERROR_NOT_SUPPORT
// "<name> is not supported in <class>". It replaces an inherited operation
// or adds the name when the class has none; the parent's table and those of
// its other derived classes are untouched. Classes deriving afterwards
// start from the modified table, so their stubs still name `className`.
// Only calls by name meet the stubs: C++ code calling the member directly
// reaches the member.
class MethodDisabler {
 public:
  explicit MethodDisabler(std::vector<std::string> names) : names_(std::move(names)) {}
  void apply(OpTable& ops, const std::string& className) const;
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};
MethodDisabler disable_methods(std::vector<std::string> method_names);

class Sarna : public Vexa {
  PLVCORE_OPS()
  // Class-level: read SARNA_DISABLED_METHODS, not the class's table.
  static std::vector<std::string> get_disabled_methods();
  static bool is_method_disabled(const std::string& method_name);

  void construct(const DeviceArgs& a) override;

  // Copies the four values (TCField order, not range-checked) into the TC
  // entry of the board's chip and sends that chain's TC command. The values
  // are integers: by name, a list holding anything else is refused before
  // anything is stored, since the device could never take it and the
  // stored list would spoil every later TC push of the chain.
  RetType setTCConfig(const std::vector<std::int64_t>& config, std::int64_t board = 1);
  // Raw steps through _setDevConfig, stored and sent unchanged.
  RetType setChannelPhaseStep(std::int64_t channel, std::int64_t phase_step, std::int64_t board = -1);
  RetType setChannelGainStep(std::int64_t channel, std::int64_t gain_step, std::int64_t board = -1);
  RetType setComGainStep(std::int64_t gain_step, std::int64_t board = -1);
};

class Sarna28A : public Sarna {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
};

class Sarna26A : public Sarna {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
};

class Sarna39A : public Sarna {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;
};

}  // namespace plvcore::vaqdev
