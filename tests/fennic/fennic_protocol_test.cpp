// The pure parts of the multi-chip family: the per-chip conversion, slot
// masks, value joining and the status decoding.
#include <gtest/gtest.h>

#include <cmath>

#include "plvcore/errors.hpp"
#include "vaqdev/fennic/fennic_protocol.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;
namespace fp = plvcore::vaqdev::fennproto;

namespace {

List ints(std::initializer_list<int> v) {
  List l;
  for (int x : v) l.push_back(Value(x));
  return l;
}

// A chip whose checks pass unless a row changes them: DR [-20, 20],
// ELEDR 8, COMDR [-5, 5], no offsets.
fp::ChipInput chip(std::vector<double> gain, std::vector<double> phase = {0, 0, 0, 0}) {
  fp::ChipInput in;
  in.phase = std::move(phase);
  in.gain = std::move(gain);
  in.kitOffset = {0, 0, 0, 0};
  in.caliOffset = {0, 0, 0, 0};
  // DR and COMDR go in as two-int lists, the form the conversion reads them in.
  in.dr = Value(ints({-20, 20}));
  in.eledr = 8;
  in.comdr = Value(ints({-5, 5}));
  return in;
}

}  // namespace

TEST(FennicProtocol, PhasePassAddsTheOffsetsRoundsToOneDecimalAndTruncatesToSteps) {
  // Channel 0's user phase plus its kit and calibration offsets is rounded to one decimal, wrapped
  // into [0, 360) and truncated to a step. The rows fit a step of 5.625 degrees: 190.0 is 33.8
  // steps and gives 33, and 90.0 gives 16.
  struct Row {
    double ui, kit, cali, deg;
    std::int64_t step;
  } rows[] = {
      {0, 180, 10, 190.0, 33},     // offsets of kit and calibration both count
      {-10, 0, 0, 350.0, 62},      // a negative sum wraps into [0, 360)
      {359.96, 0, 0, 0.0, 0},      // rounds to 360.0, which is 0
      {11.25, 0, 0, 11.2, 1},      // one decimal, ties to even
      {-0.04, 0, 0, 0.0, 0},       // rounds to -0.0: no negative zero, step 0
      {5.625, 0, 0, 5.6, 0},       // one decimal before the step: 5.6 is step 0
      {720 + 90, 0, 0, 90.0, 16},
  };
  for (const auto& r : rows) {
    fp::ChipInput in = chip({0, 0, 0, 0}, {r.ui, 0, 0, 0});
    in.kitOffset[0] = r.kit;
    in.caliOffset[0] = r.cali;
    auto out = fp::convertChip(in, "DevCtrl");
    SCOPED_TRACE(r.ui);
    // The failure text is printed when a row fails unexpectedly.
    ASSERT_FALSE(out.failure) << *out.failure;
    EXPECT_EQ(out.deg[0], r.deg);
    // -0.04 rounds to -0.0, and signbit checks that the stored degree is a positive zero.
    EXPECT_FALSE(std::signbit(out.deg[0]));
    EXPECT_EQ(out.phase[0], r.step);
  }
}

TEST(FennicProtocol, GainPassGivesCommonAndElementStepsOrTheFailureText) {
  // The common gain is the lowest request capped at the COMDR top, with step (top − common) × 2.
  // Each element step is 15 less twice its excess, truncated: gains 0..3 with top 5 give 10 and
  // 15, 13, 11, 9; four 6s cap at 5, step 0, elements 13; 7.5 excess gives 0 and 8 gives -1, a
  // failure.
  struct Row {
    const char* name;
    std::vector<double> gain;
    double comdrTop, eledr;
    double comGain;
    std::int64_t comStep;
    std::vector<std::int64_t> ele;
    std::string failure;  // empty: passes
  } rows[] = {
      {"spread 0..3", {0, 1, 2, 3}, 5, 8, 0, 10, {15, 13, 11, 9}, ""},
      {"capped at COMDR top", {6, 6, 6, 6}, 5, 8, 5, 0, {13, 13, 13, 13}, ""},
      {"0.4 above truncates", {0, 0.4, 0, 0}, 5, 8, 0, 10, {15, 15, 15, 15}, ""},
      {"7.5 above is step 0", {0, 7.5, 0, 0}, 5, 8, 0, 10, {15, 0, 15, 15}, ""},
      {"com step 18", {1, 1, 1, 1}, 10, 8, 0, 0, {}, "DevCtrl: Invalid com step"},
      {"8 above is step -1", {0, 8, 0, 0}, 5, 8, 0, 0, {}, "DevCtrl: Invalid element step: -1"},
      {"spread above ELEDR", {0, 8.5, 0, 0}, 5, 8, 0, 0, {},
       "DevCtrl: Invalid gain range {0.0 ~ 8.5} due to exceed the eleDR: 8.000000"},
      {"below DR", {-21, -20, -20, -20}, 5, 8, 0, 0, {},
       "[DevCtrl] Invalid gain range {-21.0 ~ -20.0} between DR: [-20, 20]"},
  };
  // A spread of 8.5 over ELEDR 8 fails before any step, and a gain below the DR fails with the
  // range text in brackets.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fp::ChipInput in = chip(r.gain);
    // The row's COMDR top replaces the helper's 5, and the bottom stays -5.
    in.comdr = Value(List{Value(-5), Value(r.comdrTop)});
    in.eledr = r.eledr;
    auto out = fp::convertChip(in, "DevCtrl");
    if (r.failure.empty()) {
      ASSERT_FALSE(out.failure) << *out.failure;
      EXPECT_EQ(out.comGain, r.comGain);
      EXPECT_EQ(out.comStep, r.comStep);
      EXPECT_EQ(out.gain, r.ele);
    } else {
      ASSERT_TRUE(out.failure);
      EXPECT_EQ(*out.failure, r.failure);
    }
  }
}

