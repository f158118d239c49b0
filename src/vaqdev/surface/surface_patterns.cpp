/*
 * Computes one binary pattern per module so that a tiled surface sends a beam from an incident
 * focal point toward a reflection focal point, and offers helpers to rotate, print, convert and
 * clip patterns. calc first checks the requested facilities, then readInputs validates the
 * configuration into Inputs, and one of two variants computes the states. The plain variant works
 * element by element; the array variant works module by module with Eigen. Both share the module
 * grid, the focal points, elementState and split, which cuts the surface's states into module
 * patterns. Two atomic flags, set through the testing functions, can switch the facilities off at
 * run time.
 */
#include "vaqdev/surface/surface_patterns.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <numeric>
#include <sstream>

#include "core/csv.hpp"
#include "core/numbers.hpp"

#if defined(PLVCORE_SURFACE_ARRAY_FACILITY)
#include <Eigen/Core>
#endif

namespace plvcore::surface {

namespace {

// Both flags are atomic, so a flag written on one thread can be read on another without a data
// race.
std::atomic<bool> g_arrayDisabled{false};
std::atomic<bool> g_plotDisabled{false};

// Positions and differences are rounded at fixed points, so the same inputs give the same
// positions whenever this rounding is applied.
double r5(double v) { return num::roundTo(v, 5); }

double radians(double deg) { return deg * (std::numbers::pi / 180.0); }

// ---- reading the pattern configuration ----------------------------------

const Value& member(const Value& map, const char* key, const char* where) {
  if (!map.isDict()) throw TypeError(std::string(where) + " must be a dict, not " + map.kindName());
  const Value* v = map.asDict().find(Value(key));
  if (!v) throw KeyError(std::string(where) + " has no key '" + key + "'");
  return *v;
}

double number(const Value& v, const std::string& what) {
  if (v.isInt()) return static_cast<double>(v.asInt());
  if (v.isFloat()) return v.asFloat();
  throw TypeError(what + " must be a number, not " + v.kindName());
}

std::int64_t count(const Value& v, const std::string& what) {
  if (!v.isInt()) throw TypeError(what + " must be an integer, not " + v.kindName());
  return v.asInt();
}

const List& sequence(const Value& v, const std::string& what) {
  if (!v.isSequence()) throw TypeError(what + " must be a list or tuple, not " + v.kindName());
  return v.items();
}

// A pair unpacks into exactly two values.
const List& pair(const Value& v, const std::string& what) {
  const List& items = sequence(v, what);
  if (items.size() != 2)
    throw ValueError(what + " must hold exactly 2 items, got " + std::to_string(items.size()));
  return items;
}

// Items read by index: at least `need` of them.
const List& indexed(const Value& v, std::size_t need, const std::string& what) {
  const List& items = sequence(v, what);
  if (items.size() < need)
    throw IndexError(what + " needs at least " + std::to_string(need) + " items, got " +
                     std::to_string(items.size()));
  return items;
}

// The validated configuration: the wavelength derived from freq_hz, distances and angles of both
// focal points, element spacing in mm, module and element counts, and the gaps. It also holds
// three products: elements per module, module count and elements overall.
struct Inputs {
  double wave_len = 0;
  double dist_inc = 0, dist_ref = 0;
  double dx = 0, dy = 0;
  std::int64_t mod_h = 0, mod_v = 0;  // modules across, modules down
  std::int64_t row_cnt = 0, col_cnt = 0;
  double gap[4] = {0, 0, 0, 0};  // left, right, upper, lower
  double theta_inc = 0, phi_inc = 0, theta_ref = 0, phi_ref = 0;
  // Derived sizes.
  std::size_t subarray_num = 0, scale_mn = 0, array_num = 0;
};

Inputs readInputs(const Value& cfg) {
  Inputs in;
  // First every key, in a fixed order, unpacking the pairs as they come:
  // with several faults the first missing key or malformed pair is the one
  // reported. The frequency is turned into the wavelength at once.
  in.wave_len = get_wave_len(number(member(cfg, "freq_hz", "ptn_config"), "freq_hz"));
  const Value& inc = member(cfg, "incident", "ptn_config");
  const Value& dist_inc = member(inc, "distance", "incident");
  const Value& ref = member(cfg, "reflection", "ptn_config");
  const Value& dist_ref = member(ref, "distance", "reflection");
  const List& spacing = pair(member(cfg, "element_spacing", "ptn_config"), "element_spacing");
  const Value& module_mn = member(cfg, "module_mn", "ptn_config");
  const List& size = pair(member(cfg, "antenna_size", "ptn_config"), "antenna_size");
  const Value& edge_gap = member(cfg, "edge_gap_size", "ptn_config");
  const List& a_inc = pair(member(inc, "angle", "incident"), "incident angle");
  const List& a_ref = pair(member(ref, "angle", "reflection"), "reflection angle");

  // Then the values: counts, indexed items and numbers.
  in.dist_inc = number(dist_inc, "incident distance");
  in.dist_ref = number(dist_ref, "reflection distance");
  in.dx = number(spacing[0], "element_spacing[0]");
  in.dy = number(spacing[1], "element_spacing[1]");
  // module_mn is read by index, so it may be a longer sequence; antenna_size must be an exact
  // pair.
  const List& mn = indexed(module_mn, 2, "module_mn");
  in.mod_h = count(mn[0], "module_mn[0]");
  in.mod_v = count(mn[1], "module_mn[1]");
  in.row_cnt = count(size[0], "antenna_size[0]");
  in.col_cnt = count(size[1], "antenna_size[1]");
  const List& gap = indexed(edge_gap, 4, "edge_gap_size");
  for (int k = 0; k < 4; ++k) in.gap[k] = number(gap[k], "edge_gap_size[" + std::to_string(k) + "]");
  in.theta_inc = number(a_inc[0], "incident theta");
  in.phi_inc = number(a_inc[1], "incident phi");
  in.theta_ref = number(a_ref[0], "reflection theta");
  in.phi_ref = number(a_ref[1], "reflection phi");

  // An empty surface has no largest path phase to refer to.
  if (in.row_cnt <= 0 || in.col_cnt <= 0 || in.mod_h <= 0 || in.mod_v <= 0)
    throw ValueError("the surface has no elements: antenna_size (" + std::to_string(in.row_cnt) + ", " +
                     std::to_string(in.col_cnt) + "), module_mn (" + std::to_string(in.mod_h) + ", " +
                     std::to_string(in.mod_v) + ")");
  std::int64_t sub = 0, scale = 0, total = 0;
  // For example, a 32 x 32 antenna in a 2 x 1 array gives sub 1024, scale 2 and total 2048; any
  // product beyond int64 is refused rather than wrapped.
  if (__builtin_mul_overflow(in.row_cnt, in.col_cnt, &sub) || __builtin_mul_overflow(in.mod_h, in.mod_v, &scale) ||
      __builtin_mul_overflow(sub, scale, &total))
    throw ValueError("the surface has too many elements");
  in.subarray_num = static_cast<std::size_t>(sub);
  in.scale_mn = static_cast<std::size_t>(scale);
  in.array_num = static_cast<std::size_t>(total);
  return in;
}

// ---- steps shared by both variants --------------------------------------

struct Grid {
  std::vector<double> x, y;  // mm, sorted top row first, each row left to right
};

// Element grid of one module around its centre, rounded to five decimals,
// then ordered by (-y, x) with a stable sort.
Grid moduleGrid(const Inputs& in) {
  const double x_shift = static_cast<double>(in.col_cnt - 1) / 2 * in.dx;
  const double y_shift = static_cast<double>(in.row_cnt - 1) / 2 * in.dy;
  std::vector<double> gx, gy;
  gx.reserve(in.subarray_num);
  gy.reserve(in.subarray_num);
  for (std::int64_t m = 1; m <= in.col_cnt; ++m)
    for (std::int64_t n = 1; n <= in.row_cnt; ++n) {
      gx.push_back(r5(static_cast<double>(m - 1) * in.dx - x_shift));
      gy.push_back(r5(static_cast<double>(n - 1) * in.dy - y_shift));
    }
  std::vector<std::size_t> order(in.subarray_num);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Negating y puts the largest y, the top row, first.
    const double ka = -gy[a], kb = -gy[b];
    if (ka < kb) return true;
    if (kb < ka) return false;
    return gx[a] < gx[b];
  });
  Grid g;
  g.x.reserve(in.subarray_num);
  g.y.reserve(in.subarray_num);
  for (std::size_t i : order) {
    g.x.push_back(gx[i]);
    g.y.push_back(gy[i]);
  }
  return g;
}

