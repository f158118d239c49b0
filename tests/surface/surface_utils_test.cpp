// Pattern rotation, CSV conversion and clip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vaqdev/surface/surface_patterns.hpp"

namespace sp = plvcore::surface;
namespace fs = std::filesystem;
using plvcore::List;
using plvcore::Value;

namespace {

using IntPattern = std::vector<std::vector<int>>;

// Builds a Value list of int lists from a plain pattern, so each case can be checked through both
// the typed overload and the Value overload.
Value toVal(const IntPattern& p) {
  List rows;
  for (const auto& r : p) rows.emplace_back(List(r.begin(), r.end()));
  return Value(std::move(rows));
}

class TempDir {
 public:
  // Removes any leftovers from an earlier run before creating the directory. The destructor
  // removes it again.
  TempDir() {
    path_ = fs::temp_directory_path() / ("surface_utils_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    const auto p = path_ / name;
    // Binary mode keeps bytes such as "\r\n" exactly as given on every platform.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string readAll(const std::string& path) {
  // Reads the raw bytes back, so the checks see exactly what convert_csv wrote.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TEST(SurfaceRotate, TurnsCounterClockwise) {
  struct Case {
    IntPattern in;
    std::int64_t n;
    IntPattern out;
  };
  const IntPattern p23{{1, 2, 3}, {4, 5, 6}};
  // One turn moves the last column to the top, e.g. {{1,2,3},{4,5,6}} becomes {{3,6},{2,5},{1,4}}.
  // Positive counts act modulo 4, so 5 and 1000000000001 each act as one turn, while 0 and -3
  // leave the pattern as it is. Ragged rows keep only as many columns as the shortest row, and an
  // empty row gives an empty result.
  const Case cases[] = {
      {p23, 1, {{3, 6}, {2, 5}, {1, 4}}},
      {p23, 2, {{6, 5, 4}, {3, 2, 1}}},
      {p23, 3, {{4, 1}, {5, 2}, {6, 3}}},
      {p23, 4, p23},
      {p23, 0, p23},
      {p23, -3, p23},
      {p23, 5, {{3, 6}, {2, 5}, {1, 4}}},
      {p23, 1000000000001, {{3, 6}, {2, 5}, {1, 4}}},
      {{{1, 2, 3}, {4, 5}}, 1, {{2, 5}, {1, 4}}},  // only as many columns as the shortest row
      {{{1, 2, 3}, {4, 5}}, 0, {{1, 2, 3}, {4, 5}}},
      {{{1, 2, 3}, {}}, 1, {}},
      {{}, 1, {}},
      {{{7}}, 3, {{7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << toVal(c.in).repr() << " n=" << c.n);
    EXPECT_EQ(sp::rotate_pattern_90(c.in, c.n), c.out);
    // The Value overload must agree with the typed one on every case.
    EXPECT_EQ(sp::rotate_pattern_90(toVal(c.in), Value(c.n)), toVal(c.out));
  }
}

TEST(SurfaceRotate, LeavesTheInputAlone) {
  const Value in = toVal({{1, 0}, {0, 0}});
  const Value copy = in;
  // Without a count the rotation turns once: {{1,0},{0,0}} becomes {{0,0},{1,0}}.
  const Value out = sp::rotate_pattern_90(in);
  EXPECT_EQ(in, copy);
  EXPECT_EQ(out, toVal({{0, 0}, {1, 0}}));
  // Rows given as tuples are accepted; the rows of the result are lists.
  const Value tupleRows = Value::list({Value::tuple({1, 2}), Value::tuple({3, 4})});
  EXPECT_EQ(sp::rotate_pattern_90(tupleRows), toVal({{2, 4}, {1, 3}}));
}

TEST(SurfaceRotate, RefusesWhatIsNotAPatternOrACount) {
  // The outer container must be a list. A tuple of rows is refused with a message naming the
  // pattern, unlike tuple rows inside a list.
  const Value tuplePattern = Value::tuple({Value::list({1, 2}), Value::list({3, 4})});
  try {
    sp::rotate_pattern_90(tuplePattern);
    ADD_FAILURE() << "a tuple of rows was accepted";
  } catch (const plvcore::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("pattern"), std::string::npos) << e.what();
  }
  // A string pattern, a float or string count, and a flat list of numbers all raise TypeError.
  EXPECT_THROW(sp::rotate_pattern_90(Value("[[1]]")), plvcore::TypeError);
  EXPECT_THROW(sp::rotate_pattern_90(toVal({{1}}), Value(1.0)), plvcore::TypeError);
  EXPECT_THROW(sp::rotate_pattern_90(toVal({{1}}), Value("1")), plvcore::TypeError);
  EXPECT_THROW(sp::rotate_pattern_90(Value::list({1, 2})), plvcore::TypeError);
}

TEST(SurfaceClip, LimitsToTheRange) {
  struct Case {
    double n, lo, hi, want;
  };
  // The upper bound is applied first and the lower bound last. So when lo > hi, as in {2, 4, 3},
  // min(2, 3) gives 2 and max with 4 gives 4, so the lower bound wins.
  const Case cases[] = {{5, 0, 3, 3}, {-1, 0, 3, 0}, {2, 0, 3, 2}, {2, 4, 3, 4}, {3, 0, 3, 3}, {-0.5, -1, 1, -0.5}};
  for (const auto& c : cases) EXPECT_EQ(sp::clip(c.n, c.lo, c.hi), c.want) << c.n << " " << c.lo << " " << c.hi;

  // The chosen argument comes back as it was given.
  const Value r = sp::clip(Value(5), Value(0), Value(3));
  EXPECT_TRUE(r.isInt());
  EXPECT_EQ(r, Value(3));
  const Value f = sp::clip(Value(1), Value(2.5), Value(3));
  EXPECT_TRUE(f.isFloat());
  EXPECT_EQ(f.asFloat(), 2.5);
  EXPECT_THROW(sp::clip(Value("5"), Value(0), Value(3)), plvcore::TypeError);
  // A None bound cannot be compared and raises TypeError.
  EXPECT_THROW(sp::clip(Value(5), Value(), Value(3)), plvcore::TypeError);
}

TEST(SurfaceConvertCsv, WritesNestedListText) {
  TempDir dir;
  struct Case {
    const char* csv;
    const char* text;
  };
  // CRLF line ends and a missing last newline are accepted. A blank line becomes an empty row, an
  // empty file becomes "[]", spaces, signs and quotes around a field are dropped, and 12345678901
  // survives past 32 bits.
  const Case cases[] = {
      {"0,1\n1,0\n", "[[0, 1], [1, 0]]"},
      {"0,1\r\n1,0", "[[0, 1], [1, 0]]"},
      {"0,1\n\n1,0\n", "[[0, 1], [], [1, 0]]"},
      {"", "[]"},
      {" 1 , -2,+3\n\"4\",5\n", "[[1, -2, 3], [4, 5]]"},
      {"12345678901\n", "[[12345678901]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    const auto in = dir.file("in.csv", c.csv);
    const auto out = dir.path("out.txt");
    // Pre-fills the output with longer text, so the check also proves that the file is truncated,
    // not overwritten in place.
    dir.file("out.txt", "previous contents that are longer than the result");
    sp::convert_csv(in, out);
    EXPECT_EQ(readAll(out), c.text);
  }
}

TEST(SurfaceConvertCsv, BadInputLeavesTheOutputUntouched) {
  TempDir dir;
  // Refused inputs: an empty trailing field, a decimal, a letter, an empty middle field, and two
  // numbers separated by a space.
  const char* bad[] = {"0,1,\n", "0,1\n1.5,0\n", "0,x\n", "0,,1\n", "1\n1 2\n"};
  for (const char* content : bad) {
    SCOPED_TRACE(content);
    const auto in = dir.file("in.csv", content);
    const auto out = dir.file("out.txt", "keep me");
    EXPECT_THROW(sp::convert_csv(in, out), plvcore::ValueError);
    // The whole input is parsed before the output is opened, so any refusal leaves the old file
    // intact.
    EXPECT_EQ(readAll(out), "keep me");
  }
  EXPECT_THROW(sp::convert_csv(dir.path("missing.csv"), dir.path("out2.txt")), plvcore::OSError);
  // A missing input raises OSError before any output file is created.
  EXPECT_FALSE(fs::exists(dir.path("out2.txt")));
  // The output path is a directory: cannot be written.
  fs::create_directories(dir.path("sub"));
  EXPECT_THROW(sp::convert_csv(dir.file("ok.csv", "1\n"), dir.path("sub")), plvcore::OSError);
}
