// 1-bit focusing patterns for the reconfigurable intelligent surface, the
// pattern utilities (rotation, CSV conversion, clip) and the entry point of
// the surface_patterns console tool.
//
// The surface controller hands `calc_numpy` (or, when that reports a missing
// facility, `calc_math`) one pattern configuration and receives one pattern
// per module, the top row of modules first, each row of modules left to right.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "plvcore/errors.hpp"
#include "plvcore/ret_type.hpp"  // completes Value
#include "plvcore/value.hpp"

namespace plvcore::surface {

// A module pattern: rows of element states (0 or 1), row 0 first, item 0 of a
// row its leftmost element.
using PatternRow = std::vector<int>;
using Pattern = std::vector<PatternRow>;
using PatternList = std::vector<Pattern>;

// Raised by the array variant when the numeric-array facility is missing and
// by any computation asked to plot when the plotting facility is missing.
// Callers catch exactly this kind to fall back to `calc_math`.
class FacilityNotFoundError : public Error {
 public:
  using Error::Error;
  const char* typeName() const noexcept override { return "FacilityNotFoundError"; }
};

// Speed of light used for the wavelength, metres per second.
inline constexpr double light_speed = 3e8;

// light_speed / freq_hz in metres, unrounded. ValueError for a zero frequency.
double get_wave_len(double freq_hz);

// The pattern configuration is a dict with the keys "freq_hz" (Hz),
// "element_spacing" (dx, dy mm), "antenna_size" (rows, columns),
// "module_mn" (modules across, modules down), "edge_gap_size" (left, right,
// upper, lower mm), "incident" and "reflection" (each {"angle": (theta, phi)
// degrees, "distance": metres}). Other keys are ignored.
//
// Array variant: module rows listed top row first.
PatternList calc_numpy(const Value& ptn_config, bool save = false, bool plot = false);
// Plain variant: rounds more intermediate values to five decimals, takes the
// module pitch from count and spacing, and lists each module's rows bottom
// row first. The two variants are not interchangeable bit for bit.
PatternList calc_math(const Value& ptn_config, bool save = false, bool plot = false);
// `array_variant` selects between the two. `save` has no effect; `plot`
// only requires the plotting facility (nothing is drawn).
PatternList calc(const Value& ptn_config, bool array_variant, bool save, bool plot);

// State of one element from its summed path phase (degrees): the delay is the
// floored remainder modulo 360, and the state is 1 when 90 < delay <= 270.
int elementState(double sum_phase);

// Turns a pattern n times by 90 degrees counter-clockwise (n <= 0: unchanged
// copy). Only as many columns as the shortest row has take part.
template <class T>
std::vector<std::vector<T>> rotate_pattern_90(const std::vector<std::vector<T>>& pattern, std::int64_t n = 1);
// The same on a dynamic value: `pattern` must be a list of rows (each a list
// or tuple) and `n` an integer; TypeError otherwise. Rows of the result are
// lists.
Value rotate_pattern_90(const Value& pattern, const Value& n = Value(1));

// Reads a CSV file of integers and writes the table as nested-list text
// ("[[0, 1], [1, 0]]"). The whole input is parsed before the output file is
// opened, so a bad cell leaves an existing output file untouched.
void convert_csv(const std::string& input_path, const std::string& output_path);

// Nested-list text of a table of integers: [[0, 1], [], [1, 0]].
std::string nestedListText(const std::vector<std::vector<std::int64_t>>& table);

// max(minn, min(n, maxn)); with minn above maxn the result is minn.
double clip(double n, double minn, double maxn);
// The same on numbers of any kind, returning the chosen argument unchanged
// (an int stays an int); TypeError for values that are not numbers.
Value clip(const Value& n, const Value& minn, const Value& maxn);

// Patterns as dynamic values (lists of lists of ints), as the controller
// uploads them.
Value toValue(const Pattern& pattern);
Value toValue(const PatternList& patterns);

// Whether the facilities are usable in this process: built in and not
// switched off by the test hook below.
bool arrayFacilityAvailable();
bool plotFacilityAvailable();

namespace testing {
// Switches a built-in facility off (or back on) for the whole process, so
// that the fallback paths run in an ordinary build.
void setArrayFacilityDisabled(bool disabled);
void setPlotFacilityDisabled(bool disabled);
}  // namespace testing

// ---- console tool --------------------------------------------------------

struct ToolOptions {
  double freq = 28;  // GHz
  std::vector<double> feed{1, 1};
  std::vector<std::int64_t> inc{0, 0};
  std::vector<std::int64_t> ref{0, 0};
  std::vector<std::int64_t> module_mn{1, 1};
  std::vector<double> edge_gap_size{49.8, 49.8, 49.73, 49.87};
  bool convert = false;
  std::string input_csv;
  std::string output_csv;
};

// The pattern configuration a computing run of the tool uses: modules of
// 32 x 32 elements at 5.4 mm, or 10 x 10 at 27 mm at exactly 3.5 GHz.
Value toolPatternConfig(const ToolOptions& opts);

// Runs the console tool with the given arguments (argv[0] is the program
// name); returns the exit status: 0 success, 2 usage error, 1 other failure.
int runConsoleTool(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// ---- template definitions ------------------------------------------------

template <class T>
std::vector<std::vector<T>> rotate_pattern_90(const std::vector<std::vector<T>>& pattern, std::int64_t n) {
  std::vector<std::vector<T>> cur = pattern;
  if (n <= 0) return cur;
  // After the first turn the pattern is rectangular, so four more turns give
  // it back: a large n costs at most four turns.
  const std::int64_t turns = (n - 1) % 4 + 1;
  for (std::int64_t t = 0; t < turns; ++t) {
    std::size_t cols = cur.empty() ? 0 : cur.front().size();
    for (const auto& row : cur) cols = std::min(cols, row.size());
    std::vector<std::vector<T>> next(cols);
    for (std::size_t i = 0; i < cols; ++i) {
      // New row i is column (cols - 1 - i): transpose, then reverse the rows.
      auto& out = next[i];
      out.reserve(cur.size());
      for (const auto& row : cur) out.push_back(row[cols - 1 - i]);
    }
    cur = std::move(next);
  }
  return cur;
}

}  // namespace plvcore::surface
