/*
 * Stateless helpers for the surface controller. They cover frequency bands with their allowed
 * grid, the conversion of reported module records into ModuleConfig entries, checking pattern
 * values as 0/1 grids, packing rows into words and a length-prefixed byte block, stretching a
 * pattern to the module's physical size, and reading port lists. Malformed input either throws
 * TypeError, ValueError or KeyError, or yields an empty optional, with a problem text where one is
 * filled in.
 */
#include "vaqdev/surface/ris_protocol.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/numbers.hpp"
#include "plvcore/version.hpp"

namespace plvcore::vaqdev::ris {

// ---- bands ---------------------------------------------------------------

Value BandRange::toValue() const {
  // This is the form convertModuleInfo stores under "freq_mhz".
  return Value(Dict{{Value("central"), Value(central)},
                    {Value("min"), Value(min)},
                    {Value("max"), Value(max)},
                    {Value("step"), Value(step)}});
}

// Only points on the grid from min in steps of step count. In the 28000 band (26000 to 30000, step
// 100), 26100 is allowed and 26150 is not. A step of zero or less would never advance, so it
// allows nothing. The comparison is exact, so 26100.5 fails.
bool BandRange::allows(double mhz) const {
  if (step <= 0) return false;
  for (std::int64_t v = min; v <= max; v += step)
    if (mhz == static_cast<double>(v)) return true;
  return false;
}

BandTable defaultBands() {
  // Keyed by centre in MHz; each value is {central, min, max, step}.
  return {{28000, {28000, 26000, 30000, 100}}, {4700, {4700, 4200, 5200, 100}}, {3500, {3500, 3300, 3600, 100}}};
}

// Matches a centre only, not any frequency inside a range: 28000 finds its band, while 27000
// returns nullptr.
const BandRange* findBand(const BandTable& bands, double mhz) {
  for (const auto& [centre, range] : bands)
    if (static_cast<double>(centre) == mhz) return &range;
  return nullptr;
}

Value toValue(const BandTable& bands) {
  Dict d;
  for (const auto& [centre, range] : bands) d.set(Value(centre), range.toValue());
  return Value(std::move(d));
}

// ---- module configuration ------------------------------------------------

namespace {

template <std::size_t N, class T>
List listOf(const std::array<T, N>& a) {
  return List(a.begin(), a.end());
}

// The items of a list or tuple of exactly `n` values.
const List& itemsOf(const Value& v, std::size_t n, const std::string& what) {
  if (!v.isSequence()) throw TypeError(what + " must be a list, not " + v.kindName());
  if (v.items().size() != n)
    throw ValueError(what + " must hold " + std::to_string(n) + " values, not " + std::to_string(v.items().size()));
  return v.items();
}

double numberOf(const Value& v, const std::string& what) {
  if (!v.isInt() && !v.isFloat()) throw TypeError(what + " must be a number, not " + v.kindName());
  // Integers are returned as double too.
  return v.asFloat();
}

std::int64_t intOf(const Value& v, const std::string& what) {
  if (!v.isInt()) throw TypeError(what + " must be an integer, not " + v.kindName());
  return v.asInt();
}

}  // namespace

Value ModuleConfig::toValue() const {
  return Value(Dict{{Value("module_sn"), Value(module_sn)},
                    {Value("freq_hz"), Value(freq_hz)},
                    {Value("hw_ver"), Value(hw_ver)},
                    {Value("fpga_ver"), Value(fpga_ver)},
                    {Value("element_spacing"), Value(listOf(element_spacing))},
                    {Value("antenna_size"), Value(listOf(antenna_size))},
                    {Value("driver_size"), Value(listOf(driver_size))},
                    {Value("edge_gap_size"), Value(listOf(edge_gap_size))}});
}

// The first entry whose id matches; the lookup is linear.
const ModuleConfig* findModule(const FreqConfig& config, const std::string& id) {
  for (const auto& [key, cfg] : config)
    if (key == id) return &cfg;
  return nullptr;
}

Value toValue(const FreqConfig& config) {
  Dict d;
  for (const auto& [id, cfg] : config) d.set(Value(id), cfg.toValue());
  return Value(std::move(d));
}

Value defaultModuleRecord(const Value& f_mhz) {
  auto record = [](const char* sn, std::int64_t freq, List spacing, List antenna, List driver, List gaps) {
    return Value(Dict{{Value("module_sn"), Value(sn)},
                      {Value("freq"), Value(freq)},
                      {Value("hw_ver"), Value(0)},
                      {Value("fpga_ver"), Value("0.0.0.0")},
                      {Value("element_spacing"), Value(std::move(spacing))},
                      {Value("antenna_size"), Value(std::move(antenna))},
                      {Value("driver_size"), Value(std::move(driver))},
                      {Value("edge_gap_size"), Value(std::move(gaps))}});
  };
  // isNumber keeps text such as "28000" from matching.
  if (f_mhz.isNumber() && f_mhz == Value(28000))
    return record("RIS-6830470-0900", 28000, {5400, 5400}, {32, 32}, {32, 32}, {49100, 50500, 49760, 49840});
  if (f_mhz.isNumber() && f_mhz == Value(4700))
    return record("RIS-6830470-0910", 4700, {27000, 27000}, {16, 16}, {16, 32}, {50180, 51820, 51590, 50410});
  return Value();
}

// Edits each record in place while it builds the configs. hw_ver and fpga_ver are rewritten in VER
// text form, "freq" is replaced by the band map under "freq_mhz", and driver_size is removed. A
// throw part-way leaves the earlier records already edited.
FreqConfig convertModuleInfo(Value& modInfo, const BandTable& bands) {
  if (!modInfo.isDict())
    throw TypeError(std::string("module information must be a map of module records, not ") + modInfo.kindName());
  FreqConfig out;
  for (auto& [key, recordValue] : modInfo.asDict()) {
    const std::string id = key.str();
    if (!recordValue.isDict())
      throw TypeError("module " + id + ": the record must be a map, not " + recordValue.kindName());
    Dict& rec = recordValue.asDict();
    const std::string where = "module " + id + " ";
    ModuleConfig cfg;
    cfg.module_sn = rec.at(Value("module_sn")).str();

    const Value freq = rec.at(Value("freq"));
    const double freqMHz = numberOf(freq, where + "freq");
    // MHz to Hz: 28000 gives 2.8e10.
    cfg.freq_hz = freqMHz * 1000000.0;

    // hw_ver may be any value; its text is parsed by VER.
    const VER hw(rec.at(Value("hw_ver")).str());
    rec.set(Value("hw_ver"), Value(hw.str()));
    cfg.hw_ver = hw.str();

    const Value& fpgaText = rec.at(Value("fpga_ver"));
    if (!fpgaText.isText()) throw TypeError(where + "fpga_ver must be text, not " + fpgaText.kindName());
    const VER fpga(fpgaText.asText());
    rec.set(Value("fpga_ver"), Value(fpga.str()));
    cfg.fpga_ver = fpga.str();

    const BandRange* band = findBand(bands, freqMHz);
    // The frequency must equal a band centre exactly. Otherwise KeyError names its repr.
    if (!band) throw KeyError(freq.repr());
    rec.set(Value("freq_mhz"), band->toValue());
    rec.erase(Value("freq"));

    const List& spacing = itemsOf(rec.at(Value("element_spacing")), 2, where + "element_spacing");
    // Scaled by 0.001: 5400 becomes 5.4.
    for (std::size_t i = 0; i < 2; ++i) cfg.element_spacing[i] = numberOf(spacing[i], where + "element_spacing") * 0.001;

    const List& antenna = itemsOf(rec.at(Value("antenna_size")), 2, where + "antenna_size");
    for (std::size_t i = 0; i < 2; ++i) cfg.antenna_size[i] = intOf(antenna[i], where + "antenna_size");

    const List& driver = itemsOf(rec.at(Value("driver_size")), 2, where + "driver_size");
    for (std::size_t i = 0; i < 2; ++i) cfg.driver_size[i] = intOf(driver[i], where + "driver_size");
    rec.erase(Value("driver_size"));

    const List& gaps = itemsOf(rec.at(Value("edge_gap_size")), 4, where + "edge_gap_size");
    for (std::size_t i = 0; i < 4; ++i)
      cfg.edge_gap_size[i] = num::roundTo(numberOf(gaps[i], where + "edge_gap_size") * 0.001, 5);

    out.emplace_back(id, std::move(cfg));
  }
  return out;
}

// ---- patterns and the pattern block -------------------------------------

Pattern zeroPattern(std::int64_t rows, std::int64_t columns) {
  if (rows < 0 || columns < 0) throw ValueError("a pattern size cannot be negative");
  return Pattern(static_cast<std::size_t>(rows), PatternRow(static_cast<std::size_t>(columns), 0));
}

// Stops at the first fault, sets problem and returns nullopt. Every row must have row 0's width,
// and an empty list gives an empty pattern.
std::optional<Pattern> readPattern(const Value& pattern, std::string& problem) {
  if (!pattern.isList()) {
    problem = std::string("the pattern is not a list of rows but ") + pattern.kindName();
    return std::nullopt;
  }
  const List& rows = pattern.asList();
  Pattern out;
  out.reserve(rows.size());
  std::size_t width = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!rows[r].isList()) {
      problem = "row " + std::to_string(r) + " is not a list";
      return std::nullopt;
    }
    const List& row = rows[r].asList();
    if (r == 0) width = row.size();
    if (row.size() != width) {
      problem = "row " + std::to_string(r) + " has " + std::to_string(row.size()) + " elements, row 0 has " +
                std::to_string(width);
      return std::nullopt;
    }
    PatternRow& outRow = out.emplace_back(width);
    for (std::size_t c = 0; c < width; ++c) {
      const Value& e = row[c];
      // A non-integer maps to -1, so the single check below rejects it.
      const std::int64_t bit = e.isInt() ? e.asInt() : -1;
      if (bit != 0 && bit != 1) {
        problem = "element at row " + std::to_string(r) + ", column " + std::to_string(c) + " is " + e.repr() +
                  ", not 0 or 1";
        return std::nullopt;
      }
      outRow[c] = static_cast<int>(bit);
    }
  }
  return out;
}