struct Point {
  double x, y, z;
};

// Theta is measured from the z axis and phi in the x-y plane, so a distance of 2 with theta 0
// gives (0, 0, 2).
Point focalPoint(double distance, double theta_deg, double phi_deg) {
  const double t = radians(theta_deg), p = radians(phi_deg);
  return {r5(distance * std::sin(t) * std::cos(p)), r5(distance * std::sin(t) * std::sin(p)),
          r5(distance * std::cos(t))};
}

// Cuts the states of the surface, element after element, into module
// patterns of row_cnt rows of col_cnt states. stateOf(e) gives the state of
// element e of the position list.
template <class StateOf>
PatternList split(const Inputs& in, bool bottom_row_first, StateOf stateOf) {
  const auto rows = static_cast<std::size_t>(in.row_cnt);
  const auto cols = static_cast<std::size_t>(in.col_cnt);
  PatternList out(in.scale_mn);
  std::size_t e = 0;
  for (std::size_t k = 0; k < in.scale_mn; ++k) {
    Pattern& p = out[k];
    p.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      PatternRow& row = p[bottom_row_first ? rows - 1 - r : r];
      row.resize(cols);
      for (std::size_t c = 0; c < cols; ++c) row[c] = stateOf(e++);
    }
  }
  return out;
}

