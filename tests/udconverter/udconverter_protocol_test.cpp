// The converters' pure conversions: the Hz text, the frequency equation,
// the harmonic bands, state decoding and the reference configuration index.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "vaqdev/udconverter/udconverter_protocol.hpp"

using namespace plvcore;
namespace udc = plvcore::vaqdev::udc;

// Each row pairs a kHz value with its expected Hz text. The text comes from the exact decimal of
// the double, so 1.005 kHz gives "1005" even though the floating product is just below 1005. Any
// fraction of a Hz is dropped, not rounded: 1.0005 kHz is 1000.5 Hz and gives "1000". Negative
// inputs keep their sign, and values past the 64-bit range still give their full digit string.
TEST(UDCProtocol, HzTextIsTheExactDecimalCutToWholeHz) {
  struct Row {
    Value khz;
    std::string hz;
  };
  const std::vector<Row> rows = {
      {Value(1.005), "1005"},  // the binary product 1.005 * 1000 is 1004.9999999999999
      {Value(28000000.7), "28000000700"},
      {Value(1.0005), "1000"},
      {Value(24000000), "24000000000"},
      {Value(24000000.0), "24000000000"},
      {Value(0.0004), "0"},
      {Value(1e-7), "0"},
      {Value(-1.5), "-1500"},
      {Value(1.5e12), "1500000000000000"},
      {Value(9.2e15), "9200000000000000000"},
      // Past the 64-bit range in Hz: the converter reads the text, any size.
      {Value(9.3e15), "9300000000000000000"},
      {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807000"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808000"},
      {Value(0), "0"},
      {Value(1e30), "1000000000000000000000000000000000"},
      {Value(-1e30), "-1000000000000000000000000000000000"},
  };
  // The input's repr goes into the failure message so that a failing row names its value.
  for (const Row& r : rows) EXPECT_EQ(udc::hzText(r.khz), r.hz) << r.khz.repr();

  // NaN and infinity have no decimal digits, so hzText raises ValueError for them. A string Value
  // raises TypeError even when its text is numeric, so only numeric Values are accepted.
  for (const Value& bad : {Value(std::nan("")), Value(std::numeric_limits<double>::infinity())})
    EXPECT_THROW(udc::hzText(bad), ValueError) << bad.repr();
  EXPECT_THROW(udc::hzText(Value("24000000")), TypeError);
}

// Either sideband satisfies the equation: 25000000 + 3000000 = 28000000 and 25000000 - 3000000 =
// 22000000. The tolerance lies between a thousandth of a Hz and 1 Hz: 27000000.001 kHz is 1 Hz off
// and fails, while 27000000.000001 kHz passes. With LO at the int64 maximum and IF 1, the sum must
// not overflow; the function just returns false.
TEST(UDCProtocol, FrequencyEquation) {
  struct Row {
    Value ud, rf, fi;
    bool holds;
  };
  const std::vector<Row> rows = {
      {Value(25000000), Value(28000000), Value(3000000), true},   // RF = LO + IF
      {Value(25000000), Value(22000000), Value(3000000), true},   // RF = LO - IF
      {Value(26000000), Value(0), Value(0), false},
      {Value(24000000.3), Value(27000000.4), Value(3000000.1), true},  // 27000000.400000002 in binary
      {Value(24000000), Value(27000000.001), Value(3000000), false},  // 1 Hz off
      {Value(24000000), Value(27000000.000001), Value(3000000), true},  // a thousandth of a Hz
      {Value(std::numeric_limits<std::int64_t>::max()), Value(0), Value(1), false},  // no overflow
  };
  for (const Row& r : rows) EXPECT_EQ(udc::frequencyEquationHolds(r.ud, r.rf, r.fi), r.holds) << r.ud.repr() << " " << r.rf.repr();
}

