// Calibration file search and parsing: header and row rules, failures that
// must leave the manager untouched, the JSON twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/cali_fixture.hpp"
#include "core/fs_util.hpp"
#include "vaqdev/tables/cali_table_manager.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;
using plvcore::testing::CaliBuilder;
using plvcore::testing::Row;

namespace {

using plvcore::testing::layout;

// Returns the rows with every row whose first field equals key removed; each row must have at
// least one field, since its first one is read.
std::vector<Row> without(std::vector<Row> rows, const std::string& key) {
  std::erase_if(rows, [&](const Row& r) { return r.front() == key; });
  return rows;
}

// Inserts `extra` before the first row whose key is `before`.
std::vector<Row> insertBefore(std::vector<Row> rows, const std::string& before, std::vector<Row> extra) {
  // When no row has the key `before`, find_if yields end() and `extra` is appended after the last
  // row, so a misspelt key still gives a table, only with the rows in another place.
  auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.front() == before; });
  rows.insert(it, extra.begin(), extra.end());
  return rows;
}

// Each test gets its own root, whose files() directory is where the managers look for calibration
// files, and its own builder b, whose complete() rows form a valid table that tests copy and
// change.
class CaliParse : public ::testing::Test {
 protected:
  plvcore::testing::TempRoot root;
  CaliBuilder b;
};

// Of the five files only X1_27GHz.csv and X1_28.5GHz.csv count: X12 and X1_foo name other serials,
// and the .json twin is not a frequency source for this list.
TEST_F(CaliParse, FileSearchMatchesSerialLiterallyAndListsFrequencies) {
  root.write("X1_27GHz.csv", "");
  root.write("X1_28.5GHz.csv", "");
  root.write("X12_28GHz.csv", "");     // another device whose serial extends ours
  root.write("X1_foo_28GHz.csv", "");  // serial "X1_foo"
  root.write("X1_28.5GHz.json", "");
  CalibrationTableManager m("X1", 28.5, layout(1, 1, 4));
  EXPECT_EQ(Value(m.freqList()), Value::list({27.0, 28.5}));
  EXPECT_EQ(m._searchCaliFile(), Value(root.files() + "/X1_28.5GHz.csv"));

  // The list is built from the files, not from the manager's own frequency: at 28 no X1_28GHz.csv
  // exists, so the search reports false while both found frequencies are still listed.
  CalibrationTableManager at28("X1", 28, layout(1, 1, 4));
  EXPECT_EQ(at28._searchCaliFile(), Value(false));
  EXPECT_EQ(Value(at28.getFrequencyList().RetData), Value::list({27.0, 28.5}));

  // "*" in a serial number is a character, not a pattern.
  root.write("XA_28GHz.csv", "");
  // XA_28GHz.csv would match if "X*" were a wildcard; an empty list and a false location check
  // show that the serial is compared as plain text.
  CalibrationTableManager star("X*", 28, layout(1, 1, 4));
  EXPECT_TRUE(star.freqList().empty());
  EXPECT_FALSE(star.checkCaliTableLocation().RetData.asBool());
}

TEST_F(CaliParse, IntegerFrequencyMatchesBothSpellings) {
  root.write("X_28.0GHz.csv", "");
  root.write("X_28GHz.csv", "");
  CalibrationTableManager m("X", 28, layout(1, 1, 4));
  // Both spellings read as 28.0 and both stay in the list, so the list is not deduplicated; the
  // search still returns a path as text.
  EXPECT_EQ(Value(m.freqList()), Value::list({28.0, 28.0}));
  EXPECT_TRUE(m._searchCaliFile().isText());
}