// ---- plain variant --------------------------------------------------------

PatternList computePlain(const Inputs& in) {
  const Grid g = moduleGrid(in);
  // The horizontal distance between module centres is the element span plus half the left and
  // right gaps: 32 columns at 5 mm with gaps of 2 and 2 give 31*5 + 2 = 157 mm.
  const double h = static_cast<double>(in.col_cnt - 1) * in.dx + r5((in.gap[0] + in.gap[1]) / 2);
  const double v = static_cast<double>(in.row_cnt - 1) * in.dy + r5((in.gap[2] + in.gap[3]) / 2);
  const double center_h = static_cast<double>(in.mod_h - 1) / 2;
  const double center_v = static_cast<double>(in.mod_v - 1) / 2;

  // Element positions in metres, each coordinate rounded to five decimals
  // (z is 0 everywhere and stays so).
  std::vector<Point> position;
  position.reserve(in.array_num);
  // Module row i runs downward, because y_offset shrinks as i grows, and module column j runs
  // rightward. Coordinates are turned from mm into metres.
  for (std::int64_t i = 0; i < in.mod_v; ++i)
    for (std::int64_t j = 0; j < in.mod_h; ++j) {
      const double x_offset = (static_cast<double>(j) - center_h) * h;
      const double y_offset = (center_v - static_cast<double>(i)) * v;
      for (std::size_t e = 0; e < in.subarray_num; ++e)
        position.push_back({r5((g.x[e] + x_offset) * 0.001), r5((g.y[e] + y_offset) * 0.001), r5(0.0 * 0.001)});
    }

  const Point fi = focalPoint(in.dist_inc, in.theta_inc, in.phi_inc);
  const Point fr = focalPoint(in.dist_ref, in.theta_ref, in.phi_ref);
  // Each coordinate difference is rounded before squaring, in step with the rounded positions.
  auto dist = [](const Point& f, const Point& p) {
    const double ex = r5(f.x - p.x), ey = r5(f.y - p.y), ez = r5(f.z - p.z);
    return std::sqrt(ex * ex + ey * ey + ez * ez);
  };
  std::vector<double> ph_inc(in.array_num), ph_ref(in.array_num);
  for (std::size_t e = 0; e < in.array_num; ++e) {
    // The path length measured in wavelengths, times 360, gives the path phase in degrees.
    ph_inc[e] = dist(fi, position[e]) / in.wave_len * 360;
    ph_ref[e] = dist(fr, position[e]) / in.wave_len * 360;
  }
  // readInputs ensures array_num > 0, so both maxima exist.
  const double max_inc = *std::max_element(ph_inc.begin(), ph_inc.end());
  const double max_ref = *std::max_element(ph_ref.begin(), ph_ref.end());
  // Subtracting each maximum makes both terms <= 0; their sum decides every element's state.
  return split(in, true,
               [&](std::size_t e) { return elementState((ph_inc[e] - max_inc) + (ph_ref[e] - max_ref)); });
}

// ---- array variant --------------------------------------------------------

