// The package version and version values compared by their numeric parts.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plvcore {

// The package version text, dotted, without a leading "v".
const char* packageVersion();

// A dotted version ("1.2.11", "0.0.0.4") or a device's firmware version text
// (leading "v"/"V" and trailing non-numeric text ignored). Parts compare
// numerically from the left; a missing part counts as 0, so "1.2" == "1.2.0".
class VER {
 public:
  VER() = default;
  explicit VER(std::string_view text);  // throws ValueError when no number is found
  const std::vector<std::int64_t>& parts() const { return parts_; }
  const std::string& text() const { return text_; }
  std::string str() const;
  std::strong_ordering operator<=>(const VER& o) const;
  bool operator==(const VER& o) const { return (*this <=> o) == 0; }

 private:
  std::vector<std::int64_t> parts_;
  std::string text_;
};

}  // namespace plvcore
