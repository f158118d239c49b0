/*
 * Checks the CSV reader and writer and the file-system helpers. csv::parse turns a whole text into
 * rows, and csv::RowReader yields the same rows one at a time, from a stream or a string_view,
 * together with the line each row starts on. The streaming tests run every input at several block
 * sizes, so reads split the text at awkward points. An unterminated quote must raise CsvError
 * naming the source and the line of the opening quote. csv::format is checked as a round trip
 * through parse, and fsutil's atomic write, name checks, wildcards and containment tests follow.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/csv.hpp"
#include "core/fs_util.hpp"

using namespace plvcore;
namespace fs = std::filesystem;

// Every line ending ends a row: CRLF, LF and a lone CR. A blank line gives a row with no fields, a
// trailing comma gives a final empty field, and a quote inside an unquoted field is kept as text.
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
  // With stripNul the NUL is dropped, which joins a and b into one field.
  EXPECT_EQ(csv::parse(withNul, "f.csv", {.stripNul = true}), (std::vector<csv::Row>{{"ab", "c"}}));
  try {
    csv::parse("ok\nok\n\"open,x\n", "cal.csv");
    FAIL() << "expected CsvError";
  } catch (const csv::CsvError& e) {
    EXPECT_EQ(e.line(), 3u);
    EXPECT_EQ(std::string(e.what()).rfind("cal.csv:3: ", 0), 0u) << e.what();
  }
}

namespace {

struct StreamedRow {
  csv::Row fields;
  std::size_t line;
  bool operator==(const StreamedRow&) const = default;
};

// Lets gtest print rows readably when a comparison fails; the angle brackets make empty fields
// visible.
std::ostream& operator<<(std::ostream& o, const StreamedRow& r) {
  o << r.line << ":[";
  for (const auto& f : r.fields) o << '<' << f << '>';
  return o << ']';
}

// Reads the text through an istringstream in blocks of the given size and collects each row's
// fields with the line it starts on.
std::vector<StreamedRow> readStreamed(const std::string& text, std::size_t block, const csv::ReadOptions& opt) {
  std::istringstream in(text);
  csv::RowReader rd(in, "s.csv", opt, block);
  std::vector<StreamedRow> out;
  while (rd.next()) out.push_back({csv::Row(rd.fields().begin(), rd.fields().end()), rd.line()});
  return out;
}

// Block sizes small enough that every boundary falls inside a quoted field,
// between \r and \n, between a doubled quote's halves and next to a NUL.
constexpr std::size_t kBlocks[] = {1, 2, 3, 5, 7, csv::RowReader::kDefaultBlock};

}  // namespace

TEST(CsvRowReader, StreamsRowsWithTheirLinesWhateverTheBlockSize) {
  using R = std::vector<StreamedRow>;
  struct C {
    const char* name;
    std::string text;
    bool stripNul;
    R rows;
  } cases[] = {
      {"plain and CRLF", "a,b\r\nc,d\r\n", false, R{{{"a", "b"}, 1}, {{"c", "d"}, 2}}},
      {"lone CR and final row without break", "x\ry\r\nz", false, R{{{"x"}, 1}, {{"y"}, 2}, {{"z"}, 3}}},
      {"quoted separator and doubled quotes", "\"x,y\",\"q\"\"t\"\"\"\n", false, R{{{"x,y", "q\"t\""}, 1}}},
      {"line breaks inside quotes count as lines", "\"multi\nline\r\nz\",w\nnext\n", false,
       R{{{"multi\nline\r\nz", "w"}, 1}, {{"next"}, 4}}},
      {"blank lines give rows without fields", "a\n\r\n\nb", false, R{{{"a"}, 1}, {{}, 2}, {{}, 3}, {{"b"}, 4}}},
      {"empty fields kept", ",a,,\n\"\"\n", false, R{{{"", "a", "", ""}, 1}, {{""}, 2}}},
      {"quote inside a plain field is text", "ab\"c,d\n", false, R{{{"ab\"c", "d"}, 1}}},
      {"text after a closing quote joins the field", "\"ab\"c\"d,e\n", false, R{{{"abc\"d", "e"}, 1}}},
      {"NUL stripped everywhere", std::string("\0V\0E\0R\0,\0\"\0a\0,\0b\0\"\0\r\0\n\0x", 25), true,
       R{{{"VER", "a,b"}, 1}, {{"x"}, 2}}},
      {"NUL kept without the option", std::string("a\0b\n", 4), false, R{{{std::string("a\0b", 3)}, 1}}},
      {"NUL between doubled quotes", std::string("\"a\"\0\"b\"\n", 8), true, R{{{"a\"b"}, 1}}},
  };
  for (const auto& c : cases)
    for (std::size_t block : kBlocks)
      EXPECT_EQ(readStreamed(c.text, block, {.stripNul = c.stripNul}), c.rows) << c.name << ", block " << block;
}

TEST(CsvRowReader, OpenQuoteAtTheEndNamesSourceAndTheQuotesLine) {
  struct C {
    const char* name;
    std::string text;
    std::size_t line;
  } cases[] = {
      {"third line", "ok\nok\n\"open,x\n", 3},
      {"after quoted line breaks", "\"a\nb\"\r\n\"c\nd\ne", 3},
      {"after CRLF and CR rows", "a\r\nb\r\n\rc,\"", 4},
  };
  for (const auto& c : cases)
    for (std::size_t block : kBlocks) {
      try {
        readStreamed(c.text, block, {});
        ADD_FAILURE() << c.name << ": expected CsvError";
      } catch (const csv::CsvError& e) {
        EXPECT_EQ(e.line(), c.line) << c.name << ", block " << block;
        EXPECT_EQ(std::string(e.what()).rfind("s.csv:" + std::to_string(c.line) + ": ", 0), 0u) << e.what();
      }
    }
}

// The text holds four rows: k with a doubled-quote field and a trailing empty field, a blank row,
// a quoted field with a line break followed by z and a lone CR, and "last" with no line break.
TEST(CsvRowReader, ReadsLikeWholeTextParse) {
  // The text form and the stream form give the same rows as parse().
  const std::string text = "k,\"a\"\"b\",\r\n\n\"x\ny\",z\rlast";
  const auto whole = csv::parse(text);
  csv::RowReader fromText(std::string_view(text), "t", {});
  std::vector<csv::Row> rows;
  while (fromText.next()) rows.emplace_back(fromText.fields().begin(), fromText.fields().end());
  EXPECT_EQ(rows, whole);
  std::vector<csv::Row> streamed;
  for (const auto& r : readStreamed(text, 3, {})) streamed.push_back(r.fields);
  EXPECT_EQ(streamed, whole);
  EXPECT_EQ(whole.size(), 4u);
}

TEST(CsvRowReader, FailingStreamIsAnOSError) {
  std::istringstream in("a,b\n");
  // The stream is put in a failed state before the first read.
  in.setstate(std::ios::badbit);
  csv::RowReader rd(in, "bad.csv", {});
  EXPECT_THROW(rd.next(), OSError);
}

TEST(Csv, WriteQuotesOnlyWhatNeedsItAndRoundTrips) {
  std::vector<csv::Row> rows{{"plain", "with,comma", "q\"uote", "line\nbreak", ""}};
  std::string text = csv::format(rows);
  // Only fields with a comma, quote or line break are quoted, inner quotes are doubled, the empty
  // field stays bare, and the row ends with CRLF.
  EXPECT_EQ(text, "plain,\"with,comma\",\"q\"\"uote\",\"line\nbreak\",\r\n");
  EXPECT_EQ(csv::parse(text), rows);
}

TEST(FsUtil, AtomicWriteReplacesWholeOrLeavesOldFile) {
  // The directory name carries the process id, so parallel runs do not share it.
  fs::path dir = fs::temp_directory_path() / ("plv_fs_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string f = (dir / "t.txt").string();
  fsutil::atomicWrite(f, "first");
  fsutil::atomicWrite(f, "second");
  EXPECT_EQ(fsutil::readFile(f), "second");
  // A directory where the file should be: the write fails, nothing is left behind.
  fs::create_directories(dir / "blocked");
  // With a directory in the way the write throws OSError and the directory is left as it was.
  EXPECT_THROW(fsutil::atomicWrite((dir / "blocked").string(), "x"), OSError);
  EXPECT_TRUE(fs::is_directory(dir / "blocked"));
  std::size_t n = 0;
  // Counts names containing ".tmp"; none may be left behind by either write.
  for (auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().find(".tmp") != std::string::npos;
  EXPECT_EQ(n, 0u);
  EXPECT_THROW(fsutil::readFile((dir / "missing").string()), OSError);
  fs::remove_all(dir);
}

TEST(FsUtil, FileNamePartsAndWildcards) {
  // Empty names, "." and "..", path separators, a leading "..", a NUL and a line break are all
  // rejected.
  for (const char* ok : {"SN123", "KELVO_a b", "x.y"}) EXPECT_TRUE(fsutil::isPlainFileNamePart(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "..x", std::string("a\0b", 3), "a\nb"})
    EXPECT_FALSE(fsutil::isPlainFileNamePart(bad)) << bad;
  EXPECT_THROW(fsutil::requirePlainFileNamePart("../etc", "serial number"), ValueError);
  EXPECT_TRUE(fsutil::wildcardMatch("X1_*GHz.csv", "X1_28GHz.csv"));
  EXPECT_FALSE(fsutil::wildcardMatch("X1_*GHz.csv", "X12_28GHz.csv"));
  // Only * is a wildcard; brackets match themselves.
  EXPECT_TRUE(fsutil::wildcardMatch("[a]*", "[a]b"));  // brackets are literal
  EXPECT_FALSE(fsutil::wildcardMatch("[a]*", "ab"));
  EXPECT_TRUE(fsutil::isInside("/w/files", "/w/files/x.csv"));
  // A path that leaves through .. is not inside, and neither is the directory itself.
  EXPECT_FALSE(fsutil::isInside("/w/files", "/w/files/../x.csv"));
  EXPECT_FALSE(fsutil::isInside("/w/files", "/w/files"));
}
