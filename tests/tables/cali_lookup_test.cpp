// Local look-ups against small parsed tables: dynamic ranges, range and
// offset caches, TC values, the COM pick rule and correction data.
#include <gtest/gtest.h>

#include "support/cali_fixture.hpp"
#include "vaqdev/tables/cali_table_manager.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;
using plvcore::testing::CaliBuilder;

namespace {

class CaliLookup : public ::testing::Test {
 protected:
  // A complete generated table of the given shape is written, and the layout is passed as a
  // callable. EXPECT rather than ASSERT keeps a manager returned even when parsing fails.
  CalibrationTableManager load(int boards, int chips, int channels) {
    CaliBuilder b;
    b.boards = boards;
    b.chips = chips;
    b.channels = channels;
    root.write(b.fileName("28"), CaliBuilder::text(b.complete()));
    CalibrationTableManager m("SN1", 28, [=] { return std::make_tuple(boards, chips, channels); });
    EXPECT_TRUE(m.parse(28).ok());
    return m;
  }
  plvcore::testing::TempRoot root;
};

// Without a mode both ranges are returned. The mode enum, 0 (TX) and 1 (RX) select one, and any
// other number raises ValueError.
TEST_F(CaliLookup, DynamicRange) {
  auto m = load(1, 1, 4);
  EXPECT_EQ(m.getDR().RetData, Value(Dict{{"RX", Value::list({-12.0, -6.0})}, {"TX", Value::list({-10.0, -5.0})}}));
  EXPECT_EQ(m.getDR(RFMode::TX).RetData, Value::list({-10.0, -5.0}));
  EXPECT_EQ(m.getDR(0).RetData, Value::list({-10.0, -5.0}));
  EXPECT_EQ(m.getDR(1).RetData, Value::list({-12.0, -6.0}));
  EXPECT_THROW(m.getDR(7), ValueError);
}

TEST_F(CaliLookup, RangeCacheBuiltOnceAndCleanlyReplacedByParse) {
  plvcore::testing::LogCapture logs;
  auto m = load(4, 1, 2);
  Value eledr = m.getELEDR().RetData;
  // ELEDR's one-element lists become plain numbers, COMDR keeps pairs.
  EXPECT_EQ(eledr, Value::list({Value::list({7.5, 7.5, 7.5, 7.5}), Value::list({7.5, 7.5, 7.5, 7.5})}));
  EXPECT_EQ(m.getCOMDR().RetData[1][3], Value::list({-9.5, -2.0}));
  // A single "All DR: " line shows the range cache is built once, on the first ELEDR call; the
  // COMDR request that follows is served from it.
  EXPECT_EQ(logs.count("All DR: "), 1u);
  // The cache is shown with its lists in the order they are built.
  for (const auto& line : logs.lines())
    if (line.find("All DR: ") != std::string::npos) {
      EXPECT_NE(line.find("All DR: {'COMDR': [[["), std::string::npos) << line;
      const auto ele = line.find("], 'ELEDR': [["), step = line.find("], 'COMSTEPDR': [[{");
      EXPECT_NE(ele, std::string::npos) << line;
      EXPECT_NE(step, std::string::npos) << line;
      // ELEDR must be listed before COMSTEPDR.
      EXPECT_LT(ele, step) << line;
    }
  EXPECT_EQ(logs.count("Fetch COMDR from cache"), 1u);
  EXPECT_EQ(m._getBoardELEDR(RFMode::RX, 3), Value(7.5));
  // With four boards, board 4 is out of range (IndexError), and mode 2 is no mode (ValueError).
  EXPECT_THROW(m._getBoardCOMDR(0, 4), IndexError);
  EXPECT_THROW(m._getBoardCOMDR(2, 0), ValueError);

  // A separately parsed manager gives identical ELEDR, so the values come from the table rather
  // than a reused cache.
  auto m2 = load(1, 4, 2);  // 1 board of 4 chips: same four table boards
  EXPECT_EQ(m2.getELEDR().RetData, eledr);
}

TEST_F(CaliLookup, OffsetCacheIsKeyedByBoardsAndChip) {
  auto m = load(3, 2, 2);
  // Offsets run board by board, chip by chip, channel by channel.
  Value rx = m._getBoardsOffset({1, 2}, "RX", 2);
  EXPECT_EQ(rx, Value::list({Value::list({102, 103}), Value::list({106, 107})}));
  Value tx = m._getBoardsOffset({3}, "TX", 1);
  EXPECT_EQ(tx, Value::list({Value::list({8, 9})}));
  EXPECT_EQ(m._getBoardsOffset({1, 2}, "TX", 2), Value::list({Value::list({2, 3}), Value::list({6, 7})}));
  EXPECT_EQ(m._getBoardsOffset({}, "TX", 1), Value(List{}));
  // Chip 3 does not exist and "XX" is no mode; both fail as KeyError. An empty board list simply
  // gives an empty list.
  EXPECT_THROW(m._getBoardsOffset({1}, "TX", 3), KeyError);
  EXPECT_THROW(m._getBoardsOffset({1}, "XX", 1), KeyError);
}

TEST_F(CaliLookup, TemperatureCompensation) {
  auto m = load(2, 1, 4);
  // One entry holds a four-value list per board, and both boards carry the same values.
  EXPECT_EQ(m._getTC(), Value::list({Value::list({Value::list({12, -3, 7, 0}), Value::list({12, -3, 7, 0})})}));
}

// A COM is picked when its [high, low] pair covers the requested span: low ≤ min and high ≥ max,
// both inclusive. For -3.6..1.5, COM_4's low of -3.5 is above -3.6, so it drops out. Pairs may
// hold strings or numbers, and a non-numeric value raises ValueError.
TEST_F(CaliLookup, ComPickRule) {
  Dict steps{{"COM_1", Value::list({"2.0", "-10.0"})},
             {"COM_2", Value::list({"6.0", "-4.0"})},
             {"COM_3", Value::list({"8.0", "0.0"})},
             {"COM_4", Value::list({1.5, -3.5})}};
  struct Case {
    double min, max;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {-3.5, 1.5, {"COM_1", "COM_2", "COM_4"}},  // both bounds inclusive
      {-12, 1.5, {}},
      {0, 8, {"COM_3"}},
      {-3.6, 1.5, {"COM_1", "COM_2"}},
      {-4.1, 1.5, {"COM_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    EXPECT_EQ(CalibrationTableManager::appendComDictToList(steps, c.min, c.max), c.want);
  }
  Dict bad{{"COM_1", Value::list({"2.0", "low"})}};
  EXPECT_THROW(CalibrationTableManager::appendComDictToList(bad, 0, 1), ValueError);

  auto m = load(1, 1, 4);
  // A fifth argument of 1 changes nothing, and board 2 is absent from a one-board table.
  EXPECT_EQ(m._searchComStepDR(1, "TX", -3.5, 1.5), (std::vector<std::string>{"COM_1", "COM_2"}));
  EXPECT_EQ(m._searchComStepDR(1, "TX", -3.5, 1.5, Value(1)), m._searchComStepDR(1, "TX", -3.5, 1.5));
  EXPECT_THROW(m._searchComStepDR(2, "TX", 0, 1), KeyError);
}

TEST_F(CaliLookup, DataKeys) {
  struct Case {
    Value ch, gain, phase;
    const char* key;
  };
  // The gain is multiplied by 10 and cut toward zero, so 1.26 gives 12 and -3.55 gives -35. The
  // phase keeps its printed form, so 90.0 stays "90.0".
  const std::vector<Case> cases = {
      {2, -3.5, 90, "2_-35_90"}, {1, -3.55, 0, "1_-35_0"}, {1, 1.26, 0, "1_12_0"},
      {3, 2, 45, "3_20_45"},     {1, 0.0, 90.0, "1_0_90.0"},  // a float phase matches no table key
  };
  for (const auto& c : cases) EXPECT_EQ(CalibrationTableManager::dataKey(c.ch, c.gain, c.phase), c.key);
}

TEST_F(CaliLookup, CorrectionDataPerBoardComAndChannel) {
  auto m = load(2, 1, 4);
  List chans{1, 2, 3, 4};
  List gains{Value::list({-3.5, 0, 0, -3.5}), Value::list({0, 0, 0, 0})};
  List phases{Value::list({90, 0, 90, 0}), Value::list({0, 0, 0, 0})};
  List coms{Value::list({"COM_2", "COM_1"}), Value::list({"COM_1"})};
  // The result holds one dict per board. It maps each requested COM, in request order, to one
  // four-value record per channel; asking for zero boards gives an empty list.
  List r = m._getComData("TX", 2, 1, chans, gains, phases, coms);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].asDict().keys(), (std::vector<Value>{"COM_2", "COM_1"}));
  EXPECT_EQ(r[0]["COM_2"], Value::list({Value::list({121, 1, 0.5, -1.5}), Value::list({122, 2, 0.25, -1.5}),
                                        Value::list({123, 2, 0.5, -1.5}), Value::list({124, 1, 0.25, -1.5})}));
  EXPECT_EQ(r[1]["COM_1"][3], Value::list({214, 2, 0.25, -1.5}));
  EXPECT_TRUE(m._getComData("TX", 0, 1, chans, gains, phases, coms).empty());
}

// A missing record or COM raises VAQTableDBError with ERROR_BF_CALI_INCOMPLTE and a message naming
// the key, and the miss is logged exactly once.
TEST_F(CaliLookup, MissingCorrectionIsAFailureNamingTheKey) {
  auto m = load(2, 1, 4);
  List chans{1, 2};
  List ok(2, Value::list({0, 0}));
  struct Case {
    const char* name;
    List gains, coms;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"no DATA key", List{Value::list({0, 1.0}), Value::list({0, 0})}, List(2, Value::list({"COM_1"})),
       "[COM_1] Can not find the ComData from key: 2_10_0"},
      {"no COM key", ok, List{Value::list({"COM_1"}), Value::list({"COM_9"})}, "BOARD_2.TX.DATA_CHIP_1.COM_9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plvcore::testing::LogCapture logs;
    try {
      m._getComData("TX", 2, 1, chans, c.gains, ok, c.coms);
      ADD_FAILURE() << "no error";
    } catch (const VAQTableDBError& e) {
      EXPECT_EQ(e.ret.RetCode, RetCode::ERROR_BF_CALI_INCOMPLTE);
      EXPECT_NE(e.ret.msg().find(c.key), std::string::npos) << e.ret.msg();
    }
    EXPECT_EQ(logs.count(c.key), 1u);  // logged once, where the miss is found
  }
  // A missing record is named exactly as the log line has it.
  try {
    m._getComData("TX", 1, 1, List{2}, List{Value::list({0, -3.5})}, List{Value::list({0, 45})},
                  List{Value::list({"COM_2"})});
    ADD_FAILURE() << "no error";
  } catch (const VAQTableDBError& e) {
    EXPECT_EQ(e.ret.msg(), "[COM_2] Can not find the ComData from key: 2_-35_45");
  }
}

// The second board's gain list is empty, so channel 1 has no gain there. The error is caught and
// logged, and the first board's result is still returned.
TEST_F(CaliLookup, BadArgumentsAreCaughtAndLogged) {
  plvcore::testing::LogCapture logs;
  auto m = load(2, 1, 4);
  // A channel beyond the gain list: caught, boards done before it are kept.
  List r = m._getComData("TX", 2, 1, List{1}, List{Value::list({0}), Value::list({})},
                         List{Value::list({0}), Value::list({})}, List(2, Value::list({"COM_1"})));
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(logs.contains("Exception to fetch ComData"));
}

}  // namespace
