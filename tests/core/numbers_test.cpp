/*
 * Table-driven tests for the num helpers: float and integer text forms, rounding, whole-text
 * parsing, floored arithmetic, splitting and stripping, UTF-8 checks and Unicode-aware stripping.
 * Each table is walked with EXPECT_EQ or EXPECT_THROW, and the input is streamed into the failure
 * message, so a failing row names itself. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/numbers.hpp"
#include "plvcore/enums.hpp"
#include "plvcore/errors.hpp"
#include "plvcore/value.hpp"

using namespace plvcore;

// The rows fall on both sides of the change between fixed and exponent notation: 1e-05 and 1e+16
// are written with an exponent, while 0.0001 and 123456789012345.0 stay fixed. Whole values keep a
// trailing .0 so they still read as floats.
TEST(Numbers, FloatTextIsShortestRoundTripWithPythonForm) {
  struct C {
    double v;
    const char* t;
  } cases[] = {{28.0, "28.0"},     {100000.0, "100000.0"}, {1e-05, "1e-05"},  {0.0001, "0.0001"},
               {1e16, "1e+16"},    {123456789012345.0, "123456789012345.0"}, {0.1, "0.1"},
               {-2.5, "-2.5"},     {1.5e300, "1.5e+300"}, {0.30000000000000004, "0.30000000000000004"},
               {0.0, "0.0"},       {-0.0, "-0.0"},         {5.625, "5.625"},   {2.5e-07, "2.5e-07"},
               {1234.5678, "1234.5678"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}};
  for (auto& c : cases) EXPECT_EQ(num::floatText(c.v), c.t) << c.t;
  // NaN is kept out of the table; its text must be exactly nan, with no sign.
  EXPECT_EQ(num::floatText(NAN), "nan");
}

// roundTo works on the double's exact binary value, so 2.675, which is stored a little below
// 2.675, goes down to 2.67. Only halves that are exactly representable, such as 0.125, reach the
// tie rule and go to the even digit. A negative n rounds left of the point: 1250 to -2 ties
// between 1200 and 1300 and gives 1200.
TEST(Numbers, RoundToUsesExactBinaryValueTiesToEven) {
  struct C {
    double x;
    int n;
    double want;
  } cases[] = {
      {2.675, 2, 2.67},    // 2.675 is stored below the tie
      {0.125, 2, 0.12},    // exact tie: to even
      {0.375, 2, 0.38},    // exact tie: to even
      {2.5, 0, 2.0},       {3.5, 0, 4.0},   {-2.5, 0, -2.0}, {0.285, 2, 0.28},  // 0.285 is stored below the tie
      {12.345678, 5, 12.34568}, {-0.000004, 5, -0.0}, {1234.0, -1, 1230.0},  {1250.0, -2, 1200.0},
  };
  // Exact double equality is intended: each want is the double nearest the decimal answer, so a
  // result one ulp off fails.
  for (auto& c : cases) EXPECT_EQ(num::roundTo(c.x, c.n), c.want) << c.x << " to " << c.n;
}

TEST(Numbers, ParseIntAcceptsBlanksAndSignAndRejectsTheRest) {
  EXPECT_EQ(num::parseInt(" 42 "), 42);
  EXPECT_EQ(num::parseInt("-7"), -7);
  EXPECT_EQ(num::parseInt("+7"), 7);
  // INT64_MIN is accepted, but one past INT64_MAX is refused in the list below, so the range is
  // checked on the signed value rather than on the digits alone.
  EXPECT_EQ(num::parseInt("-9223372036854775808"), INT64_MIN);
  // Each bad text fails as a whole and gives nullopt, never a partial number: inner blanks, a
  // point, a hex prefix, trailing letters, a lone or doubled sign, and one past INT64_MAX.
  for (const char* bad : {"", " ", "4 2", "4.0", "0x10", "12a", "-", "9223372036854775808", "--1"})
    EXPECT_FALSE(num::parseInt(bad).has_value()) << bad;
}

// parseFloat trims blanks as parseInt does and also takes exponent, leading-dot, inf and nan
// forms. Anything left unread after a number, as in 1.2.3 or 1,5, gives nullopt.
TEST(Numbers, ParseFloatConsumesWholeText) {
  EXPECT_EQ(num::parseFloat(" 28 "), 28.0);
  EXPECT_EQ(num::parseFloat("-1.5e3"), -1500.0);
  EXPECT_EQ(num::parseFloat(".5"), 0.5);
  EXPECT_TRUE(std::isinf(*num::parseFloat("-inf")));
  EXPECT_TRUE(std::isnan(*num::parseFloat("nan")));
  for (const char* bad : {"", "1.2.3", "1e", "abc", "1,5", "+-1"}) EXPECT_FALSE(num::parseFloat(bad).has_value()) << bad;
}

// Both floor functions follow the divisor's sign. For -1 mod 360, floor(-1/360) is -1, so -1 -
// (-360) = 359. For 7 mod -3, floor(7/-3) is -3, so 7 - 9 = -2.
TEST(Numbers, FlooredModuloAndDivisionFollowTheDivisorSign) {
  EXPECT_EQ(num::floorMod(std::int64_t{-1}, std::int64_t{360}), 359);
  EXPECT_EQ(num::floorMod(std::int64_t{7}, std::int64_t{-3}), -2);
  EXPECT_EQ(num::floorDiv(-7, 2), -4);
  EXPECT_EQ(num::floorDiv(7, 2), 3);
  EXPECT_DOUBLE_EQ(num::floorMod(-90.0, 360.0), 270.0);
  EXPECT_DOUBLE_EQ(num::floorMod(725.5, 360.0), 5.5);
  EXPECT_THROW(num::floorMod(std::int64_t{1}, std::int64_t{0}), ValueError);
  // truncToInt goes toward zero, unlike floorDiv, so -2.9 gives -2; NaN has no integer and raises
  // ValueError.
  EXPECT_EQ(num::truncToInt(-2.9), -2);
  EXPECT_EQ(num::truncToInt(2.9), 2);
  EXPECT_THROW(num::truncToInt(NAN), ValueError);
}

// truncText writes every digit of the integer part, also past 64 bits. The double for 1e30 is
// exactly 1000000000000000019884624838656, and the largest finite double prints all 309 digits.
// 4503599627370497 is an odd value where adjacent doubles lie one apart.
TEST(Numbers, TruncTextWritesTheExactIntegerPartOfAnyFiniteReal) {
  struct C {
    double x;
    const char* text;
  } cases[] = {
      {2.9, "2"},
      {-2.9, "-2"},
      {-0.5, "0"},  // no negative zero
      {-0.0, "0"},
      {0.0, "0"},
      {4503599627370497.0, "4503599627370497"},
      {9223372036854775807.0, "9223372036854775808"},  // 2^63: beyond the 64-bit range
      {-9223372036854775808.0, "-9223372036854775808"},
      {1e30, "1000000000000000019884624838656"},
      {-1e30, "-1000000000000000019884624838656"},
      {123456789012345678901234567890.0, "123456789012345677877719597056"},
      {1.7976931348623157e308,
       "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687817154045895"
       "35143824642343213268894641827684675467035375169860499105765512820762454900903893289440758685084551339423045832"
       "36903222948165808559332123348274797826204144723168738177180919299881250404026184124858368"},
  };
  for (const auto& c : cases) EXPECT_EQ(num::truncText(c.x), c.text) << c.text;
  // Infinities and NaN have no integer part and raise ValueError.
  for (double bad : {static_cast<double>(INFINITY), static_cast<double>(-INFINITY), static_cast<double>(NAN)})
    EXPECT_THROW(num::truncText(bad), ValueError) << bad;
}

// wholeText turns any numeric Value into integer text. Ints stay as they are; floats are
// truncated, so -2.9 gives -2 and 9.3e18 past INT64_MAX stays exact. Bools give 1 or 0 and enum
// members their value. Text, None and lists raise TypeError; non-finite floats raise ValueError.
TEST(Numbers, WholeTextOfANumberValueOfAnyKindAndSize) {
  const struct {
    Value v;
    std::string text;
  } cases[] = {
      {Value(std::int64_t{9223372036854775807}), "9223372036854775807"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(-2.9), "-2"},
      {Value(1e30), "1000000000000000019884624838656"},
      {Value(-1e30), "-1000000000000000019884624838656"},
      {Value(9.3e18), "9300000000000000000"},  // just past the 64-bit range
      {Value(true), "1"},
      {Value(false), "0"},
      {Value(UD_REF::EXTERNAL), "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(num::wholeText(c.v), c.text) << c.v.repr();
  EXPECT_THROW(num::wholeText(Value(static_cast<double>(NAN))), ValueError);
  EXPECT_THROW(num::wholeText(Value(-static_cast<double>(INFINITY))), ValueError);
  for (const Value& bad : {Value("12"), Value(), Value(List{Value(1)})})
    EXPECT_THROW(num::wholeText(bad), TypeError) << bad.repr();
}

// split keeps every empty field, so n separators give n+1 fields: a--b-- has two and splits into
// three. Empty input gives one empty field. splitWhitespace instead drops empty runs.
TEST(Numbers, SplitKeepsEmptyFieldsAndStripTrimsWhitespace) {
  EXPECT_EQ(num::split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(num::split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(num::split(",", ","), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(num::split("a--b--", "--"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(num::strip(" \t x y \r\n"), "x y");
  EXPECT_EQ(num::strip("   "), "");
  EXPECT_EQ(num::splitWhitespace("  a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
}

// The raising parsers return the number or throw ValueError, and the message quotes the text in
// repr form. Single quotes are used unless the text holds one, and control characters are escaped,
// so +7 followed by a newline shows as '+7\n'.
TEST(Numbers, RaisingParsesGiveTheValueOrAValueErrorQuotingTheText) {
  struct C {
    const char* text;
    const char* shown;              // the text as the failure quotes it
    std::optional<std::int64_t> i;  // nullopt: not an integer
    std::optional<double> f;        // nullopt: not a float
  } cases[] = {
      {" 42 ", "' 42 '", 42, 42.0},
      {"-7", "'-7'", -7, -7.0},
      {"+7\n", "'+7\\n'", 7, 7.0},
      {"4.0", "'4.0'", std::nullopt, 4.0},
      {"-1.5e3", "'-1.5e3'", std::nullopt, -1500.0},
      {"9223372036854775808", "'9223372036854775808'", std::nullopt, 9223372036854775808.0},
      {"", "''", std::nullopt, std::nullopt},
      {"12a", "'12a'", std::nullopt, std::nullopt},
      {"it's", "\"it's\"", std::nullopt, std::nullopt},
  };
  // Returns the ValueError message, or the words no failure, so an unexpected success shows up as
  // a mismatched string. Any other exception escapes and fails the test.
  auto failureOf = [](auto&& parse) -> std::string {
    try {
      parse();
    } catch (const ValueError& e) {
      return e.what();
    }
    return "no failure";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.i)
      EXPECT_EQ(num::intFromText(c.text), *c.i);
    else
      EXPECT_EQ(failureOf([&] { num::intFromText(c.text); }),
                std::string("invalid literal for int() with base 10: ") + c.shown);
    if (c.f)
      EXPECT_EQ(num::floatFromText(c.text), *c.f);
    else
      EXPECT_EQ(failureOf([&] { num::floatFromText(c.text); }),
                std::string("could not convert string to float: ") + c.shown);
  }
}

// Each boundary of the encoding is tried from both sides: the smallest and largest forms are
// accepted, while overlong forms, surrogates, code points past the last, truncated runs and stray
// continuation bytes are refused.
TEST(Numbers, Utf8CheckAcceptsWellFormedTextOnly) {
  struct C {
    std::string bytes;
    bool valid;
  };
  // Rows are std::string so the row built from three bytes keeps its NUL inside.
  const std::vector<C> cases = {
      {"", true},
      {"PD-24010001,1.2,40", true},
      {"\xC3\xA9", true},                  // U+00E9
      {"\xE2\x82\xAC", true},              // U+20AC
      {"\xE0\xA0\x80", true},              // U+0800, smallest three-byte form
      {"\xED\x9F\xBF", true},              // U+D7FF, just below the surrogates
      {"\xF0\x90\x80\x80", true},          // U+10000, smallest four-byte form
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF, the last code point
      {std::string("a\0b", 3), true},      // NUL is a character
      {"\xFF", false},
      {"\xC3", false},                     // cut short
      {"\xE2\x82", false},                 // cut short
      {"\xF0\x9F\x98", false},             // cut short
      {"\xC3\x28", false},                 // second byte no continuation
      {"\xC0\xAF", false},                 // overlong
      {"\xC1\xBF", false},                 // overlong
      {"\xE0\x80\xAF", false},             // overlong
      {"\xF0\x80\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},             // surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xF5\x80\x80\x80", false},         // lead byte past F4
      {"ab\x80" "cd", false},              // stray continuation byte
      {"\xE2\x28\xA1", false},             // third byte checked too
  };
  // PrintToString escapes the raw bytes, so a failing row is readable.
  for (const auto& c : cases) EXPECT_EQ(num::isValidUtf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

// Only whole white-space characters at the ends are removed. Invalid or truncated byte runs, and
// look-alikes such as the zero width space, are left in place.
TEST(Numbers, UnicodeStripRemovesEveryWhiteSpaceCharacterAtTheEnds) {
  struct C {
    std::string in;
    std::string both;   // stripped at both ends
    std::string right;  // stripped at the end only
  };
  const std::vector<C> cases = {
      {"", "", ""},
      {" \t\n\r\v\f x y \r\n", "x y", " \t\n\r\v\f x y"},
      {"\x1c\x1d\x1e\x1fok\x1f", "ok", "\x1c\x1d\x1e\x1fok"},
      {"\xC2\xA0" "5\xC2\xA0", "5", "\xC2\xA0" "5"},                        // U+00A0
      {"\xC2\x85" "a\xC2\x85", "a", "\xC2\x85" "a"},                        // U+0085
      {"\xE1\x9A\x80" "a\xE3\x80\x80", "a", "\xE1\x9A\x80" "a"},            // U+1680, U+3000
      {"\xE2\x80\x80\xE2\x80\x8A" "a\xE2\x80\xA8\xE2\x80\xA9", "a", "\xE2\x80\x80\xE2\x80\x8A" "a"},  // U+2000, U+200A; U+2028, U+2029
      {"\xE2\x80\xAF" "a b\xE2\x81\x9F", "a b", "\xE2\x80\xAF" "a b"},      // U+202F, U+205F
      // Not white space: U+200B (zero width space), U+180E, U+FEFF, and
      // text whose last bytes only look like part of white space.
      {"\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B"},
      {"\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},
      {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"a\x80\xA0", "a\x80\xA0", "a\x80\xA0"},                              // continuation bytes without a lead
      {"a\xA0", "a\xA0", "a\xA0"},                                          // a Latin-1 byte is no UTF-8 space
      {"a\xC2", "a\xC2", "a\xC2"},                                          // cut short
      {" \xC2\xA0\xE3\x80\x80 ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(num::stripUnicode(c.in), c.both);
    EXPECT_EQ(num::rstripUnicode(c.in), c.right);
  }
}
