/*
 * Parses dotted version numbers into integer parts, prints them back and orders them. The
 * constructor is the only place parts are read: it skips leading blanks and an optional 'v' or
 * 'V', then takes digit runs joined by single dots. Parsing stops at the first character that
 * cannot continue a part, so "v1.2.3-rc1" yields [1, 2, 3]. str() and comparison work only on the
 * parts, not on the kept text.
 */
#include "plvcore/version.hpp"

#include <cctype>

#include "plvcore/errors.hpp"

#ifndef PLVCORE_VERSION_TEXT
#error "PLVCORE_VERSION_TEXT must come from the build"
#endif

namespace plvcore {

const char* packageVersion() { return PLVCORE_VERSION_TEXT; }

VER::VER(std::string_view text) : text_(text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // Only one prefix letter is skipped. " v" alone leaves no parts and throws below.
  if (i < text.size() && (text[i] == 'v' || text[i] == 'V')) ++i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    std::int64_t part = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      part = part * 10 + (text[i] - '0');
      // The check runs after each digit, so a part never grows past 10^13 + 9 and stays well
      // inside int64.
      if (part > 1'000'000'000'000LL) throw ValueError("version part too large: " + std::string(text));
      ++i;
    }
    parts_.push_back(part);
    // A dot counts only when a digit follows it. "1.2." stops after 2 and yields [1, 2].
    if (i + 1 < text.size() && text[i] == '.' && std::isdigit(static_cast<unsigned char>(text[i + 1])))
      ++i;
    else
      break;
  }
  if (parts_.empty()) throw ValueError("invalid version: '" + std::string(text) + "'");
}

// Builds the text from the parts, not the input, so " v01.2" prints as "1.2".
std::string VER::str() const {
  std::string out;
  for (std::size_t i = 0; i < parts_.size(); ++i) out += (i ? "." : "") + std::to_string(parts_[i]);
  return out;
}

std::strong_ordering VER::operator<=>(const VER& o) const {
  std::size_t n = std::max(parts_.size(), o.parts_.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as 0, so "1.2" and "1.2.0" compare equal even though their texts differ.
    std::int64_t a = i < parts_.size() ? parts_[i] : 0;
    std::int64_t b = i < o.parts_.size() ? o.parts_[i] : 0;
    if (a != b) return a <=> b;
  }
  return std::strong_ordering::equal;
}

}  // namespace plvcore