// Element i goes to bit kSize-1-i, so element 0 is the most significant. A short row leaves zeros
// in the low bits, and elements past kSize are ignored.
std::uint32_t rowWord(const PatternRow& row) {
  std::uint32_t word = 0;
  for (int i = 0; i < kSize; ++i) {
    const int bit = static_cast<std::size_t>(i) < row.size() ? (row[static_cast<std::size_t>(i)] & 1) : 0;
    word = (word << 1) | static_cast<std::uint32_t>(bit);
  }
  return word;
}

std::vector<std::uint32_t> rowWords(const Pattern& pattern) {
  std::vector<std::uint32_t> out;
  out.reserve(pattern.size());
  for (const auto& row : pattern) out.push_back(rowWord(row));
  return out;
}

// Gives, for example, "[0x1, 0xff]": lowercase hex without padding.
std::string hexWords(const std::vector<std::uint32_t>& words) {
  std::string out = "[";
  char buf[16];
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(words[i]));
    if (i) out += ", ";
    out += buf;
  }
  return out + "]";
}

// The block is: header, " #", the digit count of the byte count, the byte count, each word as 4
// bytes low byte first, then the ending. With header "SET", 32 words and rowBytes 4, the count is
// "128" and the head is "SET #3128".
Bytes patternBlock(std::string_view header, const std::vector<std::uint32_t>& words, std::string_view ending,
                   int rowBytes) {
  const std::string count = std::to_string(words.size() * static_cast<std::size_t>(rowBytes));
  const std::string head = std::string(header) + " #" + std::to_string(count.size()) + count;
  Bytes out(head.begin(), head.end());
  out.reserve(head.size() + words.size() * 4 + ending.size());
  for (std::uint32_t w : words)
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>((w >> (8 * b)) & 0xFF));
  out.insert(out.end(), ending.begin(), ending.end());
  return out;
}