#if defined(PLVCORE_SURFACE_ARRAY_FACILITY)
PatternList computeArray(const Inputs& in) {
  const Grid g = moduleGrid(in);
  const auto sub = static_cast<Eigen::Index>(in.subarray_num);
  const auto total = static_cast<Eigen::Index>(in.array_num);
  const Eigen::Map<const Eigen::ArrayXd> sx(g.x.data(), sub);
  const Eigen::Map<const Eigen::ArrayXd> sy(g.y.data(), sub);

  // Pitch from the spread of the element positions plus half the gap sum.
  const double h = (sx.maxCoeff() - sx.minCoeff()) + (in.gap[0] + in.gap[1]) / 2;
  const double v = (sy.maxCoeff() - sy.minCoeff()) + (in.gap[2] + in.gap[3]) / 2;
  const double center_h = static_cast<double>(in.mod_h - 1) / 2;
  const double center_v = static_cast<double>(in.mod_v - 1) / 2;

  const Point fi = focalPoint(in.dist_inc, in.theta_inc, in.phi_inc);
  const Point fr = focalPoint(in.dist_ref, in.theta_ref, in.phi_ref);
  const double pz = 0.0 * 0.001;
  // Every element has z = 0, so the z term is the same for all elements and is computed once per
  // focal point.
  const double dzi = (fi.z - pz) * (fi.z - pz);
  const double dzr = (fr.z - pz) * (fr.z - pz);

  // Module after module: element positions in metres, then both path
  // phases. Only the phases of the whole surface are kept, since their
  // maxima are needed before any state can be given.
  Eigen::ArrayXd ph_inc(total), ph_ref(total);
  Eigen::ArrayXd px(sub), py(sub);
  Eigen::Index k = 0;
  for (std::int64_t i = 0; i < in.mod_v; ++i)
    for (std::int64_t j = 0; j < in.mod_h; ++j, k += sub) {
      const double x_offset = (static_cast<double>(j) - center_h) * h;
      const double y_offset = (center_v - static_cast<double>(i)) * v;
      px = (sx + x_offset) * 0.001;
      py = (sy + y_offset) * 0.001;
      ph_inc.segment(k, sub) = (((fi.x - px).square() + (fi.y - py).square()) + dzi).sqrt() / in.wave_len * 360;
      ph_ref.segment(k, sub) = (((fr.x - px).square() + (fr.y - py).square()) + dzr).sqrt() / in.wave_len * 360;
    }
  const double max_inc = ph_inc.maxCoeff();
  const double max_ref = ph_ref.maxCoeff();
  // Here split fills rows top first.
  return split(in, false, [&](std::size_t e) {
    const auto idx = static_cast<Eigen::Index>(e);
    return elementState((ph_inc[idx] - max_inc) + (ph_ref[idx] - max_ref));
  });
}
#endif

}  // namespace

// ---- public entry points --------------------------------------------------

double get_wave_len(double freq_hz) {
  // The wavelength is light_speed divided by the frequency, so it carries light_speed's length
  // unit, in which the metre positions above must be given.
  if (freq_hz == 0) throw ValueError("freq_hz must not be zero");
  return light_speed / freq_hz;
}

// A facility counts as available only when it is compiled in and not switched off through the
// testing flags.
bool arrayFacilityAvailable() {
#if defined(PLVCORE_SURFACE_ARRAY_FACILITY)
  return !g_arrayDisabled.load();
#else
  return false;
#endif
}

bool plotFacilityAvailable() {
#if defined(PLVCORE_SURFACE_PLOT_FACILITY)
  return !g_plotDisabled.load();
#else
  return false;
#endif
}

namespace testing {
void setArrayFacilityDisabled(bool disabled) { g_arrayDisabled.store(disabled); }
void setPlotFacilityDisabled(bool disabled) { g_plotDisabled.store(disabled); }
}  // namespace testing

// save is not used here. A missing facility raises FacilityNotFoundError before any configuration
// error can, which setRISAngle relies on when it retries with calc_math.
PatternList calc(const Value& ptn_config, bool array_variant, bool /*save*/, bool plot) {
  // Both checks come before the configuration is looked at, so that a
  // caller can always fall back to the plain variant.
  if (array_variant && !arrayFacilityAvailable())
    throw FacilityNotFoundError("the numeric-array facility is not available");
  if (plot && !plotFacilityAvailable()) throw FacilityNotFoundError("the plotting facility is not available");
  const Inputs in = readInputs(ptn_config);
#if defined(PLVCORE_SURFACE_ARRAY_FACILITY)
  if (array_variant) return computeArray(in);
#endif
  return computePlain(in);
}

PatternList calc_numpy(const Value& ptn_config, bool save, bool plot) { return calc(ptn_config, true, save, plot); }

PatternList calc_math(const Value& ptn_config, bool save, bool plot) { return calc(ptn_config, false, save, plot); }

