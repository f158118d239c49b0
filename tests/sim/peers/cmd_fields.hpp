// Numbers read out of the commands a simulated device receives. A device
// answers a command whose field it cannot read with its refusal; it never
// stops. So these never throw: a field that is not a whole decimal number
// within the range of int ("1e+30", "5.0", twenty digits, nothing at all)
// gives none, and the handler answers as the device does.
#pragma once

#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "core/numbers.hpp"

namespace plvcore::testing {

// One field: blanks around it allowed, an optional sign, decimal digits.
inline std::optional<int> intField(std::string_view text) {
  const auto v = num::parseInt(text);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// Fields separated by commas; none when any one of them cannot be read, an
// empty one included ("1,,2", "1,2,", "").
inline std::optional<std::vector<int>> intFields(std::string_view text) {
  std::vector<int> out;
  for (const auto& part : num::split(text, ",")) {
    const auto v = intField(part);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

}  // namespace plvcore::testing
