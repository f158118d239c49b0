#include <gtest/gtest.h>

#include <filesystem>

#include "core/csv.hpp"
#include "core/fs_util.hpp"

using namespace plvcore;
namespace fs = std::filesystem;

TEST(Csv, ParsesQuotedFieldsLineEndingsAndBlankLines) {
  using R = std::vector<csv::Row>;
  struct C {
    const char* text;
    R rows;
  } cases[] = {
      {"a,b\r\nc,d\n", R{{"a", "b"}, {"c", "d"}}},
      {"a,,b", R{{"a", "", "b"}}},
      {"\"x,y\",\"q\"\"t\"\n", R{{"x,y", "q\"t"}}},
      {"\"multi\nline\",z\n", R{{"multi\nline", "z"}}},
      {"a\n\nb\n", R{{"a"}, {}, {"b"}}},
      {"a,\n", R{{"a", ""}}},
      {"ab\"c,d", R{{"ab\"c", "d"}}},
      {"x\ry", R{{"x"}, {"y"}}},
  };
  for (auto& c : cases) EXPECT_EQ(csv::parse(c.text), c.rows) << c.text;
}

TEST(Csv, StripsNulOnRequestAndNamesLineInErrors) {
  std::string withNul("a\0b,c\n", 6);
  EXPECT_EQ(csv::parse(withNul, "f.csv", {.stripNul = true}), (std::vector<csv::Row>{{"ab", "c"}}));
  try {
    csv::parse("ok\nok\n\"open,x\n", "cal.csv");
    FAIL() << "expected CsvError";
  } catch (const csv::CsvError& e) {
    EXPECT_EQ(e.line(), 3u);
    EXPECT_EQ(std::string(e.what()).rfind("cal.csv:3: ", 0), 0u) << e.what();
  }
}

TEST(Csv, WriteQuotesOnlyWhatNeedsItAndRoundTrips) {
  std::vector<csv::Row> rows{{"plain", "with,comma", "q\"uote", "line\nbreak", ""}};
  std::string text = csv::format(rows);
  EXPECT_EQ(text, "plain,\"with,comma\",\"q\"\"uote\",\"line\nbreak\",\r\n");
  EXPECT_EQ(csv::parse(text), rows);
}

TEST(FsUtil, AtomicWriteReplacesWholeOrLeavesOldFile) {
  fs::path dir = fs::temp_directory_path() / ("plv_fs_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string f = (dir / "t.txt").string();
  fsutil::atomicWrite(f, "first");
  fsutil::atomicWrite(f, "second");
  EXPECT_EQ(fsutil::readFile(f), "second");
  // A directory where the file should be: the write fails, nothing is left behind.
  fs::create_directories(dir / "blocked");
  EXPECT_THROW(fsutil::atomicWrite((dir / "blocked").string(), "x"), OSError);
  EXPECT_TRUE(fs::is_directory(dir / "blocked"));
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().find(".tmp") != std::string::npos;
  EXPECT_EQ(n, 0u);
  EXPECT_THROW(fsutil::readFile((dir / "missing").string()), OSError);
  fs::remove_all(dir);
}

TEST(FsUtil, FileNamePartsAndWildcards) {
  for (const char* ok : {"SN123", "KELVO_a b", "x.y"}) EXPECT_TRUE(fsutil::isPlainFileNamePart(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "..x", std::string("a\0b", 3), "a\nb"})
    EXPECT_FALSE(fsutil::isPlainFileNamePart(bad)) << bad;
  EXPECT_THROW(fsutil::requirePlainFileNamePart("../etc", "serial number"), ValueError);
  EXPECT_TRUE(fsutil::wildcardMatch("X1_*GHz.csv", "X1_28GHz.csv"));
  EXPECT_FALSE(fsutil::wildcardMatch("X1_*GHz.csv", "X12_28GHz.csv"));
  EXPECT_TRUE(fsutil::wildcardMatch("[a]*", "[a]b"));  // brackets are literal
  EXPECT_FALSE(fsutil::wildcardMatch("[a]*", "ab"));
  EXPECT_TRUE(fsutil::isInside("/w/files", "/w/files/x.csv"));
  EXPECT_FALSE(fsutil::isInside("/w/files", "/w/files/../x.csv"));
  EXPECT_FALSE(fsutil::isInside("/w/files", "/w/files"));
}
