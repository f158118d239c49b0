// The pure parts of the surface controller: bands and module configuration,
// the conversion of module information into that configuration, the row
// words and the pattern block of an upload, pattern scaling, and the forms
// of a port list. Nothing here talks to a device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plvcore/value.hpp"
#include "vaqdev/surface/surface_patterns.hpp"

namespace plvcore::vaqdev::ris {

using surface::Pattern;
using surface::PatternRow;

// Elements of a module's physical drive in each direction; every uploaded
// pattern is brought to kSize x kSize.
inline constexpr int kSize = 32;
// Bytes of one row word in the pattern block.
inline constexpr int kRowBytes = kSize / 8;
inline constexpr const char* kPatternHeader = "SET_PATTERN_DIRECT";

// ---- bands ---------------------------------------------------------------

// The frequencies a module of one band accepts, all in MHz.
struct BandRange {
  std::int64_t central = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t step = 0;
  // {"central", "min", "max", "step"} in this order.
  Value toValue() const;
  // Whether `mhz` equals min + k * step for some k with the value <= max.
  bool allows(double mhz) const;
};

// Band centre in MHz -> range, in the order 28000, 4700, 3500.
using BandTable = std::vector<std::pair<std::int64_t, BandRange>>;
BandTable defaultBands();
// The band whose centre equals `mhz` numerically, or null.
const BandRange* findBand(const BandTable& bands, double mhz);
Value toValue(const BandTable& bands);

// ---- module configuration ------------------------------------------------

struct ModuleConfig {
  std::string module_sn;
  double freq_hz = 0;
  std::string hw_ver;
  std::string fpga_ver;
  std::array<double, 2> element_spacing{};      // mm
  std::array<std::int64_t, 2> antenna_size{};   // rows, columns
  std::array<std::int64_t, 2> driver_size{};    // rows, columns
  std::array<double, 4> edge_gap_size{};        // left, right, up, down, mm
  // The map with the keys "module_sn", "freq_hz", "hw_ver", "fpga_ver",
  // "element_spacing", "antenna_size", "driver_size", "edge_gap_size".
  Value toValue() const;
};

// Module id (port number as text) -> configuration, in the order the
// module information listed them.
using FreqConfig = std::vector<std::pair<std::string, ModuleConfig>>;
const ModuleConfig* findModule(const FreqConfig& config, const std::string& id);
Value toValue(const FreqConfig& config);

// The built-in record of a 28000 or 4700 MHz module (numeric comparison,
// so 28000.0 counts); none for any other value.
Value defaultModuleRecord(const Value& f_mhz);

// Converts module information (module id -> record) into configuration and
// edits each record into its reported form: "hw_ver" and "fpga_ver" as
// version texts, "freq_mhz" (the band's range) appended, "freq" and
// "driver_size" removed. Throws on a malformed input (TypeError for a value
// of the wrong kind, KeyError for a missing key or an unknown band,
// ValueError for a version text or list length that does not fit); the
// records before the failing one are edited by then.
FreqConfig convertModuleInfo(Value& modInfo, const BandTable& bands);

// ---- patterns and the pattern block -------------------------------------

// A new all-zero pattern of size [rows, columns], every row its own list.
Pattern zeroPattern(std::int64_t rows, std::int64_t columns);

// The pattern of a dynamic value when it can be packed: rows that are lists
// of row 0's length, elements that are the integers 0 or 1. Otherwise none
// and `problem` says what is wrong. An empty pattern is not looked at here.
std::optional<Pattern> readPattern(const Value& pattern, std::string& problem);

// The row word: element 0 in bit 31 ... element 31 in bit 0. Only the first
// kSize elements are read; a shorter row counts as zero-filled.
std::uint32_t rowWord(const PatternRow& row);
std::vector<std::uint32_t> rowWords(const Pattern& pattern);
// "[0xc0000000, 0x0, ...]": lowercase hexadecimal without leading zeros.
std::string hexWords(const std::vector<std::uint32_t>& words);

// header, " #", the digit count d, the byte count n (d digits), the words
// as unsigned 32-bit little-endian, then `ending`.
Bytes patternBlock(std::string_view header, const std::vector<std::uint32_t>& words, std::string_view ending,
                   int rowBytes = kRowBytes);

// Brings a pattern to `phy` rows: columns stretched by the integer ratio
// of the driver's columns to the pattern's, rows never repeated, zero rows
// below. A pattern of phy x phy is taken as it is (`skipped`).
struct Scaled {
  Pattern rows;
  bool skipped = false;
  std::int64_t ratio_x = 1;
};
Scaled scalePattern(const Pattern& orip, const std::array<std::int64_t, 2>& dri_size, int phy);
// Why the scaled form of a `rows` x `columns` pattern would not be exactly
// phy x phy; none when it is.
std::optional<std::string> scaleProblem(std::size_t rows, std::size_t columns,
                                        const std::array<std::int64_t, 2>& dri_size, int phy);

// All non-list items of a nested list, depth first, sorted ascending
// (numbers by value). TypeError for items that are not numbers.
List traverseList(const Value& lst);

// ---- port lists ----------------------------------------------------------

// The modules of a steering request: rows of ports, row 0 at the top.
struct PortLayout {
  std::vector<std::vector<Value>> rows;
  bool single = false;  // one module (2, [2] or [[2]])
};
// The layout of a "module" value, or none when it has no rule: an integer;
// a list of one integer; a list of rows, each a non-empty list of integers.
std::optional<PortLayout> readPortList(const Value& module);

}  // namespace plvcore::vaqdev::ris