TEST_F(CaliParse, SerialNumbersThatAreNoFileNamePartAreRefused) {
  // Path separators, ".." components, an empty serial and a newline all make a serial unusable
  // inside a file name, and the constructor throws ValueError for each.
  for (const char* bad : {"../x", "a/b", "..", "", "a\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(CalibrationTableManager(bad, 28, layout(1, 1, 4)), ValueError);
  }
  // The length 3 is given explicitly because a C string would end at the NUL byte and leave only
  // "a".
  EXPECT_THROW(CalibrationTableManager(std::string("a\0b", 3), 28, layout(1, 1, 4)), ValueError);
}

TEST_F(CaliParse, NoFilesForTheDevice) {
  // Without any file the location check is false and the list empty; parse then fails with the
  // path error, and the version query, having no table, reports the incomplete-table code.
  CalibrationTableManager m("SN1", 28, layout(1, 1, 4));
  EXPECT_FALSE(m.checkCaliTableLocation().RetData.asBool());
  EXPECT_EQ(m.getFrequencyList().RetData, Value(List{}));
  RetType r = m.parse(28);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_CALI_PATH);
  EXPECT_EQ(r.msg(), "Can not find file for Cali table");
  EXPECT_EQ(m.queryCaliTableVer().RetCode, RetCode::ERROR_BF_CALI_INCOMPLTE);
  EXPECT_EQ(m.queryCaliTableVer().msg(), "Can not found any calibration table");
}

// layout(2, 1, 2) must match the builder's two boards of two channels for the complete table to
// parse.
TEST_F(CaliParse, CompleteTableIsStoredTyped) {
  b.boards = 2;
  b.channels = 2;
  root.write(b.fileName("28"), CaliBuilder::text(b.complete()));
  CalibrationTableManager m("SN1", 28, layout(2, 1, 2));
  ASSERT_TRUE(m.parse(28).ok());
  const auto& t = m.localTable();
  EXPECT_EQ(t.header.at("VER"), "3.0.0");
  EXPECT_EQ(m.queryCaliTableVer().RetData, Value("3.0.0"));
  // DR fields run from the last mode back: RX first.
  ASSERT_TRUE(t.dr);
  EXPECT_EQ(t.dr->begin()->first, "RX");
  EXPECT_EQ(t.dr->at("RX"), (std::vector<double>{-12, -6}));
  EXPECT_EQ(t.dr->at("TX"), (std::vector<double>{-10, -5}));
  // Parsed sections are reached by board and mode names; offsets are then keyed by chip name and
  // channel name.
  const auto& tx2 = t.mode("BOARD_2", "TX");
  EXPECT_EQ(tx2.offsets.at("OFFSET_CHIP_1").at("CHANNEL_2"), 3);  // board 2's second channel
  EXPECT_EQ(t.mode("BOARD_1", "RX").offsets.at("OFFSET_CHIP_1").at("CHANNEL_1"), 100);
  EXPECT_EQ(*tx2.comdr, (std::vector<double>{-9.5, -2.0}));  // empty fields dropped
  // TC values, TEMPADC and the COM step ranges are kept as their text, unlike DR and COMDR, which
  // become doubles.
  EXPECT_EQ(*tx2.tc, (std::vector<std::string>{"12", "-3"}));
  EXPECT_EQ(*t.mode("BOARD_2", "RX").tc, (std::vector<std::string>{"7", "0"}));
  EXPECT_EQ(*tx2.tempadc, "37");
  EXPECT_EQ(tx2.comstepdr->at("COM_2"), (std::vector<std::string>{"6.0", "-4.0"}));
  // gain -3.5 -> -35, phase "90" -> 90.
  EXPECT_EQ(tx2.data.at("DATA_CHIP_1").at("COM_1").at("2_-35_90"), (CaliDataRecord{212, 1, 0.5, -1.5}));
  // path_cali records the file the table was read from.
  EXPECT_EQ(m.path_cali(), root.files() + "/SN1_28GHz.csv");
}

// Every case starts from a complete, valid table and changes it.
struct RowCase {
  const char* name;
  // Receives a fresh builder, so a case may change header fields such as ver, sn or fcenter before
  // calling complete().
  std::function<std::vector<Row>(CaliBuilder&)> rows;
  RetCode code;
  // Expected message text, checked only when code is not OK.
  const char* msg;
};

