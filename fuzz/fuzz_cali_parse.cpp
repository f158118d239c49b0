// Calibration table from a stream: any input gives a result record (never an
// exception), and a table that parses has a JSON twin that reads back to the
// same table.
#include <sstream>

#include "core/json_value.hpp"
#include "fuzz_support.hpp"
#include "vaqdev/tables/cali_table_manager.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plvfuzz::filesDir();
  // A small layout, as the seeds use: one board, one chip, two channels.
  static CalibrationTableManager m("SN1", Value(28), [] { return std::make_tuple(1, 1, 2); }, false, std::nullopt,
                                   false);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  RetType r;
  try {
    r = m.parse(Value(28), &in);
  } catch (...) {
    PLV_FUZZ_CHECK(!"parse threw instead of giving a record");
  }
  if (!r.ok()) {
    PLV_FUZZ_CHECK(r.RetCode == RetCode::ERROR_BF_CALI_PARSE || r.RetCode == RetCode::ERROR_BF_CALI_INCOMPLTE);
    return 0;
  }
  const std::string twin = m.localTable().toJsonText();
  CaliTableData back = CaliTableData::fromJson(parseJson(twin));
  PLV_FUZZ_CHECK(back.toJsonText() == twin);
  return 0;
}