// State 1 where the delay lies nearer to 180 degrees than to 0.
int elementState(double sum_phase) {
  // floorMod brings the sum into [0, 360). A sum of -200 gives 160, so state 1; -30 gives 330, so
  // state 0; 90 exactly gives 0 and 270 gives 1.
  const double delay = num::floorMod(sum_phase, 360.0);
  return (delay > 90 && delay <= 270) ? 1 : 0;
}

// ---- pattern utilities ----------------------------------------------------

Value rotate_pattern_90(const Value& pattern, const Value& n) {
  if (!pattern.isList()) throw TypeError(std::string("pattern must be a list, not ") + pattern.kindName());
  if (!n.isInt()) throw TypeError(std::string("n must be an integer, not ") + n.kindName());
  std::vector<std::vector<Value>> rows;
  rows.reserve(pattern.size());
  for (const Value& row : pattern.asList()) {
    if (!row.isSequence()) throw TypeError(std::string("pattern rows must be lists, not ") + row.kindName());
    rows.emplace_back(row.items().begin(), row.items().end());
  }
  List out;
  for (auto& row : rotate_pattern_90(rows, n.asInt())) out.emplace_back(List(std::move(row)));
  return Value(std::move(out));
}

// Writes {{1, 0}, {0, 1}} as "[[1, 0], [0, 1]]"; an empty table gives "[]" and an empty row gives
// "[]" in its place.
std::string nestedListText(const std::vector<std::vector<std::int64_t>>& table) {
  std::string out = "[";
  for (std::size_t r = 0; r < table.size(); ++r) {
    if (r) out += ", ";
    out += '[';
    for (std::size_t c = 0; c < table[r].size(); ++c) {
      if (c) out += ", ";
      out += std::to_string(table[r][c]);
    }
    out += ']';
  }
  out += ']';
  return out;
}

// Every field must parse as an integer. A failure is raised again naming the file and the 1-based
// row and field. The output file is truncated and written only after all fields have parsed.
void convert_csv(const std::string& input_path, const std::string& output_path) {
  const auto rows = csv::readFile(input_path);
  std::vector<std::vector<std::int64_t>> table;
  table.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto& out = table.emplace_back();
    out.reserve(rows[r].size());
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      try {
        out.push_back(num::intFromText(rows[r][c]));
      } catch (const ValueError& e) {
        throw ValueError(input_path + ": row " + std::to_string(r + 1) + ", field " + std::to_string(c + 1) + ": " +
                         e.what());
      }
    }
  }
  const std::string text = nestedListText(table);
  std::ofstream f(output_path, std::ios::binary | std::ios::trunc);
  if (!f) throw OSError(errno, "cannot open " + output_path + " for writing");
  f << text;
  f.flush();
  // Checking after the flush catches write errors that the stream only reports then.
  if (!f) throw OSError(errno, "cannot write " + output_path);
}

// clip(5, 0, 3) gives 3 and clip(-1, 0, 3) gives 0; when minn > maxn, minn wins: clip(2, 5, 3)
// gives 5.
double clip(double n, double minn, double maxn) {
  // Same choice as max(minn, min(n, maxn)) with first-wins ties.
  const double lo = maxn < n ? maxn : n;
  return lo > minn ? lo : minn;
}

// Truth values count as 0 and 1, and two integers are compared as integers, so large int64 values
// are not rounded through double. The result is one of the three inputs, unchanged in kind.
Value clip(const Value& n, const Value& minn, const Value& maxn) {
  for (const Value* v : {&n, &minn, &maxn})
    if (!v->isNumber() && !v->isBool())
      throw TypeError(std::string("clip needs numbers, not ") + v->kindName());
  auto lt = [](const Value& a, const Value& b) {
    if (a.isInt() && b.isInt()) return a.asInt() < b.asInt();
    auto d = [](const Value& x) { return x.isBool() ? (x.asBool() ? 1.0 : 0.0) : x.asFloat(); };
    return d(a) < d(b);
  };
  const Value& lo = lt(maxn, n) ? maxn : n;
  return lt(minn, lo) ? lo : minn;
}

// Each row becomes its own list of element values.
Value toValue(const Pattern& pattern) {
  List rows;
  rows.reserve(pattern.size());
  for (const auto& row : pattern) rows.emplace_back(List(row.begin(), row.end()));
  return Value(std::move(rows));
}

Value toValue(const PatternList& patterns) {
  List out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) out.push_back(toValue(p));
  return Value(std::move(out));
}

}  // namespace plvcore::surface
