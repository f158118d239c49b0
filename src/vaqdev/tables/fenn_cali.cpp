/*
 * Builds the fixed calibration record of the dual-polarisation devices once, on the first call of
 * fenn_cali, and returns that same object to every caller. pair makes a [low, high] gain range,
 * and polar wraps one polarisation's COMDR range and ELEDR value with four zero channel offsets.
 */
#include "vaqdev/tables/fenn_cali.hpp"

namespace plvcore::vaqdev {
namespace {

Value pair(double lo, double hi) { return Value::list({Value(lo), Value(hi)}); }
Value zeros4() { return Value::list({0, 0, 0, 0}); }

Value polar(Value comdr, double eledr) {
  return Value(Dict{{"OFFSET", zeros4()}, {"COMDR", std::move(comdr)}, {"ELEDR", Value(eledr)}});
}

Value build() {
  Dict dr{
      {"TX", Value(Dict{{"HORIZON", pair(-9.5, 5.0)}, {"VERTICAL", pair(-8.0, 7.0)}})},
      {"RX", Value(Dict{{"HORIZON", pair(-5.0, 10.0)}, {"VERTICAL", pair(-6.0, 9.0)}})},
  };
  // BOARD_1 holds the TC readings and, per mode and polarisation, the single chip's COMDR range
  // and ELEDR value.
  Dict board{
      {"TC", Value(Dict{{"TEMPADC", 37},
                        {"HORIZON", Value::list({8, 3, 2, 11})},
                        {"VERTICAL", Value::list({8, 3, 2, 11})}})},
      {"TX", Value(Dict{{"HORIZON", polar(pair(-9.5, -2.0), 7.0)}, {"VERTICAL", polar(pair(-8.0, -0.5), 7.5)}})},
      {"RX", Value(Dict{{"HORIZON", polar(pair(-5.0, 2.5), 4.0)}, {"VERTICAL", polar(pair(-6.0, 1.5), 5.5)}})},
  };
  return Value(Dict{
      {"VER", "3.0.0"},
      {"SN", "K1907R052-28"},
      {"FCENTER", 28},
      {"DR", Value(std::move(dr))},
      {"BOARD_1", Value(std::move(board))},
  });
}

}  // namespace

const Value& fenn_cali() {
  static const Value record = build();
  return record;
}

}  // namespace plvcore::vaqdev
