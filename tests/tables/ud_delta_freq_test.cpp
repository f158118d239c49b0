// Delta-frequency file of the converter box.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cali_fixture.hpp"
#include "vaqdev/tables/ud_delta_freq.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;

namespace {

// Each case first parses "7" so that a refused or warned parse can be seen keeping the earlier
// value. A U2.csv holding 99 sits next to U1.csv, so reading 99 would mean the manager opened a
// file other than its own serial's.
TEST(UDDeltaFreq, FileCases) {
  struct Case {
    const char* name;
    std::string text;
    RetCode code;
    const char* msg;
    std::int64_t value;  // after parse, starting from 7 read before
  };
  // Accepted input: a first row equal to the serial, "#"-led rows and blank rows are skipped, and
  // then the first field of the next row is the delta, with blanks trimmed. For example,
  // "U1,x\n#note\n\n1500,a,b\n2000\n" gives 1500. Quoted fields, reals and empty fields make the
  // parse fail.
  const std::vector<Case> cases = {
      {"serial, comment, blank, value", "U1,x\n#note\n\n1500,a,b\n2000\n", RetCode::OK, nullptr, 1500},
      {"blanks around", " 1500 \n", RetCode::OK, nullptr, 1500},
      {"negative", "-20\n", RetCode::OK, nullptr, -20},
      {"quoted field", "\"1,5\",x\n", RetCode::ERROR, "Exception while delta csv parsing", 7},
      {"float", "1500.0\n", RetCode::ERROR, "Exception while delta csv parsing", 7},
      {"empty field", ",1500\n", RetCode::ERROR, "Exception while delta csv parsing", 7},
      {"serial with trailing blank is data", "U1 \n", RetCode::ERROR, "Exception while delta csv parsing", 7},
      {"comment must start the field", "  #x\n", RetCode::ERROR, "Exception while delta csv parsing", 7},
      {"no delta row", "U1\n#x\n\n", RetCode::WARNING, "No delta freq info, skip it", 7},
      // Reading stops at the delta row: what follows it is never parsed.
      {"malformed row after the delta row", "U1\n1500\n\"open,x\n2000\n", RetCode::OK, nullptr, 1500},
      {"malformed row before the delta row", "\"open\n1500\n", RetCode::ERROR, "Exception while delta csv parsing",
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plvcore::testing::TempRoot root;
    UDDeltaFreqTableManager m("U1");
    root.write("U1.csv", "7\n");
    // The baseline of 7 must be stored before the case runs, or every expected 7 below would prove
    // nothing.
    ASSERT_TRUE(m.parse().ok());
    root.write("U1.csv", c.text);
    root.write("U2.csv", "99\n");
    RetType r = m.parse();
    EXPECT_EQ(r.RetCode, c.code);
    if (c.msg) {
      EXPECT_EQ(r.msg(), c.msg);
    }
    // The stored value is checked after errors and warnings as well, since those must leave it
    // unchanged.
    EXPECT_EQ(m.getUDDeltaFreq().RetData, Value(c.value));
  }
}

// Before any parse the delta is 0. Once the file is removed, parse only warns and the last good
// value, 1500, stays in place.
TEST(UDDeltaFreq, MissingFileKeepsLastValue) {
  plvcore::testing::TempRoot root;
  UDDeltaFreqTableManager m("U1");
  EXPECT_EQ(m.getUDDeltaFreq().RetData, Value(0));
  root.write("U1.csv", "1500\n");
  ASSERT_TRUE(m.parse().ok());
  std::filesystem::remove(root.files() + "/U1.csv");
  RetType r = m.parse();
  EXPECT_EQ(r.RetCode, RetCode::WARNING);
  EXPECT_EQ(r.msg(), "Delta csv not exist, skip it");
  EXPECT_EQ(m.getUDDeltaFreq().RetData, Value(1500));
}

// A serial with a path part is refused at construction, before any file is read.
TEST(UDDeltaFreq, SerialNumberMustBeAFileNamePart) {
  plvcore::testing::TempRoot root;
  EXPECT_THROW(UDDeltaFreqTableManager("../U1"), ValueError);
}

}  // namespace