TEST(FennicProtocol, ChipDebugLinesCarryTheFixedFormats) {
  fp::ChipInput in = chip({0, 1, 2, 3}, {0, 0, 0, 0});
  in.kitOffset = {180, 0, 0, 180};
  auto out = fp::convertChip(in, "DevCtrl");
  ASSERT_FALSE(out.failure);
  ASSERT_GE(out.debug.size(), 6u);
  EXPECT_EQ(out.debug[0], "0: Phase deg/step =  180.0/32");
  EXPECT_EQ(out.debug[1], "1: Phase deg/step =    0.0/ 0");
  EXPECT_EQ(out.debug[4], "gain range {0.0 ~ 3.0} between DR: [-20, 20]");
  EXPECT_EQ(out.debug[5], "Com gain/step = 0.0/10");
  EXPECT_EQ(out.debug[7], "1: Element gain/step = 1.0/13");
}

TEST(FennicProtocol, ChipWithTooFewOffsetsIsAnError) {
  // Two kit offsets for four channels make the conversion index past the end and throw IndexError.
  fp::ChipInput in = chip({0, 0, 0, 0});
  in.kitOffset = {0, 0};
  EXPECT_THROW(fp::convertChip(in, "DevCtrl"), IndexError);
}

TEST(FennicProtocol, SlotMaskCombinesFlagsByOr) {
  // Slot n is bit 2^(n-1), combined by OR. Duplicates count once, and 0, 5 and 15 add nothing. The
  // text "3" counts as slot 3 (mask 4) and "x" is skipped.
  struct Row {
    List slots;
    std::int64_t mask;
  } rows[] = {
      {ints({1, 2, 3, 4}), 15}, {ints({2, 4}), 10}, {List{}, 0},       {ints({1, 5}), 1},
      {ints({1, 1}), 1},        {ints({5}), 0},     {ints({0, 15}), 0}, {List{Value("3"), Value("x")}, 4},
  };
  for (const auto& r : rows) EXPECT_EQ(fp::slotMask(r.slots), r.mask) << Value(r.slots).repr();
  EXPECT_EQ(fp::slotsOfBits(0b11010), ints({2, 4}));  // bit 4 names no slot
}

TEST(FennicProtocol, EnumerationsAndTextForms) {
  // Enum values carry type names with a leading underscore. ALL is the OR of the four slot flags,
  // and SLOT_3 is 4.
  EXPECT_EQ(fp::statText(STAT::TEMPERATURE), "temperature");
  EXPECT_EQ(value(Slots::ALL), value(Slots::SLOT_1) | value(Slots::SLOT_2) | value(Slots::SLOT_3) | value(Slots::SLOT_4));
  EXPECT_EQ(value(Slots::SLOT_3), 4);
  EXPECT_EQ(Value(OPType::RX_VERTICAL).asEnum().type, "_OPType");
  EXPECT_EQ(value(OPType::RX_VERTICAL), 3);
  EXPECT_EQ(Value(STAT::PDET).asEnum().type, "_STAT");
  EXPECT_EQ(value(FennicRFMode::SLEEP), 3);
}

TEST(FennicProtocol, JoinValuesKeepsIntAndRealApart) {
  // Ints keep no decimal, reals keep ".0" and true is written as 1. An empty list gives empty
  // text.
  EXPECT_EQ(fp::joinValues(List{Value(5), Value(30), Value(180.0), Value(true), Value(12.5)}), "5,30,180.0,1,12.5");
  EXPECT_EQ(fp::joinValues(List{}), "");
}

TEST(FennicProtocol, StatusMapFromSixteenIntegers) {
  // Fields 1..16 let each field's place be read off the map: pdet horizon 1–4, vertical 5–8, vddPa
  // 11–13 and vdd1v8 14–16, under only three top-level keys.
  std::vector<std::int64_t> v;
  for (int i = 1; i <= 16; ++i) v.push_back(i);
  Value m = fp::statusMap(v);
  EXPECT_EQ(m["pdet"]["horizon"], Value(ints({1, 2, 3, 4})));
  EXPECT_EQ(m["pdet"]["vertical"], Value(ints({5, 6, 7, 8})));
  EXPECT_EQ(m["power"]["vddPa"], Value(Dict{{"V", Value(11)}, {"I", Value(12)}, {"P", Value(13)}}));
  EXPECT_EQ(m["power"]["vdd1v8"], Value(Dict{{"V", Value(14)}, {"I", Value(15)}, {"P", Value(16)}}));
  EXPECT_EQ(m.asDict().size(), 3u);
  // These are two fixed points of the temperature conversion: 73 gives 80.84 and 0 gives 148.0.
  EXPECT_EQ(fp::temperature(73), 80.84);
  EXPECT_EQ(fp::temperature(0), 148.0);
  // Fifteen fields throw ValueError, as do a non-integer field and empty text.
  v.pop_back();
  EXPECT_THROW(fp::statusMap(v), ValueError);
  EXPECT_THROW(fp::intFields("1,x,3"), ValueError);
  EXPECT_THROW(fp::intFields(""), ValueError);
}