// A band is LO divided by 8, 4, 2 or 1, widened by a margin. With LO 24000000 and bandwidth
// 100000, the LO/8 band runs from 2880000 to 3120000, and both bounds count, so 2879999 is
// outside. For LO 1000000 and IF 130000, the LO/8 and LO/4 bands both hold the IF and divisor 8 is
// reported. LO 25000000 gives an LO/8 of 3125000, whose band does not reach 3000000.
TEST(UDCProtocol, HarmonicBands) {
  struct Row {
    Value ud, fi, bw;
    std::optional<int> divisor;
  };
  const std::vector<Row> rows = {
      {Value(24000000), Value(3000000), Value(100000), 8},
      {Value(24000000), Value(2880000.0), Value(100000), 8},  // both bounds belong to the band
      {Value(24000000), Value(3120000.0), Value(100000), 8},
      {Value(24000000), Value(2879999), Value(100000), std::nullopt},  // 1 kHz below
      {Value(24000000), Value(6000000), Value(100000), 4},
      {Value(24000000), Value(12000000), Value(100000), 2},
      {Value(24000000), Value(24000000), Value(100000), 1},
      {Value(1000000), Value(130000), Value(100000), 8},  // LO/8 and LO/4 both hold it: LO/8 is named
      {Value(25000000), Value(3000000), Value(100000), std::nullopt},
      // A bandwidth at the 64-bit end widens every band past any IF: the
      // margin is added without overflow.
      {Value(24000000), Value(3000000), Value(std::numeric_limits<std::int64_t>::max()), 8},
      {Value(24000000), Value(-3e18), Value(std::numeric_limits<std::int64_t>::max()), 8},
  };
  for (const Row& r : rows) {
    auto band = udc::findHarmonicBand(r.ud, r.fi, r.bw);
    // ASSERT leaves the test on a presence mismatch, so neither band-> nor *r.divisor is read from
    // an empty optional.
    ASSERT_EQ(band.has_value(), r.divisor.has_value()) << r.fi.repr();
    if (band) {
      EXPECT_EQ(band->divisor, *r.divisor) << r.fi.repr();
    }
  }
  // These are the first row's inputs, so a band is known to exist before *band is read.
  auto band = udc::findHarmonicBand(Value(24000000), Value(3000000), Value(100000));
  EXPECT_EQ(udc::harmonicMessage(Value(24000000), Value(3000000), *band),
            "Harmonic warning <LO:24000000,IF:3000000> by IF range: (2880000.0, 3120000.0)");
  // Real LO and IF are shown cut to whole numbers; the bounds keep their fraction.
  band = udc::findHarmonicBand(Value(24000000.9), Value(3000000.7), Value(100000));
  EXPECT_EQ(udc::harmonicMessage(Value(24000000.9), Value(3000000.7), *band),
            "Harmonic warning <LO:24000000,IF:3000000> by IF range: (2880000.1125, 3120000.1125)");
}

// The rows fix the state mapping case by case: 15 and 33 pass through, while 16, 17 and 48 come
// back as 0, -1 and -32. The row at min + 48 checks a result near the top of the 64-bit range.
TEST(UDCProtocol, StateDecoding) {
  struct Row {
    std::int64_t in, out;
  };
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (const Row& r : std::vector<Row>{{17, -1}, {16, 0}, {15, 15}, {33, 33}, {48, -32}, {0, 0}, {min + 48, 9223372036854775776}})
    EXPECT_EQ(udc::transformFWState(r.in), r.out) << r.in;
  // The one value whose decoding has no 64-bit result is refused, not wrapped.
  EXPECT_THROW(udc::transformFWState(min + 16), ValueError);
  // The list overload decodes each element, here 17 to -1, and returns a new list; the next check
  // shows the input unchanged.
  const Value list = Value::list({17, 2});
  EXPECT_EQ(udc::transformFWState(list), Value::list({-1, 2}));
  EXPECT_EQ(list, Value::list({17, 2}));  // a new list

  // A state reply is decimal text, optionally comma-separated with spaces around items, and each
  // item is decoded. "18" gives -2, a single item gives a scalar, and several items give a list.
  // An integer Value is decoded directly. Non-numeric text raises ValueError and an empty Value
  // raises TypeError.
  EXPECT_EQ(udc::convertUDStateReply(Value("18")), Value(-2));
  EXPECT_EQ(udc::convertUDStateReply(Value(5)), Value(5));
  EXPECT_EQ(udc::convertUDStateReply(Value(" 0, 17 ,1")), Value::list({0, -1, 1}));
  EXPECT_THROW(udc::convertUDStateReply(Value("abc")), ValueError);
  EXPECT_THROW(udc::convertUDStateReply(Value()), TypeError);
}

