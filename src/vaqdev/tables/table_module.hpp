// The sample RF layout of the table module's stand-alone demonstration.
#pragma once

#include "vaqdev/tables/beam_table_manager.hpp"

namespace plvcore::vaqdev {

// Four boards, one chip per board, four channels per chip.
RFLayout fake_rf_layout();

}  // namespace plvcore::vaqdev
