// Focusing patterns: the worked example, geometric properties checked
// against an independent per-element computation, symmetry, the facility
// switches and the input errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <numbers>

#include "vaqdev/surface/surface_patterns.hpp"

namespace sp = plvcore::surface;
using plvcore::Dict;
using plvcore::List;
using plvcore::Value;

namespace {

// The default values are the worked example's geometry. Spacing and gaps are in millimetres and
// distances are in metres. Gaps 0 and 1 set the horizontal module pitch, and gaps 2 and 3 set the
// vertical one. rows and cols count elements per module, and mod_h and mod_v count modules across
// and down.
struct Geometry {
  double freq_hz = 28e9;
  double dx = 5.4, dy = 5.4;
  std::int64_t rows = 4, cols = 3;
  std::int64_t mod_h = 2, mod_v = 2;
  double gap[4] = {49.8, 49.8, 49.73, 49.87};
  double theta_inc = 30, phi_inc = 90, dist_inc = 0.3;
  double theta_ref = 0, phi_ref = 0, dist_ref = 1.0;
};

Value config(const Geometry& g) {
  Dict c;
  c.set("freq_hz", g.freq_hz);
  // Tuples and lists are mixed across the keys, so both sequence kinds are accepted where a pair
  // is read.
  c.set("element_spacing", Value::tuple({g.dx, g.dy}));
  // antenna_size is given as [rows, cols], while module_mn is given as (across, down).
  c.set("antenna_size", Value::list({g.rows, g.cols}));
  c.set("module_mn", Value::tuple({g.mod_h, g.mod_v}));
  c.set("edge_gap_size", Value::list({g.gap[0], g.gap[1], g.gap[2], g.gap[3]}));
  c.set("incident", Dict{{"angle", Value::list({g.theta_inc, g.phi_inc})}, {"distance", g.dist_inc}});
  c.set("reflection", Dict{{"angle", Value::tuple({g.theta_ref, g.phi_ref})}, {"distance", g.dist_ref}});
  return Value(std::move(c));
}

sp::Pattern reversedRows(sp::Pattern p) {
  // The plain variant lists a module's rows bottom first and the array variant lists them top
  // first, so reversing the rows turns one order into the other.
  std::reverse(p.begin(), p.end());
  return p;
}

// Restores both facilities after every test.
class SurfaceTest : public ::testing::Test {
 protected:
  // Both switches are reset here so a test that disables a facility cannot affect the tests after
  // it.
  void TearDown() override {
    sp::testing::setArrayFacilityDisabled(false);
    sp::testing::setPlotFacilityDisabled(false);
  }
  // The variants this build can run: the array variant only when its
  // facility is built in.
  static std::vector<bool> variants() {
    // true selects the array variant and false the plain one; the plain variant is always run.
    if (sp::arrayFacilityAvailable()) return {true, false};
    return {false};
  }
};

// Path phases (incident, reflected) of the element in module (mi from the
// top, mj from the left), element row r from the top and column c from the
// left, computed straight from the geometry without rounding.
std::pair<double, double> pathPhases(const Geometry& g, std::int64_t mi, std::int64_t mj, std::int64_t r,
                                     std::int64_t c) {
  // This is the module pitch: the span between a module's outer elements plus half the two gaps.
  // With the defaults, h = 2 * 5.4 + (49.8 + 49.8) / 2 = 60.6 mm and v = 3 * 5.4 + (49.73 + 49.87)
  // / 2 = 66.0 mm.
  const double h = (g.cols - 1) * g.dx + (g.gap[0] + g.gap[1]) / 2;
  const double v = (g.rows - 1) * g.dy + (g.gap[2] + g.gap[3]) / 2;
  // x is the element's offset inside its module plus the module's offset from the array centre.
  // For example, c = 0 and mj = 0 give -5.4 - 0.5 * 60.6 = -35.7 mm. y grows upward, so row 0 and
  // module row 0 lie at the top.
  const double x = (c - (g.cols - 1) / 2.0) * g.dx + (mj - (g.mod_h - 1) / 2.0) * h;
  const double y = ((g.rows - 1) / 2.0 - r) * g.dy + ((g.mod_v - 1) / 2.0 - mi) * v;
  auto path = [&](double d, double th, double ph) {
    const double t = th * std::numbers::pi / 180, p = ph * std::numbers::pi / 180;
    // The focal point is placed from the angles and distance in metres. Its distance to the
    // element at (x, y, 0), converted from mm, is divided by the wavelength c / f and turned into
    // degrees.
    const double fx = d * std::sin(t) * std::cos(p), fy = d * std::sin(t) * std::sin(p), fz = d * std::cos(t);
    return std::hypot(fx - x * 1e-3, fy - y * 1e-3, fz) / (3e8 / g.freq_hz) * 360;
  };
  return {path(g.dist_inc, g.theta_inc, g.phi_inc), path(g.dist_ref, g.theta_ref, g.phi_ref)};
}

// Checks every element whose exact delay lies clearly away from 90 and 270
// degrees; returns how many were checked.
int checkAgainstGeometry(const Geometry& g, const sp::PatternList& pats, bool bottom_row_first) {
  // The first pass only finds the largest phase of each path, because delays are measured from the
  // farthest element, which therefore gets 0.
  double max_inc = -INFINITY, max_ref = -INFINITY;
  for (std::int64_t mi = 0; mi < g.mod_v; ++mi)
    for (std::int64_t mj = 0; mj < g.mod_h; ++mj)
      for (std::int64_t r = 0; r < g.rows; ++r)
        for (std::int64_t c = 0; c < g.cols; ++c) {
          const auto [a, b] = pathPhases(g, mi, mj, r, c);
          max_inc = std::max(max_inc, a);
          max_ref = std::max(max_ref, b);
        }
  int checked = 0;
  for (std::int64_t mi = 0; mi < g.mod_v; ++mi)
    for (std::int64_t mj = 0; mj < g.mod_h; ++mj)
      for (std::int64_t r = 0; r < g.rows; ++r)
        for (std::int64_t c = 0; c < g.cols; ++c) {
          const auto [a, b] = pathPhases(g, mi, mj, r, c);
          const double sum = (a - max_inc) + (b - max_ref);
          // This is a floored modulo into [0, 360). For example, a sum of -90.5 gives 269.5.
          const double delay = sum - 360 * std::floor(sum / 360);
          // Five-decimal rounding of metres moves a phase by well under 3 degrees.
          if (std::fabs(delay - 90) < 3 || std::fabs(delay - 270) < 3 || delay < 3 || delay > 357) continue;
          // An element is in state 1 exactly when its delay lies in (90, 270].
          const int want = (delay > 90 && delay <= 270) ? 1 : 0;
          // Patterns are stored row-major by module: module row mi, then module column mj.
          const auto& p = pats.at(static_cast<std::size_t>(mi * g.mod_h + mj));
          // The plain variant's bottom-first rows are mapped back to the geometry's top-first
          // index.
          const auto row = static_cast<std::size_t>(bottom_row_first ? g.rows - 1 - r : r);
          EXPECT_EQ(p.at(row).at(static_cast<std::size_t>(c)), want)
              << "module (" << mi << "," << mj << ") element (" << r << "," << c << ") delay " << delay;
          ++checked;
        }
  return checked;
}

void expectShape(const Geometry& g, const sp::PatternList& pats) {
  // ASSERT failures here return only from this helper; the calling test keeps going.
  ASSERT_EQ(pats.size(), static_cast<std::size_t>(g.mod_h * g.mod_v));
  for (const auto& p : pats) {
    ASSERT_EQ(p.size(), static_cast<std::size_t>(g.rows));
    for (const auto& row : p) {
      ASSERT_EQ(row.size(), static_cast<std::size_t>(g.cols));
      // Every element state must be 0 or 1.
      for (int s : row) ASSERT_TRUE(s == 0 || s == 1);
    }
  }
}

}  // namespace

