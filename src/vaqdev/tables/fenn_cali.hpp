// The calibration record built into the library for the dual-polarisation
// multi-chip devices: one board, one chip of four channels, horizontal and
// vertical polarisation. One shared, read-only object.
#pragma once

#include "plvcore/value.hpp"

namespace plvcore::vaqdev {

const Value& fenn_cali();

}  // namespace plvcore::vaqdev
