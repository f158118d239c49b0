// Correction-data storage at scale, and calibration files much larger than
// one read block: quoted fields and NULs across block boundaries, CSV
// faults deep in a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cali_fixture.hpp"
#include "vaqdev/tables/cali_table_manager.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;
using plvcore::testing::CaliBuilder;
using plvcore::testing::Row;

namespace {

using plvcore::testing::layout;

CaliDataRecord rec(int i) { return {i, -i, i * 0.5, -0.25}; }

std::vector<std::string> keysOf(const CaliDataKeys& m) {
  std::vector<std::string> out;
  for (const auto& [k, r] : m) out.emplace_back(k);
  return out;
}

TEST(CaliDataKeys, KeepsFirstInsertionOrderAndFindsEveryKeyAcrossGrowth) {
  struct Case {
    const char* name;
    int distinct;    // keys "k<i>" inserted in order
    int replaceAt;   // key index set a second time afterwards (-1: none)
  };
  const Case cases[] = {
      {"empty", 0, -1},
      {"one", 1, 0},
      {"below first growth", 12, 5},
      {"exactly at a growth step", 13, 12},
      {"many growth steps", 5000, 0},
      {"replace the last", 777, 776},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaliDataKeys m;
    for (int i = 0; i < c.distinct; ++i) m.set("k" + std::to_string(i), rec(i));
    if (c.replaceAt >= 0) m.set("k" + std::to_string(c.replaceAt), rec(-1));
    ASSERT_EQ(m.size(), static_cast<std::size_t>(c.distinct));
    EXPECT_EQ(m.empty(), c.distinct == 0);
    std::vector<std::string> want;
    for (int i = 0; i < c.distinct; ++i) want.push_back("k" + std::to_string(i));
    EXPECT_EQ(keysOf(m), want);  // a replaced key keeps its place
    for (int i = 0; i < c.distinct; ++i)
      ASSERT_EQ(m.at("k" + std::to_string(i)), i == c.replaceAt ? rec(-1) : rec(i)) << i;
    // Near misses are misses: checked access throws, find gives nothing.
    for (const char* miss : {"k", "", "k-1", "K0", "k0 "}) {
      EXPECT_EQ(m.find(miss), nullptr) << miss;
      EXPECT_THROW(m.at(miss), KeyError) << miss;
    }
    EXPECT_EQ(m.find("k" + std::to_string(c.distinct)), nullptr);
    // A copy and a trimmed map answer alike and stay independent.
    CaliDataKeys copy = m;
    copy.shrinkToFit();
    copy.set("extra", rec(9));
    EXPECT_EQ(copy.size(), m.size() + 1);
    EXPECT_FALSE(m.contains("extra"));
    for (int i = 0; i < c.distinct; ++i) ASSERT_EQ(copy.at("k" + std::to_string(i)), m.at("k" + std::to_string(i)));
    copy.set("k0", rec(42));  // still writable after the trim
    EXPECT_EQ(copy.at("k0"), rec(42));
  }
}

// A complete table with `extra` DATA rows in COM_1 of board 1 / TX, with
// keys of their own (phases from 1000 up), each carrying `unread` in field 2,
// which is not read.
std::vector<Row> bigTable(const CaliBuilder& b, int extra, const std::string& unread) {
  auto rows = b.complete();
  auto end = rows.end() - 1;  // before END
  std::vector<Row> more;
  for (int i = 0; i < extra; ++i) {
    Row r = CaliBuilder::data("TX", 1, 1, 1 + i % 4, std::to_string(-(i / 360)) + "." + std::to_string(i % 10),
                              std::to_string(1000 + i % 360), 1, {std::to_string(i), "7", "0.5", "-0.5"});
    r[2] = unread;
    more.push_back(std::move(r));
  }
  rows.insert(end, more.begin(), more.end());
  return rows;
}

class CaliLargeFile : public ::testing::Test {
 protected:
  plvcore::testing::TempRoot root;
  CaliBuilder b;
};

TEST_F(CaliLargeFile, QuotedLineBreaksAndNulsAcrossReadBlocksReadLikePlainText) {
  const int extra = 20000;  // well over a megabyte of text: many read blocks
  const std::string plain = CaliBuilder::text(bigTable(b, extra, "x"));
  ASSERT_GT(plain.size(), 16 * csv::RowReader::kDefaultBlock);
  root.write(b.fileName("28"), plain);
  CalibrationTableManager ref("SN1", 28, layout(1, 1, 4));
  ASSERT_TRUE(ref.parse(28).ok());
  const std::string want = ref.localTable().toJsonText();
  // The 16 records of the complete table, then one for every extra row.
  EXPECT_EQ(ref.localTable().mode("BOARD_1", "TX").data.at("DATA_CHIP_1").at("COM_1").size(), 16u + extra);

  std::string nul;
  for (char c : CaliBuilder::text(bigTable(b, extra, "a,\"q\"\r\nz"))) {
    nul += c;
    nul += '\0';
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"quoted field with separator, quotes and a line break", CaliBuilder::text(bigTable(b, extra, "a,\"q\"\r\nz"))},
      {"same with a NUL after every character", nul},
      {"CR-only line ends", [&] {
         std::string t = plain;
         std::erase(t, '\n');
         return t;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(b.fileName("28"), c.text);
    CalibrationTableManager m("SN1", 28, layout(1, 1, 4));
    RetType r = m.parse(28);
    ASSERT_TRUE(r.ok()) << r.str();
    EXPECT_EQ(m.localTable().toJsonText(), want);
  }
}

TEST_F(CaliLargeFile, OpenQuoteDeepInTheFileFailsWithItsLineAndKeepsThePreviousTable) {
  root.write(b.fileName("28"), CaliBuilder::text(b.complete()));
  CalibrationTableManager m("SN1", 28, layout(1, 1, 4));
  ASSERT_TRUE(m.parse(28).ok());
  const std::string before = m.localTable().toJsonText();

  auto rows = bigTable(b, 20000, "x");
  std::string text = CaliBuilder::text(rows);
  // Open a quote in the unread field of the row on line 15001: it never closes.
  std::size_t at = 0;
  for (int line = 1; line < 15001; ++line) at = text.find('\n', at) + 1;
  text.insert(text.find(",x,", at) + 1, "\"");
  root.write(b.fileName("28"), text);

  plvcore::testing::LogCapture log;
  RetType r = m.parse(28);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_CALI_PARSE);
  EXPECT_EQ(r.msg(), "parse exception");
  EXPECT_TRUE(log.contains(root.files() + "/SN1_28GHz.csv:15001: ")) << [&] {
    std::string all;
    for (const auto& l : log.lines()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(m.localTable().toJsonText(), before);
}

}  // namespace
