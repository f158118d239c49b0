/*
 * Returns fixed sample data: a layout of four boards, and checks that hand back some of their
 * arguments as OK data.
 */
#include "vaqdev/tables/table_module.hpp"

namespace plvcore::vaqdev {

RFLayout fake_rf_layout() { return {4, 1, 4}; }

RetType fake_check(const Value& /*a*/, const Value& b, const Value& c, const Value& d) {
  return RetType::withData(Value::tuple({b, c, d}));
}

RetType fake_ic_check(const Value& /*a*/, const Value& /*b*/, const Value& c) { return RetType::withData(c); }

}  // namespace plvcore::vaqdev
