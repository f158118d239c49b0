#include "vaqdev/tables/table_module.hpp"

namespace plvcore::vaqdev {

RFLayout fake_rf_layout() { return {4, 1, 4}; }

}  // namespace plvcore::vaqdev
