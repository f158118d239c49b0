#include <gtest/gtest.h>

#include <cmath>

#include "core/numbers.hpp"
#include "plvcore/errors.hpp"

using namespace plvcore;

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
  EXPECT_EQ(num::floatText(NAN), "nan");
}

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
  for (auto& c : cases) EXPECT_EQ(num::roundTo(c.x, c.n), c.want) << c.x << " to " << c.n;
}

TEST(Numbers, ParseIntAcceptsBlanksAndSignAndRejectsTheRest) {
  EXPECT_EQ(num::parseInt(" 42 "), 42);
  EXPECT_EQ(num::parseInt("-7"), -7);
  EXPECT_EQ(num::parseInt("+7"), 7);
  EXPECT_EQ(num::parseInt("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", " ", "4 2", "4.0", "0x10", "12a", "-", "9223372036854775808", "--1"})
    EXPECT_FALSE(num::parseInt(bad).has_value()) << bad;
}

TEST(Numbers, ParseFloatConsumesWholeText) {
  EXPECT_EQ(num::parseFloat(" 28 "), 28.0);
  EXPECT_EQ(num::parseFloat("-1.5e3"), -1500.0);
  EXPECT_EQ(num::parseFloat(".5"), 0.5);
  EXPECT_TRUE(std::isinf(*num::parseFloat("-inf")));
  EXPECT_TRUE(std::isnan(*num::parseFloat("nan")));
  for (const char* bad : {"", "1.2.3", "1e", "abc", "1,5", "+-1"}) EXPECT_FALSE(num::parseFloat(bad).has_value()) << bad;
}

TEST(Numbers, FlooredModuloAndDivisionFollowTheDivisorSign) {
  EXPECT_EQ(num::floorMod(std::int64_t{-1}, std::int64_t{360}), 359);
  EXPECT_EQ(num::floorMod(std::int64_t{7}, std::int64_t{-3}), -2);
  EXPECT_EQ(num::floorDiv(-7, 2), -4);
  EXPECT_EQ(num::floorDiv(7, 2), 3);
  EXPECT_DOUBLE_EQ(num::floorMod(-90.0, 360.0), 270.0);
  EXPECT_DOUBLE_EQ(num::floorMod(725.5, 360.0), 5.5);
  EXPECT_THROW(num::floorMod(std::int64_t{1}, std::int64_t{0}), ValueError);
  EXPECT_EQ(num::truncToInt(-2.9), -2);
  EXPECT_EQ(num::truncToInt(2.9), 2);
  EXPECT_THROW(num::truncToInt(NAN), ValueError);
}

TEST(Numbers, SplitKeepsEmptyFieldsAndStripTrimsWhitespace) {
  EXPECT_EQ(num::split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(num::split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(num::split(",", ","), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(num::split("a--b--", "--"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(num::strip(" \t x y \r\n"), "x y");
  EXPECT_EQ(num::strip("   "), "");
  EXPECT_EQ(num::splitWhitespace("  a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
}