TEST_F(CaliParse, RowRulesAndTheirFailures) {
  const std::vector<RowCase> cases = {
      {"missing END", [](CaliBuilder& c) { return without(c.complete(), "END"); }, RetCode::ERROR_BF_CALI_PARSE,
       "cali file is broken"},
      {"END anywhere completes",
       [](CaliBuilder& c) {
         auto r = without(c.complete(), "END");
         // END placed among the first rows instead of last still gives OK.
         r.insert(r.begin() + 5, Row{"END"});
         return r;
       },
       RetCode::OK, ""},
      {"version 10.0.0 is newer than 2.0.0",
       [](CaliBuilder& c) {
         // Compared as text, "10.0.0" would sort below "2.0.0"; the expected OK shows versions are
         // compared as numbers.
         c.ver = "10.0.0";
         return c.complete();
       },
       RetCode::OK, ""},
      {"version 2.0 is too low only numerically",
       [](CaliBuilder& c) {
         // 1.9.9 is rejected with the generic broken-file message, while 3.0.0 and 10.0.0 pass.
         c.ver = "1.9.9";
         return c.complete();
       },
       RetCode::ERROR_BF_CALI_PARSE, "cali file is broken"},
      {"wrong SN", [](CaliBuilder& c) {
         auto r = c.complete();
         // Row index 2 of the builder's output is taken to be the SN header row; its value is
         // replaced so the serial no longer matches the manager's SN1.
         r[2] = {"SN", "OTHER"};
         return r;
       }, RetCode::ERROR_BF_CALI_PARSE, "cali file is broken"},
      {"FCENTER 28.0 matches 28",
       [](CaliBuilder& c) {
         // FCENTER is compared as a number, so "28.0" matches the manager's 28 while "27" does
         // not.
         c.fcenter = "28.0";
         return c.complete();
       },
       RetCode::OK, ""},
      {"wrong frequency",
       [](CaliBuilder& c) {
         c.fcenter = "27";
         return c.complete();
       },
       RetCode::ERROR_BF_CALI_PARSE, "cali file is broken"},
      {"failed check is reported when END came first",
       [](CaliBuilder& c) {
         // The same wrong SN as above, but with END moved up to row index 4: the test expects the
         // incomplete-table code and "Wrong SN!" instead of the generic broken-file message, so
         // where END sits changes which failure is reported.
         c.sn = "OTHER";
         auto r = without(c.complete(), "END");
         r.insert(r.begin() + 4, Row{"END"});
         return r;
       },
       RetCode::ERROR_BF_CALI_INCOMPLTE, "Wrong SN!"},
      {"two DR rows",
       [](CaliBuilder& c) { return insertBefore(c.complete(), "OFFSET_TX", {CaliBuilder::dr("1", "2", "3", "4")}); },
       RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
      {"repeated COMDR for a board and mode",
       [](CaliBuilder& c) {
         // A second COMDR row for TX on board 1 stores the same leaf again, which is refused
         // rather than replacing the first.
         return insertBefore(c.complete(), "END", {CaliBuilder::range("COMDR", "TX", 1, {"1", "2"})});
       },
       RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
      {"short OFFSET row",
       [](CaliBuilder& c) {
         auto r = c.complete();
         // Dropping the last field leaves three channel values for the four channels of layout(1,
         // 1, 4); the next case shows an extra fifth value is accepted.
         for (auto& row : r)
           if (row.front() == "OFFSET_TX") row.pop_back();
         return r;
       },
       RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
      {"long OFFSET row is fine",
       [](CaliBuilder& c) {
         auto r = c.complete();
         for (auto& row : r)
           if (row.front() == "OFFSET_TX") row.push_back("99");
         return r;
       },
       RetCode::OK, ""},
      {"non-numeric offset",
       [](CaliBuilder& c) {
         auto r = c.complete();
         // Offsets must be integers: "1.5" fails where a whole number passes.
         for (auto& row : r)
           if (row.front() == "OFFSET_RX") row[1] = "1.5";
         return r;
       },
       RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
      {"TC before the board has both modes",
       [](CaliBuilder& c) {
         // With both OFFSET rows removed, board 9 has only the TX mode made by its COMDR row when
         // its TC row arrives, which the test expects to fail.
         auto r = without(without(c.complete(), "OFFSET_TX"), "OFFSET_RX");
         return insertBefore(r, "COMDR", {CaliBuilder::range("COMDR", "TX", 9, {"1", "2"}),
                                           CaliBuilder::tc(9, "1", "2", "3", "4")});
       },
       RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
      {"DATA for a board no row made",
       [](CaliBuilder& c) {
         // Board 7 was never created by an earlier row, so its DATA row has nowhere to go.
         return insertBefore(c.complete(), "END",
                             {CaliBuilder::data("TX", 7, 1, 1, "0", "0", 1, {"1", "2", "0.5", "0.5"})});
       },
       RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
      {"DATA with a float step",
       [](CaliBuilder& c) {
         // The first range value is the step and must be an integer; "1.5" fails.
         return insertBefore(c.complete(), "END",
                             {CaliBuilder::data("TX", 1, 1, 1, "0", "0", 1, {"1.5", "2", "0.5", "0.5"})});
       },
       RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
      {"header missing at the check",
       [](CaliBuilder& c) { return without(c.complete(), "FCENTER"); }, RetCode::ERROR_BF_CALI_PARSE,
       "parse exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder per case keeps changes one case's rows function makes from reaching the next
    // case.
    CaliBuilder cb;
    auto rows = c.rows(cb);
    root.write("SN1_28GHz.csv", CaliBuilder::text(rows));
    CalibrationTableManager m("SN1", 28, layout(1, 1, 4));
    RetType r = m.parse(28);
    EXPECT_EQ(r.RetCode, c.code) << r.str();
    if (c.code != RetCode::OK) {
      EXPECT_EQ(r.msg(), c.msg);
      EXPECT_TRUE(m.localTable().empty());  // nothing of a failed parse is kept
    }
  }
}

// A leaf stored twice names the key and the value in its text form, with the
// trace, and the parse then fails with "parse exception".
TEST_F(CaliParse, RepeatedEntryNamesKeyAndValue) {
  struct Case {
    const char* name;
    std::string before;
    Row extra;
    std::string key, value;
  };
  // Values appear in the Python-style text of the stored type: DR and COMDR as lists of floats, TC
  // and COM step ranges as lists of quoted strings, single values bare; a second OFFSET_TX row
  // names the channel key CHANNEL_1 with its new value.
  const Case cases[] = {
      {"second DR row", "OFFSET_TX", CaliBuilder::dr("1", "2", "3", "4"), "RX", "[1.0, 2.0]"},
      {"header row twice", "DR", {"VER", "9.9"}, "VER", "9.9"},
      {"second OFFSET_TX row", "COMDR", b.offset("TX", 5), "CHANNEL_1", "5"},
      {"COMDR twice", "END", CaliBuilder::range("COMDR", "TX", 1, {"1", "2"}), "COMDR", "[1.0, 2.0]"},
      {"TEMPADC twice", "END", CaliBuilder::tempadc(1, "40"), "TEMPADC", "40"},
      {"TC twice", "END", CaliBuilder::tc(1, "1", "2", "3", "4"), "TC", "['1', '2']"},
      {"COM step twice", "END", CaliBuilder::comstep("TX", 1, 1, "3.0", "-1.0"), "COM_1", "['3.0', '-1.0']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures log lines for this iteration only, so the counts below start from zero for each
    // case.
    plvcore::testing::LogCapture logs;
    root.write("SN1_28GHz.csv", CaliBuilder::text(insertBefore(b.complete(), c.before, {c.extra})));
    CalibrationTableManager m("SN1", 28, layout(1, 1, 4));
    EXPECT_EQ(m.parse(28), RetType(RetCode::ERROR_BF_CALI_PARSE, "parse exception"));
    // Exactly one line names a duplicate, so parsing stops at the first repeated entry instead of
    // logging each later one.
    EXPECT_EQ(logs.count("error|CaliTbl|__updateDict exception with key:" + c.key + ", value:" + c.value + "\n"), 1u);
    EXPECT_EQ(logs.count("error|CaliTbl|__updateDict exception with key:"), 1u);
    EXPECT_EQ(logs.count("error|CaliTbl|parse exception\n"), 1u);
    EXPECT_EQ(logs.count(": __updateDict exception\n"), 1u);  // the failure the parse reports
  }
}

TEST_F(CaliParse, DataRowsKeyNegativeGainsAndLaterDuplicatesWin) {
  // Two RX DATA rows for the same board, chip and step: gain "-2.55" becomes -25 and both phases
  // "045" and "45" become 45, so both keys are "3_-25_45" and the second row's record replaces the
  // first.
  auto rows = insertBefore(b.complete(), "END",
                           {CaliBuilder::data("RX", 1, 1, 3, "-2.55", "045", 1, {"1", "1", "0.1", "0.1"}),
                            CaliBuilder::data("RX", 1, 1, 3, "-2.55", "45", 1, {"2", "2", "0.2", "0.2"})});
  root.write(b.fileName("28"), CaliBuilder::text(rows));
  CalibrationTableManager m("SN1", 28, layout(1, 1, 4));
  ASSERT_TRUE(m.parse(28).ok());
  EXPECT_EQ(m.localTable().mode("BOARD_1", "RX").data.at("DATA_CHIP_1").at("COM_1").at("3_-25_45"),
            (CaliDataRecord{2, 2, 0.2, 0.2}));
}

TEST_F(CaliParse, NulBytesAndQuotedFieldsReadLikePlainText) {
  std::string plain = CaliBuilder::text(b.complete());
  std::string nul;
  // Every byte except CR and LF is followed by a NUL byte; the parse must read this text as if the
  // NULs were not there.
  for (char c : plain) {
    nul += c;
    if (c != '\r' && c != '\n') nul += '\0';
  }
  // A quoted field with a comma in a column that is not read.
  auto quoted = b.complete();
  // Only DATA rows get the quoted field, placed at field index 2.
  for (auto& r : quoted)
    if (r.front() == "DATA") r[2] = "a,\"b\"";
  for (const auto& text : {nul, CaliBuilder::text(quoted)}) {
    root.write(b.fileName("28"), text);
    CalibrationTableManager m("SN1", 28, layout(1, 1, 4));
    ASSERT_TRUE(m.parse(28).ok());
    // The reference comes from parsing the plain text with a second manager; because this lambda
    // rewrites the calibration file, each iteration writes its own text again first.
    EXPECT_EQ(m.localTable().toJsonText(), [&] {
      root.write(b.fileName("28"), plain);
      CalibrationTableManager p("SN1", 28, layout(1, 1, 4));
      EXPECT_TRUE(p.parse(28).ok());
      return p.localTable().toJsonText();
    }());
  }
}

// Frequency 29 has a file lacking END, and 30 has no file at all.
TEST_F(CaliParse, FailedParseKeepsPreviousFrequencyTableAndCaches) {
  root.write(b.fileName("28"), CaliBuilder::text(b.complete()));
  CaliBuilder broken = b;
  broken.fcenter = "29";
  root.write(broken.fileName("29"), CaliBuilder::text(without(broken.complete(), "END")));
  CalibrationTableManager m("SN1", 28, layout(1, 1, 4));
  ASSERT_TRUE(m.parse(28).ok());
  // Snapshot of the 28 GHz COM ranges, compared after both failed parses.
  Value comdr = m.getCOMDR().RetData;

  // The failed parse of 29 leaves frequency, path, header and COMDR as they were for 28.
  EXPECT_EQ(m.parse(29).msg(), "cali file is broken");
  EXPECT_EQ(m.freq(), Value(28));
  EXPECT_EQ(m.path_cali(), root.files() + "/SN1_28GHz.csv");
  EXPECT_EQ(m.localTable().header.at("FCENTER"), "28");
  EXPECT_EQ(m.getCOMDR().RetData, comdr);

  // A missing file fails with the path error and likewise keeps the 28 GHz table.
  EXPECT_EQ(m.parse(30).RetCode, RetCode::ERROR_BF_CALI_PATH);
  EXPECT_EQ(m.freq(), Value(28));
  EXPECT_FALSE(m.localTable().empty());
}

TEST_F(CaliParse, StreamParseChecksTheManagersFrequency) {
  // With a stream the header's FCENTER is checked against the manager's own 28, so the 28 text
  // passes and a stream claiming 29 fails.
  CalibrationTableManager m("SN1", 28, layout(1, 1, 4), false, std::string("client"));
  std::istringstream s(CaliBuilder::text(b.complete()));
  EXPECT_TRUE(m.parse(99, &s).ok());  // freq argument unused with a stream
  EXPECT_EQ(m.localTable().header.at("SN"), "SN1");
  CaliBuilder other = b;
  other.fcenter = "29";
  std::istringstream s2(CaliBuilder::text(other.complete()));
  EXPECT_EQ(m.parse(29, &s2).RetCode, RetCode::ERROR_BF_CALI_PARSE);
}

TEST_F(CaliParse, JsonTwinIsWrittenAfterSuccessOnlyAndReadsBack) {
  const std::string csv = root.write(b.fileName("28"), CaliBuilder::text(b.complete()));
  const std::string twin = root.files() + "/SN1_28GHz.json";
  {
    CaliBuilder broken = b;
    root.write(b.fileName("28"), CaliBuilder::text(without(broken.complete(), "END")));
    CalibrationTableManager m("SN1", 28, layout(1, 1, 4));
    // The third argument true asks for the twin to be written on success.
    EXPECT_FALSE(m.parse(28, nullptr, true).ok());
    EXPECT_FALSE(std::filesystem::exists(twin));
    root.write(b.fileName("28"), CaliBuilder::text(b.complete()));
  }
  CalibrationTableManager m("SN1", 28, layout(1, 1, 4));
  ASSERT_TRUE(m.parse(28, nullptr, true).ok());
  ASSERT_TRUE(std::filesystem::exists(twin));
  const std::string text = fsutil::readFile(twin);
  // Python-style layout, ints and floats kept apart, keys in stored order.
  EXPECT_EQ(text.substr(0, 60), "{\n    \"VER\": \"3.0.0\",\n    \"REALVER\": \"r1\",\n    \"SN\": \"SN1\",\n");
  // Indentation is four spaces per level, so DR's RX items sit at twelve spaces; the values are
  // written as floats.
  EXPECT_NE(text.find("\"RX\": [\n            -12.0,\n            -6.0\n        ]"), std::string::npos);
  // Offsets are written as integers, "0" and not "0.0".
  EXPECT_NE(text.find("\"CHANNEL_1\": 0,"), std::string::npos);

  // With the CSV gone, parseRawJson must rebuild the same table from the twin alone; the extra 27
  // GHz twin shows the frequency list now comes from .json files.
  std::filesystem::remove(csv);
  root.write("SN1_27GHz.json", "{}");
  CalibrationTableManager fromJson("SN1", 28, layout(1, 1, 4));
  ASSERT_TRUE(fromJson.parseRawJson().ok());
  EXPECT_EQ(fromJson.localTable().toJsonText(), text);
  EXPECT_EQ(Value(fromJson.getFrequencyList().RetData), Value::list({27.0, 28.0}));
  EXPECT_EQ(fromJson.getCOMDR().RetData, m.getCOMDR().RetData);

  CalibrationTableManager at29("SN1", 29, layout(1, 1, 4));
  // No 29 GHz twin exists, so parseRawJson at 29 reports "cali file error".
  EXPECT_EQ(at29.parseRawJson().msg(), "cali file error");
}

TEST_F(CaliParse, ValuesWithoutAJsonFormFailTheParseAndKeepTheOldTableAndTwin) {
  // Numbers JSON cannot hold and text that is not UTF-8: refused whole, so
  // the twin stays readable and the table in use stays the old one.
  struct Case {
    const char* name;
    const char* key;
    // Index within the row keyed `key` of the field that value replaces.
    std::size_t field;
    std::string value;
  } cases[] = {
      {"nan in a data record", "DATA", 19, "nan"},
      {"inf in a gain range", "DR", 1, "-inf"},
      {"1e400 in a COM range", "COMDR", 5, "1e400"},
      {"non-UTF-8 TEMPADC", "TEMPADC", 4, "3\xff" "7"},
      {"non-UTF-8 TC", "TC", 4, "1\xc3"},
      {"non-UTF-8 REALVER", "REALVER", 1, "r\xe9" "v"},
      {"non-UTF-8 COM step range", "COMSTEPDR", 8, "\x80"},
  };
  const std::string good = CaliBuilder::text(b.complete());
  const std::string twin = root.files() + "/SN1_28GHz.json";
  // Each case first parses the good file with a twin, then corrupts one field: the parse must fail
  // as "parse exception" without throwing, leave table and twin byte for byte as before, refuse
  // the same rows from a stream, and the old twin must still parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(b.fileName("28"), good);
    CalibrationTableManager m("SN1", 28, layout(1, 1, 4));
    ASSERT_TRUE(m.parse(28, nullptr, true).ok());
    const std::string before = fsutil::readFile(twin);
    auto rows = b.complete();
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.front() == c.key; });
    ASSERT_NE(it, rows.end());
    // at() throws if the builder's row has no field at that index.
    it->at(c.field) = c.value;
    root.write(b.fileName("28"), CaliBuilder::text(rows));
    RetType r;
    EXPECT_NO_THROW(r = m.parse(28, nullptr, true));
    EXPECT_EQ(r, RetType(RetCode::ERROR_BF_CALI_PARSE, "parse exception"));
    EXPECT_EQ(m.localTable().toJsonText(), before);
    EXPECT_EQ(fsutil::readFile(twin), before);
    std::istringstream stream(CaliBuilder::text(rows));
    EXPECT_EQ(m.parse(28, &stream).RetCode, RetCode::ERROR_BF_CALI_PARSE);
    EXPECT_TRUE(m.parseRawJson().ok());
  }
  // A twin that is not JSON (as an older writer left it) is an error of the
  // library's own kind, never the JSON parser's.
  root.write("SN1_28GHz.json", "{\"VER\": nan}");
  CalibrationTableManager m("SN1", 28, layout(1, 1, 4));
  // "nan" is not a JSON literal, so this twin cannot be read and the test expects ValueError.
  EXPECT_THROW(m.parseRawJson(), ValueError);
}

TEST_F(CaliParse, TwinPathChangesOnlyTheExtension) {
  plvcore::testing::TempRoot csvRoot;  // a files directory whose path holds "csv" elsewhere too
  CaliBuilder c;
  // The serial starts with "csv", so only the final ".csv" may turn into ".json"; the twin must be
  // csvSN_28GHz.json.
  c.sn = "csvSN";
  std::filesystem::create_directories(csvRoot.files());
  csvRoot.write(c.fileName("28"), CaliBuilder::text(c.complete()));
  CalibrationTableManager m("csvSN", 28, layout(1, 1, 4));
  ASSERT_TRUE(m.parse(28, nullptr, true).ok());
  EXPECT_TRUE(std::filesystem::exists(csvRoot.files() + "/csvSN_28GHz.json"));
  EXPECT_TRUE(m.parseRawJson().ok());
}

}  // namespace