TEST_F(SurfaceTest, WorkedExampleBothVariants) {
  struct Case {
    std::int64_t mod_h, mod_v;
    // This case's expected patterns are the array variant's, with rows listed top first.
    sp::PatternList array_result;  // rows top first
  };
  const Case cases[] = {
      {2,
       2,
       {{{0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}},
        {{0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {1, 1, 0}},
        {{0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}},
        {{0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}}}},
      {1, 1, {{{0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}}}},
  };
  for (const auto& c : cases) {
    Geometry g;
    g.mod_h = c.mod_h;
    g.mod_v = c.mod_v;
    SCOPED_TRACE(testing::Message() << c.mod_h << "x" << c.mod_v);
    sp::PatternList plain;
    // The plain variant's expected result is the same patterns with their rows reversed.
    for (const auto& p : c.array_result) plain.push_back(reversedRows(p));
    EXPECT_EQ(sp::calc_math(config(g)), plain);
    EXPECT_EQ(sp::calc(config(g), false, false, false), plain);
    // Without the array facility, only the plain results can be checked.
    if (!sp::arrayFacilityAvailable()) continue;
    EXPECT_EQ(sp::calc_numpy(config(g)), c.array_result);
    // The generic entry point selects the same variant.
    EXPECT_EQ(sp::calc(config(g), true, false, false), c.array_result);
  }
}

TEST_F(SurfaceTest, PatternsFollowTheGeometry) {
  // Each case starts from the default Geometry and changes only the fields its lambda sets.
  auto with = [](auto f) {
    Geometry g;
    f(g);
    return g;
  };
  const Geometry cases[] = {
      with([](Geometry& g) { g.rows = 8, g.cols = 8, g.mod_h = 1, g.mod_v = 1; }),
      with([](Geometry& g) { g.rows = 6, g.cols = 4, g.mod_h = 3, g.mod_v = 2, g.theta_ref = 40, g.phi_ref = 200; }),
      with([](Geometry& g) {
        // 3.5 GHz with 27 mm spacing tests a much longer wavelength than the default.
        g.rows = 10, g.cols = 10, g.dx = g.dy = 27, g.freq_hz = 3.5e9, g.theta_inc = 20, g.phi_inc = 45;
        g.theta_ref = 35, g.phi_ref = -60, g.dist_ref = 2.5;
      }),
      with([](Geometry& g) {
        // A gap of 0 and gaps of unequal sizes make the module pitch asymmetric in both
        // directions.
        g.rows = 5, g.cols = 7, g.dx = 4.8, g.dy = 6.2, g.mod_h = 2, g.mod_v = 3, g.gap[0] = 10, g.gap[1] = 30;
        g.gap[2] = 0, g.gap[3] = 12.5, g.theta_inc = 50, g.phi_inc = 170, g.dist_inc = 0.8;
      }),
      with([](Geometry& g) { g.rows = 32, g.cols = 32, g.mod_h = 2, g.mod_v = 1, g.freq_hz = 39e9; }),
  };
  for (const auto& g : cases) {
    SCOPED_TRACE(testing::Message() << g.rows << "x" << g.cols << " elements, " << g.mod_h << "x" << g.mod_v
                                    << " modules, inc (" << g.theta_inc << "," << g.phi_inc << ")");
    const int total = static_cast<int>(g.rows * g.cols * g.mod_h * g.mod_v);
    for (bool array : variants()) {
      SCOPED_TRACE(array ? "array" : "plain");
      const auto pats = sp::calc(config(g), array, false, false);
      expectShape(g, pats);
      // Most elements lie clear of the thresholds; all of those must match.
      EXPECT_GT(checkAgainstGeometry(g, pats, !array), total / 2);
    }
  }
}

TEST_F(SurfaceTest, NormalFeedAndTargetGiveSymmetricPatterns) {
  Geometry g;
  g.theta_inc = g.theta_ref = 0;
  g.phi_inc = g.phi_ref = 0;
  g.rows = 6, g.cols = 6;
  // Gaps 0 and 1 are already equal at 49.8, so making gaps 2 and 3 equal gives a layout that is
  // symmetric both ways.
  g.gap[2] = g.gap[3] = 40;  // left-right and top-bottom symmetric layout
  for (bool array : variants()) {
    SCOPED_TRACE(array ? "array" : "plain");
    const auto p = sp::calc(config(g), array, false, false);
    ASSERT_EQ(p.size(), 4u);
    auto mirrorLR = [](sp::Pattern m) {
      for (auto& row : m) std::reverse(row.begin(), row.end());
      return m;
    };
    // Module 0 is top-left, 1 top-right, 2 bottom-left and 3 bottom-right. With both foci on the
    // normal, each module mirrors module 0 across the array's axes.
    EXPECT_EQ(p[1], mirrorLR(p[0]));
    EXPECT_EQ(p[2], reversedRows(p[0]));
    EXPECT_EQ(p[3], reversedRows(mirrorLR(p[0])));
    // The outer corners are the farthest elements: delay 0, state 0. The
    // plain variant lists the top row of a module last.
    const auto& top0 = array ? p[0].front() : p[0].back();
    const auto& bottom3 = array ? p[3].back() : p[3].front();
    EXPECT_EQ(top0.front(), 0);
    EXPECT_EQ(bottom3.back(), 0);
  }
  // One module of 2 x 2 elements: every element is a farthest one.
  g.rows = g.cols = 2;
  g.mod_h = g.mod_v = 1;
  // With one 2 x 2 module, all four elements are the same distance from the normal foci, so every
  // relative delay is 0 and every state is 0.
  const sp::PatternList zeros{{{0, 0}, {0, 0}}};
  for (bool array : variants()) EXPECT_EQ(sp::calc(config(g), array, false, false), zeros);
}

TEST_F(SurfaceTest, OneElementPerModule) {
  Geometry g;
  g.rows = g.cols = 1;
  g.mod_h = 3, g.mod_v = 2;
  // A tilted reflection breaks the symmetry, so the modules do not all get the same state.
  g.theta_ref = 25;
  for (bool array : variants()) {
    const auto p = sp::calc(config(g), array, false, false);
    expectShape(g, p);
    // The pitch is half the gap sums: the modules sit 49.8 mm apart.
    EXPECT_GT(checkAgainstGeometry(g, p, !array), 0);
  }
}

TEST_F(SurfaceTest, ExtraKeysSaveAndPlotChangeNothing) {
  Geometry g;
  Value extra = config(g);
  extra.asDict().set("module_sn", "RIS-0001");
  extra.asDict().set("hw_ver", "1.2");
  extra.asDict().set("driver_size", Value::list({8, 8}));
  const bool plot = sp::plotFacilityAvailable();
  for (bool array : variants()) {
    const auto base = sp::calc(config(g), array, false, false);
    // Extra keys in the config and turning on the two switches must not change the patterns.
    // Plotting is only turned on when its facility is built in.
    EXPECT_EQ(sp::calc(extra, array, true, plot), base);
  }
}

TEST_F(SurfaceTest, ElementStateThresholds) {
  struct Case {
    double sum_phase;
    int state;
  };
  const Case cases[] = {
      {0, 0},     {90, 0},     {90.0001, 1}, {180, 1},     {270, 1},      {270.0001, 0},
      {-90.5, 1},  // floored modulo: 269.5
      {-270, 0},   // 90
      {-180, 1},   {-360, 0},   {-1e-15, 0},  // rounds up to 360: state 0
      {-450, 1},   {630, 1},     {-725, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sp::elementState(c.sum_phase), c.state) << c.sum_phase;
}

TEST_F(SurfaceTest, WaveLength) {
  // The wavelength is c / f with c = 3e8 m/s. A frequency of 3e8 Hz gives exactly 1.0.
  EXPECT_DOUBLE_EQ(sp::get_wave_len(28e9), 3e8 / 28e9);
  EXPECT_EQ(sp::get_wave_len(3e8), 1.0);
  // A frequency of zero raises ValueError instead of dividing by zero.
  EXPECT_THROW(sp::get_wave_len(0), plvcore::ValueError);
}

TEST_F(SurfaceTest, FacilitySwitchesAndFallback) {
  Geometry g;
  const Value cfg = config(g);
  const Value empty{Dict{}};

  sp::testing::setArrayFacilityDisabled(true);
  EXPECT_FALSE(sp::arrayFacilityAvailable());
  // Reported before the configuration is read, whatever it holds.
  EXPECT_THROW(sp::calc_numpy(empty), sp::FacilityNotFoundError);
  EXPECT_THROW(sp::calc_numpy(cfg), sp::FacilityNotFoundError);
  EXPECT_THROW(sp::calc(cfg, true, false, false), sp::FacilityNotFoundError);
  // With the array facility off, the plain variant still returns the four default patterns.
  EXPECT_EQ(sp::calc_math(cfg).size(), 4u);

  sp::testing::setArrayFacilityDisabled(false);
  sp::testing::setPlotFacilityDisabled(true);
  // With plotting off, a plot request fails, but a save-only request still succeeds.
  EXPECT_THROW(sp::calc_math(empty, false, true), sp::FacilityNotFoundError);
  EXPECT_THROW(sp::calc_math(cfg, false, true), sp::FacilityNotFoundError);
  EXPECT_NO_THROW(sp::calc_math(cfg, true, false));
  // Not a facility failure: the plain variant reads the configuration.
  EXPECT_THROW(sp::calc_math(empty), plvcore::KeyError);
}

TEST_F(SurfaceTest, InvalidConfigurations) {
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    // The value kind has a trailing underscore so it does not clash with the Value type in this
    // scope.
    enum { Key, Type, Value_, Index } kind;
  };
  // The key is kept as a pointer to a string literal, which stays valid for the whole program.
  auto cfgSet = [](const char* key, Value v) { return [key, v](Value& c) { c.asDict().set(key, v); }; };
  auto cfgErase = [](const char* key) { return [key](Value& c) { c.asDict().erase(Value(key)); }; };
  const Case cases[] = {
      {"missing freq_hz", cfgErase("freq_hz"), Case::Key},
      {"missing element_spacing", cfgErase("element_spacing"), Case::Key},
      {"missing antenna_size", cfgErase("antenna_size"), Case::Key},
      {"missing module_mn", cfgErase("module_mn"), Case::Key},
      {"missing edge_gap_size", cfgErase("edge_gap_size"), Case::Key},
      {"missing incident", cfgErase("incident"), Case::Key},
      {"missing reflection angle", [](Value& c) { c["reflection"].asDict().erase(Value("angle")); }, Case::Key},
      {"missing incident distance", [](Value& c) { c["incident"].asDict().erase(Value("distance")); }, Case::Key},
      {"zero frequency", cfgSet("freq_hz", 0), Case::Value_},
      {"text frequency", cfgSet("freq_hz", "28e9"), Case::Type},
      {"spacing of three", cfgSet("element_spacing", Value::list({5.4, 5.4, 5.4})), Case::Value_},
      {"spacing of one", cfgSet("element_spacing", Value::list({5.4})), Case::Value_},
      {"spacing not a sequence", cfgSet("element_spacing", 5.4), Case::Type},
      {"antenna_size of three", cfgSet("antenna_size", Value::list({4, 3, 1})), Case::Value_},
      {"fractional row count", cfgSet("antenna_size", Value::list({4.0, 3})), Case::Type},
      {"module_mn of one", cfgSet("module_mn", Value::list({2})), Case::Index},
      {"fractional module count", cfgSet("module_mn", Value::list({2, 1.5})), Case::Type},
      {"edge gaps of three", cfgSet("edge_gap_size", Value::list({1, 2, 3})), Case::Index},
      {"text edge gap", cfgSet("edge_gap_size", Value::list({1, 2, 3, "4"})), Case::Type},
      {"angle of three", [](Value& c) { c["incident"]["angle"] = Value::list({30, 90, 0}); }, Case::Value_},
      {"text theta", [](Value& c) { c["reflection"]["angle"] = Value::list({"0", 0}); }, Case::Type},
      {"incident not a map", cfgSet("incident", Value::list({30, 90})), Case::Type},
      {"no element rows", cfgSet("antenna_size", Value::list({0, 3})), Case::Value_},
      {"negative columns", cfgSet("antenna_size", Value::list({4, -3})), Case::Value_},
      {"no module across", cfgSet("module_mn", Value::list({0, 2})), Case::Value_},
      {"no module down", cfgSet("module_mn", Value::list({2, -1})), Case::Value_},
      {"overflowing size", cfgSet("antenna_size", Value::list({std::int64_t{1} << 40, std::int64_t{1} << 40})),
       Case::Value_},
  };
  for (bool array : variants()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (array ? " (array)" : " (plain)"));
      Value cfg = config(Geometry{});
      c.edit(cfg);
      // An exception of any other type escapes the handlers below and fails the test as an
      // uncaught exception.
      try {
        (void)sp::calc(cfg, array, false, false);
        ADD_FAILURE() << "no failure";
      } catch (const plvcore::KeyError&) {
        EXPECT_EQ(c.kind, Case::Key);
      } catch (const plvcore::TypeError&) {
        EXPECT_EQ(c.kind, Case::Type);
      } catch (const plvcore::ValueError&) {
        EXPECT_EQ(c.kind, Case::Value_);
      } catch (const plvcore::IndexError&) {
        EXPECT_EQ(c.kind, Case::Index);
      }
    }
  }
  // A config that is not a map is refused with TypeError.
  EXPECT_THROW(sp::calc_math(Value::list({1, 2})), plvcore::TypeError);
}

