// The built-in dual-polarisation record and a dual-polarisation manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/cali_fixture.hpp"
#include "core/json_value.hpp"
#include "vaqdev/tables/cali_table_manager.hpp"
#include "vaqdev/tables/fenn_cali.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;

namespace {

// The exact compact JSON text the built-in record must dump to: keys in this order, FCENTER and
// OFFSET, TC and TEMPADC values as integers, DR, COMDR and ELEDR values as floats.
constexpr const char* kGolden =
    R"({"VER":"3.0.0","SN":"K1907R052-28","FCENTER":28,)"
    R"("DR":{"TX":{"HORIZON":[-9.5,5.0],"VERTICAL":[-8.0,7.0]},"RX":{"HORIZON":[-5.0,10.0],"VERTICAL":[-6.0,9.0]}},)"
    R"("BOARD_1":{"TC":{"TEMPADC":37,"HORIZON":[8,3,2,11],"VERTICAL":[8,3,2,11]},)"
    R"("TX":{"HORIZON":{"OFFSET":[0,0,0,0],"COMDR":[-9.5,-2.0],"ELEDR":7.0},)"
    R"("VERTICAL":{"OFFSET":[0,0,0,0],"COMDR":[-8.0,-0.5],"ELEDR":7.5}},)"
    R"("RX":{"HORIZON":{"OFFSET":[0,0,0,0],"COMDR":[-5.0,2.5],"ELEDR":4.0},)"
    R"("VERTICAL":{"OFFSET":[0,0,0,0],"COMDR":[-6.0,1.5],"ELEDR":5.5}}}})";

TEST(FennCali, RecordMatchesGoldenTextExactly) { EXPECT_EQ(toJson(fenn_cali()).dump(), kGolden); }

// Builds a dual-polarisation manager (fourth argument true) for one board of one chip with four
// channels at 27.5 GHz; the layout is a callable returning the tuple, and web is passed through.
CalibrationTableManager dual(const std::string& sn, std::optional<std::string> web = std::nullopt) {
  return CalibrationTableManager(sn, 27.5, [] { return std::make_tuple(1, 1, 4); }, true, std::move(web));
}

TEST(FennCali, DualManagerUsesTheSharedRecord) {
  plvcore::testing::LogCapture logs;
  auto a = dual("A");
  auto b = dual("B");
  // The two managers share one record object: equal addresses, not only equal contents.
  EXPECT_EQ(&a.polarRecord(), &b.polarRecord());
  // Even when refreshed the list is the seven fixed values, though no calibration files were
  // written.
  EXPECT_EQ(a.getFrequencyList(true).RetData, Value::list({26.5, 27.0, 27.5, 28.0, 28.5, 29.0, 29.5}));
  EXPECT_TRUE(a.checkCaliTableLocation().RetData.asBool());
  EXPECT_EQ(a.queryCaliTableVer().RetData, Value("3.0.0"));
  EXPECT_EQ(b.getDR(FennicRFMode::RX).RetData,
            Value(Dict{{"HORIZON", Value::list({-5.0, 10.0})}, {"VERTICAL", Value::list({-6.0, 9.0})}}));
  EXPECT_EQ(b.getDR(1).RetData["HORIZON"], Value::list({-9.5, 5.0}));  // integer 1 is FennicRFMode.TX

  // STANDBY is answered with the OK code, a message and no data, and the message is also logged.
  RetType standby = a.getDR(FennicRFMode::STANDBY);
  EXPECT_EQ(standby.RetCode, RetCode::OK);
  EXPECT_EQ(standby.msg(), "DR not support for STANDBY mode");
  EXPECT_TRUE(standby.RetData.isNone());
  EXPECT_TRUE(logs.contains("DR not support for STANDBY mode"));

  // Board index 0 gives BOARD_1's TX COM ranges for both polarisations.
  EXPECT_EQ(a._getBoardCOMDR(RFMode::TX, 0),
            Value(Dict{{"HORIZON", Value::list({-9.5, -2.0})}, {"VERTICAL", Value::list({-8.0, -0.5})}}));
  // In the board helpers integer 1 selects RX (4.0 and 5.5 are BOARD_1's RX ELEDR), while getDR
  // above reads 1 as FennicRFMode TX.
  EXPECT_EQ(a._getBoardELEDR(1, 0), Value(Dict{{"HORIZON", 4.0}, {"VERTICAL", 5.5}}));
  // The record holds no COM step ranges, so this lookup throws KeyError.
  EXPECT_THROW(a._searchComStepDR(1, "TX", 0, 1), KeyError);
  // One outer list around the list of boards; each board holds both polarisations.
  EXPECT_EQ(a._getTC().repr(), "[[[[8, 3, 2, 11], [8, 3, 2, 11]]]]");
  // The shared record does not make a file parse succeed.
  EXPECT_NE(a.parse(28).RetCode, RetCode::OK);
}

// The dual-polarisation frequencies are fixed: nothing that searches files,
// nor a files directory that has gone, may empty or replace them.
TEST(FennCali, DualFrequencyListStaysTheSevenFixedValues) {
  const Value fixed = Value::list({26.5, 27.0, 27.5, 28.0, 28.5, 29.0, 29.5});
  plvcore::testing::TempRoot root;
  // Files that would match serial A at 27.5 GHz exist; none of the steps below may pick them up.
  root.write("A_27.5GHz.csv", "VER,3.0.0\n");
  root.write("A_27.5GHz.json", "{}");
  auto a = dual("A");
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  // After each step both the cached list and getFrequencyList must still equal the seven values;
  // steps after the directory removal ignore their results, which may be errors.
  const Step steps[] = {
      {"csv search", [&] { EXPECT_EQ(a._searchCaliFile(), Value(false)); }},
      {"json search", [&] { EXPECT_EQ(a._searchCaliFile(".json"), Value(false)); }},
      {"parseRawJson", [&] { EXPECT_EQ(a.parseRawJson().RetCode, RetCode::ERROR_BF_CALI_PARSE); }},
      {"location check", [&] { EXPECT_TRUE(a.checkCaliTableLocation().RetData.asBool()); }},
      {"files directory removed", [&] { std::filesystem::remove_all(root.files()); }},
      {"csv search without directory", [&] { a._searchCaliFile(); }},
      {"parseRawJson without directory", [&] { a.parseRawJson(); }},
      {"refresh without directory", [&] { a.getFrequencyList(true); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.run();
    EXPECT_EQ(Value(a.freqList()), fixed);
    EXPECT_EQ(a.getFrequencyList().RetData, fixed);
  }
  // Made while the files directory is missing.
  EXPECT_EQ(dual("B").getFrequencyList(true).RetData, fixed);
}

TEST(FennCali, DualManagerWithWebClientReadsTheRecord) {
  // With a web client the location check and DR still come from the record, but the version query
  // finds no table.
  auto w = dual("A", std::string("client"));
  EXPECT_TRUE(w.checkCaliTableLocation().RetData.asBool());
  EXPECT_EQ(w.getDR().RetData, fenn_cali()["DR"]);
  RetType v = w.queryCaliTableVer();
  EXPECT_EQ(v.RetCode, RetCode::ERROR_BF_CALI_INCOMPLTE);
  EXPECT_EQ(v.msg(), "Can not found any calibration table");
}

}  // namespace

// A mode member converts by its name, whichever mode enumeration it comes
// from (TX is 0 in RFMode and 1 in FennicRFMode); an integer stays a value.
TEST(FennCali, ModeMembersConvertByName) {
  // RFMode and FennicRFMode members of the same name give equal results though their numbers
  // differ.
  auto a = dual("C");
  EXPECT_EQ(a.getDR(RFMode::TX).RetData, a.getDR(FennicRFMode::TX).RetData);
  EXPECT_EQ(a.getDR(RFMode::RX).RetData, a.getDR(FennicRFMode::RX).RetData);
  EXPECT_NE(a.getDR(RFMode::TX).RetData, a.getDR(RFMode::RX).RetData);
  EXPECT_EQ(a._getBoardCOMDR(Value(FennicRFMode::RX), 0), a._getBoardCOMDR(Value(RFMode::RX), 0));
  EXPECT_EQ(a._getBoardCOMDR(Value(FennicRFMode::TX), 0), a._getBoardCOMDR(Value(RFMode::TX), 0));
  EXPECT_EQ(a._getBoardCOMDR(Value(1), 0), a._getBoardCOMDR(Value(RFMode::RX), 0));
  // STANDBY has no board COM range and throws ValueError; getDR throws KeyError for SLEEP, unlike
  // STANDBY, which it answers with a message.
  EXPECT_THROW(a._getBoardCOMDR(Value(FennicRFMode::STANDBY), 0), ValueError);
  EXPECT_THROW(a.getDR(FennicRFMode::SLEEP), KeyError);
}
