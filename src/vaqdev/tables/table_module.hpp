// Sample functions of the table module: the RF layout its stand-alone
// demonstration uses, and two sample checks offered with the module (no
// operation calls them; their argument lists fit no check hook).
#pragma once

#include "plvcore/ret_type.hpp"
#include "vaqdev/tables/beam_table_manager.hpp"

namespace plvcore::vaqdev {

// Four boards, one chip per board, four channels per chip.
RFLayout fake_rf_layout();
// OK with the triple (b, c, d); `a` is not used.
RetType fake_check(const Value& a, const Value& b, const Value& c, const Value& d);
// OK with `c` as data; `a` and `b` are not used.
RetType fake_ic_check(const Value& a, const Value& b, const Value& c);

}  // namespace plvcore::vaqdev
