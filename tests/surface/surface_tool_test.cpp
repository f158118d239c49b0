// The surface_patterns console tool: output lines, the fallback notice,
// the CSV conversion and the usage errors.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "vaqdev/surface/surface_patterns.hpp"

namespace sp = plvcore::surface;
namespace fs = std::filesystem;

namespace {

// Holds the exit status and both captured streams of one in-process run. lines() splits stdout at
// each newline, and a trailing newline adds no empty last element because getline stops at end of
// input.
struct ToolRun {
  int status;
  std::string out, err;
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
};

// Prepends the program name so that argv[0] matches a real command line, then hands runConsoleTool
// string streams in place of the console. The argv pointers refer into args, which stays unchanged
// until the call returns.
ToolRun run(std::vector<std::string> args) {
  args.insert(args.begin(), "surface_patterns");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = sp::runConsoleTool(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// Matches the whole closing timing line: the fixed text, then digits, a decimal point and more
// digits. A bare integer or any trailing text fails the match.
const std::regex kTimeLine("^程式執行時間： [0-9]+\\.[0-9]+ 秒$");

class SurfaceToolTest : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so parallel processes and separate
  // tests never share a directory.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("surface_tool_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Turns both facilities back on, so a test that switched one off cannot change the expected line
  // count of the tests after it.
  void TearDown() override {
    sp::testing::setArrayFacilityDisabled(false);
    sp::testing::setPlotFacilityDisabled(false);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

}  // namespace

// The first line echoes the incident angles, the reflection angles and the module counts. The
// defaults are (0, 0), (0, 0) and 1x1, and --freq, --feed and --edge_gap_size leave that line
// unchanged.
TEST_F(SurfaceToolTest, ComputingRunPrintsRequestAndTime) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
  };
  const Case cases[] = {
      {{}, "(0, 0) -> (0, 0) with 1x1 modules"},
      {{"--inc", "30", "0", "--ref", "0", "10", "--module_mn", "2", "3"}, "(30, 0) -> (0, 10) with 2x3 modules"},
      {{"--inc", "-30", "-45", "--freq", "3.5", "--feed", "0.5", "2"}, "(-30, -45) -> (0, 0) with 1x1 modules"},
      {{"--edge_gap_size", "1", "2", "3", "4", "--freq", "39"}, "(0, 0) -> (0, 0) with 1x1 modules"},
      // Without --convert the paths are ignored.
      {{"a.csv", "b.csv"}, "(0, 0) -> (0, 0) with 1x1 modules"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = r.lines();
    // With both facilities there are two lines: the echo and the timing line. If either facility
    // is missing, a notice line sits between them, which makes three.
    ASSERT_EQ(lines.size(), sp::arrayFacilityAvailable() && sp::plotFacilityAvailable() ? 2u : 3u) << r.out;
    EXPECT_EQ(lines.front(), c.first);
    EXPECT_TRUE(std::regex_match(lines.back(), kTimeLine)) << lines.back();
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(SurfaceToolTest, FallsBackToThePlainVariant) {
  // Each pass turns off exactly one of the two facilities. Either one alone triggers the notice.
  for (bool arrayOff : {true, false}) {
    SCOPED_TRACE(arrayOff ? "no array facility" : "no plotting facility");
    sp::testing::setArrayFacilityDisabled(arrayOff);
    sp::testing::setPlotFacilityDisabled(!arrayOff);
    const ToolRun r = run({"--module_mn", "2", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "(0, 0) -> (0, 0) with 2x2 modules");
    EXPECT_NE(lines[1].find("not available"), std::string::npos) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], kTimeLine)) << lines[2];
  }
}

TEST_F(SurfaceToolTest, ModuleGeometryDependsOnTheBand) {
  struct Case {
    double freq;
    std::int64_t size;
    double spacing;
  };
  // The band decides the module geometry. 3.5 gives 10 elements at 27 spacing, while 3.6 and 28
  // both give 32 at 5.4, so the switch lies between 3.5 and 3.6.
  for (const Case& c : {Case{3.5, 10, 27}, Case{3.6, 32, 5.4}, Case{28, 32, 5.4}}) {
    sp::ToolOptions o;
    o.freq = c.freq;
    o.inc = {20, 30};
    o.feed = {0.7, 1.5};
    const plvcore::Value cfg = sp::toolPatternConfig(o);
    EXPECT_EQ(cfg["antenna_size"], plvcore::Value::list({c.size, c.size})) << c.freq;
    EXPECT_EQ(cfg["element_spacing"], plvcore::Value::list({c.spacing, c.spacing})) << c.freq;
    // freq is given in GHz and stored in hertz, e.g. 3.5 becomes 3.5e9.
    EXPECT_EQ(cfg["freq_hz"].asFloat(), c.freq * 1e9);
    EXPECT_EQ(cfg["incident"]["angle"], plvcore::Value::list({20, 30}));
    EXPECT_EQ(cfg["incident"]["distance"], plvcore::Value(0.7));
    EXPECT_EQ(cfg["reflection"]["distance"], plvcore::Value(1.5));
    // The edge gap list comes out the same for every case here, whatever the frequency.
    EXPECT_EQ(cfg["edge_gap_size"], plvcore::Value::list({49.8, 49.8, 49.73, 49.87}));
    // The configuration is one the computation accepts as it stands.
    const auto pats = sp::calc_math(cfg);
    // The computation returns one pattern, and that pattern has one row per element along a side:
    // 10 rows or 32.
    ASSERT_EQ(pats.size(), 1u);
    EXPECT_EQ(pats[0].size(), static_cast<std::size_t>(c.size));
  }
}

TEST_F(SurfaceToolTest, ConvertsCsv) {
  const auto in = path("in.csv");
  const auto out = path("out.txt");
  // Writes the input file; the temporary stream is flushed and closed at the end of the statement,
  // before the tool reads the file.
  std::ofstream(in) << "0,1\n1,0\n";
  const ToolRun r = run({"--convert", in, out});
  EXPECT_EQ(r.status, 0) << r.err;
  // On success the completion message is the only stdout text; no echo line and no timing line are
  // printed.
  EXPECT_EQ(r.out, "CSV conversion completed. Output saved to " + out + "\n");
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "[[0, 1], [1, 0]]");

  // A failed conversion prints no completion message.
  std::ofstream(in) << "0,1,\n";
  const ToolRun bad = run({"--convert", in, out});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  // The trailing comma in "0,1," leaves an empty third field in row 1. The error names both the
  // row and the field.
  EXPECT_NE(bad.err.find("row 1, field 3: invalid literal for int() with base 10: ''"), std::string::npos) << bad.err;
  // A missing input file also fails with status 1 and empty stdout.
  const ToolRun missing = run({"--convert", path("missing.csv"), out});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
}

// A usage error exits with 2, prints nothing on stdout, and puts the usage text plus the offending
// token on stderr.
TEST_F(SurfaceToolTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of the error output
  };
  // --convert needs two non-empty paths. Options need exact value counts: --feed two, --inc two,
  // --edge_gap_size four. --inc and --module_mn need integers, so 30.5 is refused. A third
  // positional path is reported by name.
  const Case cases[] = {
      {{"--convert"}, "--convert requires both input_csv and output_csv"},
      {{"--convert", "in.csv"}, "--convert requires both input_csv and output_csv"},
      {{"--convert", "", "out.txt"}, "--convert requires both input_csv and output_csv"},
      {{"--bogus"}, "--bogus"},
      {{"--feed", "1"}, "--feed"},
      {{"--inc", "30"}, "--inc"},
      {{"--edge_gap_size", "1", "2", "3"}, "--edge_gap_size"},
      {{"--inc", "30.5", "0"}, "--inc"},
      {{"--module_mn", "two", "1"}, "--module_mn"},
      {{"--freq", "x"}, "--freq"},
      {{"--freq"}, "--freq"},
      {{"a", "b", "c"}, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(SurfaceToolTest, ComputationFailureIsAFailureStatus) {
  // A zero frequency or zero modules gets past parsing but fails in the computation. That gives
  // status 1 instead of 2, and no timing line.
  for (const auto& args : {std::vector<std::string>{"--freq", "0"}, {"--module_mn", "0", "1"}}) {
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ValueError"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("程式執行時間"), std::string::npos);
  }
}

TEST_F(SurfaceToolTest, HelpListsTheOptions) {
  // Help text goes to stdout with status 0.
  const ToolRun r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"freq with GHz", "incident/reflection feed_distance with m", "mxn modules",
                           "Gap size(L, R, U, D) between modules", "Convert CSV file", "Path to the input CSV file",
                           "Path to the output CSV file"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST_F(SurfaceToolTest, ExecutableRunsFromTheBuildTree) {
  // SURFACE_PATTERNS_EXE names the built executable. The single quotes keep a path with spaces as
  // one shell word, and 2>&1 folds stderr into the captured text.
  const std::string cmd = std::string("'") + SURFACE_PATTERNS_EXE + "' --inc 30 0 --module_mn 2 1 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  // pclose returns a wait status, which WIFEXITED and WEXITSTATUS decode into the exit code.
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out.substr(0, out.find('\n')), "(30, 0) -> (0, 0) with 2x1 modules");

  // With only one path, --convert exits with 2 from the real executable as well. Its output is
  // discarded.
  const int bad = std::system((std::string("'") + SURFACE_PATTERNS_EXE + "' --convert x >/dev/null 2>&1").c_str());
  ASSERT_TRUE(WIFEXITED(bad));
  EXPECT_EQ(WEXITSTATUS(bad), 2);
}