// A pattern already phy by phy is copied as it is, with skipped set. Otherwise each element
// repeats ratio_x = dri_size[1] / columns times across the row, using integer division. A drive
// narrower than phy adds phy - dri_size[1] zeros. Missing rows become phy zeros, and rows past phy
// are dropped. Rows are never repeated downward. Example: 16 columns, drive 16, phy 32 gives ratio
// 1, 16 elements plus 16 zeros.
Scaled scalePattern(const Pattern& orip, const std::array<std::int64_t, 2>& dri_size, int phy) {
  Scaled s;
  const std::size_t rows = orip.size();
  const std::size_t columns = rows ? orip[0].size() : 0;
  const auto phyN = static_cast<std::size_t>(phy);
  if (columns == phyN && rows == phyN) {
    s.rows = orip;
    s.skipped = true;
    return s;
  }
  if (columns == 0) throw ValueError("a pattern without columns cannot be scaled");
  s.ratio_x = dri_size[1] / static_cast<std::int64_t>(columns);
  if (s.ratio_x < 0) s.ratio_x = 0;
  s.rows.reserve(phyN);
  for (std::size_t i = 0; i < phyN; ++i) {
    PatternRow row;
    if (i < rows) {
      row.reserve(phyN);
      for (int e : orip[i])
        for (std::int64_t k = 0; k < s.ratio_x; ++k) row.push_back(e);
      if (row.size() < phyN && dri_size[1] < phy) row.insert(row.end(), static_cast<std::size_t>(phy - dri_size[1]), 0);
    } else {
      row.assign(phyN, 0);
    }
    s.rows.push_back(std::move(row));
  }
  return s;
}

