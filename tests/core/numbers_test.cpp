#include <gtest/gtest.h>
#include <cmath>
#include "core/numbers.hpp"
using namespace plvcore;
TEST(Numbers, FloatText) {
  struct C { double v; const char* t; } cases[] = {
      {28.0, "28.0"}, {100000.0, "100000.0"}, {1e-05, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
      {123456789012345.0, "123456789012345.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1.5e300, "1.5e+300"},
      {0.30000000000000004, "0.30000000000000004"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {5.625, "5.625"}};
  for (auto& c : cases) EXPECT_EQ(num::floatText(c.v), c.t) << c.t;
}