// With several faults the configuration is read key after key in a fixed
// order (frequency, both distances, spacing, module counts, element counts,
// edge gaps, both angles), and the first missing key or malformed pair is
// the one reported. Counts and numbers are checked after all keys are read.
TEST_F(SurfaceTest, FirstFaultInReadingOrderIsReported) {
  auto erase = [](Value& c, std::initializer_list<const char*> path) {
    Value* at = &c;
    // The path must hold at least one key. Every key but the last is followed down, and the last
    // key is erased from the map it leads to.
    const char* const* last = path.end() - 1;
    for (const char* const* k = path.begin(); k != last; ++k) at = &(*at)[*k];
    at->asDict().erase(Value(*last));
  };
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    std::string names;  // text the failure must carry
  };
  const Case cases[] = {
      {"incident distance before reflection",
       [&](Value& c) {
         erase(c, {"reflection"});
         erase(c, {"incident", "distance"});
       },
       "incident has no key 'distance'"},
      {"reflection distance before spacing",
       [&](Value& c) {
         erase(c, {"element_spacing"});
         erase(c, {"reflection", "distance"});
       },
       "reflection has no key 'distance'"},
      {"module_mn before antenna_size",
       [&](Value& c) {
         erase(c, {"antenna_size"});
         erase(c, {"module_mn"});
       },
       "ptn_config has no key 'module_mn'"},
      {"edge gaps before the angles",
       [&](Value& c) {
         erase(c, {"incident", "angle"});
         erase(c, {"edge_gap_size"});
       },
       "ptn_config has no key 'edge_gap_size'"},
      {"incident angle before reflection angle",
       [&](Value& c) {
         erase(c, {"reflection", "angle"});
         erase(c, {"incident", "angle"});
       },
       "incident has no key 'angle'"},
      {"short module_mn is not indexed before antenna_size is read",
       [](Value& c) {
         c.asDict().erase(Value("antenna_size"));
         // A one-item module_mn would fail on indexing, but antenna_size is read first, so its
         // missing key is what gets reported.
         c.asDict().set("module_mn", Value::list({2}));
       },
       "ptn_config has no key 'antenna_size'"},
      {"short edge gaps are not indexed before the angles are read",
       [&](Value& c) {
         erase(c, {"reflection", "angle"});
         c.asDict().set("edge_gap_size", Value::list({1, 2}));
       },
       "reflection has no key 'angle'"},
      {"a text distance is not read as a number before spacing is found",
       [&](Value& c) {
         // A text distance is not parsed until later, so the missing spacing is reported first.
         c["incident"]["distance"] = Value("far");
         erase(c, {"element_spacing"});
       },
       "ptn_config has no key 'element_spacing'"},
      {"malformed spacing before a missing angle",
       [&](Value& c) {
         c.asDict().set("element_spacing", Value::list({5.4}));
         erase(c, {"incident", "angle"});
       },
       "element_spacing must hold exactly 2 items"},
  };
  for (bool array : variants()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (array ? " (array)" : " (plain)"));
      Value cfg = config(Geometry{});
      c.edit(cfg);
      try {
        (void)sp::calc(cfg, array, false, false);
        ADD_FAILURE() << "no failure";
      } catch (const plvcore::Error& e) {
        // Any plvcore::Error is caught here, and only its text is checked for the expected key or
        // pair.
        EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(SurfaceTest, BuiltWithoutFacilities) {
  // This test only covers builds that lack a facility.
  if (sp::arrayFacilityAvailable() && sp::plotFacilityAvailable()) GTEST_SKIP() << "both facilities are built in";
  if (!sp::arrayFacilityAvailable()) {
    EXPECT_THROW(sp::calc_numpy(config(Geometry{})), sp::FacilityNotFoundError);
  }
  if (!sp::plotFacilityAvailable()) {
    EXPECT_THROW(sp::calc_math(config(Geometry{}), false, true), sp::FacilityNotFoundError);
  }
  // The plain variant, without plotting, must work in every build.
  EXPECT_EQ(sp::calc_math(config(Geometry{})).size(), 4u);
}