// Runs scalePattern's arithmetic without building anything, and returns the first reason the
// result would not be phy by phy.
std::optional<std::string> scaleProblem(std::size_t rows, std::size_t columns,
                                        const std::array<std::int64_t, 2>& dri_size, int phy) {
  const auto phyN = static_cast<std::size_t>(phy);
  if (rows == phyN && columns == phyN) return std::nullopt;
  if (rows > phyN)
    return std::to_string(rows) + " rows do not fit the " + std::to_string(phy) + " rows of the module's drive";
  if (columns == 0) return std::string("the pattern has no columns");
  const std::int64_t ratio = std::max<std::int64_t>(0, dri_size[1] / static_cast<std::int64_t>(columns));
  // The padding of a drive narrower than the module, in long double, which
  // holds it exactly: a drive width near the 64-bit ends cannot overflow.
  long double width = static_cast<long double>(ratio * static_cast<std::int64_t>(columns));
  // With 16 columns on a drive of 16 and phy 32, the width is 16 + 16 = 32 and passes. With 10
  // columns on a drive of 32, the width is 30 with no padding, so it is refused.
  if (width < phy && dri_size[1] < phy) width += static_cast<long double>(phy) - static_cast<long double>(dri_size[1]);
  if (width != phy)
    return std::to_string(columns) + " columns on a drive of " + std::to_string(dri_size[1]) + " columns give rows of " +
           fmt::format("{:.0f}", width) + " elements, not " + std::to_string(phy);
  return std::nullopt;
}

// Flattens nested lists depth-first, requires every leaf to be a number, and sorts ascending with
// ties kept in order. For example, [[3, 1], [2]] gives [1, 2, 3].
List traverseList(const Value& lst) {
  List out;
  auto walk = [&out](const Value& v, auto&& self) -> void {
    for (const auto& item : v.asList()) {
      if (item.isList())
        self(item, self);
      else
        out.push_back(item);
    }
  };
  walk(lst, walk);
  for (const auto& v : out)
    if (!v.isNumber()) throw TypeError(std::string("a port must be a number, not ") + v.kindName());
  std::stable_sort(out.begin(), out.end(), [](const Value& a, const Value& b) { return a.asFloat() < b.asFloat(); });
  return out;
}

// ---- port lists ----------------------------------------------------------

std::optional<PortLayout> readPortList(const Value& module) {
  PortLayout layout;
  if (module.isInt()) {
    layout.rows = {{module}};
    layout.single = true;
    return layout;
  }
  if (!module.isList()) return std::nullopt;
  const List& items = module.asList();
  if (items.empty()) return std::nullopt;
  if (items.size() == 1 && items[0].isInt()) {
    layout.rows = {{items[0]}};
    layout.single = true;
    return layout;
  }
  for (const auto& row : items) {
    if (!row.isList() || row.asList().empty()) return std::nullopt;
    for (const auto& port : row.asList())
      if (!port.isInt()) return std::nullopt;
    layout.rows.push_back(row.asList());
  }
  layout.single = layout.rows.size() == 1 && layout.rows[0].size() == 1;
  return layout;
}

}  // namespace plvcore::vaqdev::ris