TEST(UDCProtocol, ReferenceConfigurationIndex) {
  struct Row {
    UD_REF source;
    Value freq;
    RefType type;
  };
  const std::vector<Row> rows = {
      {UD_REF::EXTERNAL, Value(0), RefType::INTERNAL},
      {UD_REF::INTERNAL, Value(0), RefType::INTERNAL},
      {UD_REF::INTERNAL, Value(10000), RefType::INTERNAL_OUT_10M},
      {UD_REF::INTERNAL, Value(100000.0), RefType::INTERNAL_OUT_100M},
      {UD_REF::EXTERNAL, Value(10000), RefType::EXTERNAL_IN_10M},
      {UD_REF::EXTERNAL, Value(100000), RefType::EXTERNAL_IN_100M},
      {UD_REF::INTERNAL, Value(20000), RefType::INTERNAL_OUT_10M},  // any other frequency counts like 10000
  };
  for (const Row& r : rows) EXPECT_EQ(udc::refTypeFor(r.source, r.freq), r.type) << r.freq.repr();

  using Pair = std::pair<std::int64_t, std::int64_t>;
  // The first element of each pair is 0 for the internal members and 1 for the external ones; the
  // second counts the members within that source from 0.
  EXPECT_EQ(udc::refConfigPair(RefType::INTERNAL), Pair(0, 0));
  EXPECT_EQ(udc::refConfigPair(RefType::INTERNAL_OUT_10M), Pair(0, 1));
  EXPECT_EQ(udc::refConfigPair(RefType::INTERNAL_OUT_100M), Pair(0, 2));
  EXPECT_EQ(udc::refConfigPair(RefType::EXTERNAL_IN_10M), Pair(1, 0));
  EXPECT_EQ(udc::refConfigPair(RefType::EXTERNAL_IN_100M), Pair(1, 1));

  // name() gives the bare member name. str() and repr() of a Value holding an enumeration member
  // show the prefixed class names seen here, and repr() adds the member's number.
  EXPECT_EQ(name(RefType::EXTERNAL_IN_10M), "EXTERNAL_IN_10M");
  EXPECT_EQ(Value(RefType::INTERNAL).str(), "_Ref_Type.INTERNAL");
  EXPECT_EQ(Value(SideBand::UPPER_SIDE_BAND).repr(), "<_SideBand.UPPER_SIDE_BAND: 1>");
}

// The reply holds two comma-separated Hz integers, returned in kHz as doubles, so 6000000500
// becomes 6000000.5. Fields past the second are ignored. A single field, an empty reply or a
// non-numeric field raises ValueError.
TEST(UDCProtocol, LimitReply) {
  EXPECT_EQ(udc::parseLimitReply(Value("6000000000, 30000000000")), std::make_pair(6000000.0, 30000000.0));
  EXPECT_EQ(udc::parseLimitReply(Value("6000000500,30000000000,7")), std::make_pair(6000000.5, 30000000.0));
  for (const char* bad : {"6000000000", "", "6000000000,abc", "abc,1"})
    EXPECT_THROW(udc::parseLimitReply(Value(bad)), ValueError) << bad;
}
