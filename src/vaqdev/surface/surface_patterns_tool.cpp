// The surface_patterns console tool: computes a surface pattern from
// options and reports how long it took, or converts a CSV file.
#include <chrono>
#include <cstdio>
#include <ostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "vaqdev/surface/surface_patterns.hpp"

namespace plvcore::surface {

namespace {

// Exit statuses of the tool: 2 for a usage error, 1 for any other failure; success returns 0
// directly.
constexpr int kUsageError = 2;
constexpr int kFailure = 1;

// Formats the first two items as "(a, b)", e.g. {0, 30} gives "(0, 30)"; `at` throws
// std::out_of_range when the vector holds fewer than two.
std::string pairText(const std::vector<std::int64_t>& p) {
  return "(" + std::to_string(p.at(0)) + ", " + std::to_string(p.at(1)) + ")";
}

// The usage line of the help text (CLI11 puts the description first).
std::string usageLine(const CLI::App& app) {
  // Scans the full help text for the line starting with "Usage:", because the description line
  // comes before it.
  std::istringstream in(app.help());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Usage:", 0) == 0) return line;
  // Used when no help line starts with "Usage:".
  return "Usage: " + app.get_name() + " [OPTIONS]";
}

// Prints the usage line, then "<name>: error: <msg>", on the error stream and returns the usage
// status 2.
int usageError(const CLI::App& app, std::ostream& err, const std::string& msg) {
  err << usageLine(app) << "\n" << app.get_name() << ": error: " << msg << "\n";
  return kUsageError;
}

}  // namespace

Value toolPatternConfig(const ToolOptions& o) {
  // An exact floating comparison: only --freq 3.5 selects 27 mm spacing and 10 x 10 elements;
  // 3.50001 or the default 28 give 5.4 mm and 32 x 32.
  const bool low_band = o.freq == 3.5;
  const double spacing = low_band ? 27.0 : 5.4;
  const std::int64_t size = low_band ? 10 : 32;
  Dict cfg;
  // The option is in GHz and the configuration wants Hz: 28 becomes 2.8e10.
  cfg.set("freq_hz", o.freq * 1e9);
  cfg.set("element_spacing", Value::list({spacing, spacing}));
  cfg.set("edge_gap_size", Value(List(o.edge_gap_size.begin(), o.edge_gap_size.end())));
  cfg.set("module_mn", Value(List(o.module_mn.begin(), o.module_mn.end())));
  cfg.set("antenna_size", Value::list({size, size}));
  // feed[0] is the incident distance and feed[1] the reflection distance, both in metres.
  cfg.set("incident", Dict{{"angle", Value(List(o.inc.begin(), o.inc.end()))}, {"distance", o.feed.at(0)}});
  cfg.set("reflection", Dict{{"angle", Value(List(o.ref.begin(), o.ref.end()))}, {"distance", o.feed.at(1)}});
  return Value(std::move(cfg));
}

int runConsoleTool(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  ToolOptions o;
  CLI::App app{"Computes 1-bit focusing patterns of the intelligent surface.", "surface_patterns"};
  // With TakeLast, a repeated --freq keeps only its last value.
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  app.add_option("--freq", o.freq, "freq with GHz")->capture_default_str()->multi_option_policy(last);
  app.add_option("--feed", o.feed, "incident/reflection feed_distance with m")
      ->expected(2)
      ->capture_default_str();
  app.add_option("--inc", o.inc, "incident")->expected(2)->capture_default_str();
  app.add_option("--ref", o.ref, "reflection")->expected(2)->capture_default_str();
  app.add_option("--module_mn", o.module_mn, "mxn modules")
      ->expected(2)
      ->capture_default_str();
  app.add_option("--edge_gap_size", o.edge_gap_size, "Gap size(L, R, U, D) between modules")
      ->expected(4)
      ->capture_default_str();
  // A value list takes exactly its count, so that a following word is left
  // for the positional arguments.
  for (const char* name : {"--feed", "--inc", "--ref", "--module_mn", "--edge_gap_size"})
    app.get_option(name)->allow_extra_args(false);
  // The flag and the two positionals are optional to the parser; the pairing rule is enforced
  // after parsing.
  app.add_flag("--convert", o.convert, "Convert CSV file")->group("convert");
  app.add_option("input_csv", o.input_csv, "Path to the input CSV file")->group("convert");
  app.add_option("output_csv", o.output_csv, "Path to the output CSV file")->group("convert");

  try {
    // A help request throws CallForHelp, which prints help to `out` and returns 0; every other
    // parse error returns 2 with the usage line.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return usageError(app, err, e.what());
  }

  if (o.convert) {
    // An empty path means the positional was not given.
    if (o.input_csv.empty() || o.output_csv.empty())
      return usageError(app, err, "--convert requires both input_csv and output_csv");
    try {
      // Read or parse failures of the conversion end with status 1 and leave the success message
      // unprinted.
      convert_csv(o.input_csv, o.output_csv);
    } catch (const std::exception& e) {
      err << app.get_name() << ": " << describeException(e) << "\n";
      return kFailure;
    }
    out << "CSV conversion completed. Output saved to " << o.output_csv << "\n";
    return 0;
  }

  // The timer starts before the summary line and the configuration build, so the reported time
  // covers both as well as the computation.
  const auto start = std::chrono::steady_clock::now();
  out << pairText(o.inc) << " -> " << pairText(o.ref) << " with " << o.module_mn.at(0) << "x" << o.module_mn.at(1)
      << " modules\n";
  // The outer handler catches failures in building the configuration and in either computation,
  // including a failure of the fallback itself.
  try {
    const Value cfg = toolPatternConfig(o);
    // The array variant runs with save and plot; a FacilityNotFoundError from either a missing
    // array facility or a missing plotting facility falls back to calc_math without them. Both
    // results are discarded: the tool reports only the time.
    try {
      (void)calc_numpy(cfg, true, true);
    } catch (const FacilityNotFoundError&) {
      out << "Numeric array facility not available, computing with the plain variant (calc_math)\n";
      (void)calc_math(cfg);
    }
  } catch (const std::exception& e) {
    err << app.get_name() << ": " << describeException(e) << "\n";
    return kFailure;
  }
  // Elapsed wall time in seconds as a double, printed below with six decimals.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", elapsed);
  out << "程式執行時間： " << buf << " 秒\n";
  return 0;
}

}  // namespace plvcore::surface
