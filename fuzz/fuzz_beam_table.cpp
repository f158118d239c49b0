// Beam table load: any file content gives one of the load's records, and a
// table that loads was saved back in a form that loads again to the same
// table.
#include "core/fs_util.hpp"
#include "fuzz_support.hpp"
#include "vaqdev/tables/beam_table_manager.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;

namespace {

// Builds a fresh manager with the same layout and 28 GHz data each time, so the second load below
// starts from nothing the first one left in memory; only the file on disk carries over.
std::unique_ptr<BeamPatternTableManager> make() {
  auto m = std::make_unique<BeamPatternTableManager>("S1", 5, 8, RFLayout{4, 1, 4}, std::nullopt);
  m->_updateFreq(28.0, Dict{{"TX", Value::list({-5.0, 20.0})}, {"RX", Value::list({-10.0, 15.0})}},
                 Value::list({Value::list({Value::list({0.0, 10.0}), Value::list({0.0, 11.0}),
                                           Value::list({0.0, 12.0}), Value::list({0.0, 13.0})}),
                              Value::list({Value::list({0.0, 8.0}), Value::list({0.0, 9.0}), Value::list({0.0, 9.5}),
                                           Value::list({0.0, 9.0})})}),
                 Value::list({Value::list({5.5, 6.0, 6.5, 7.0}), Value::list({4.0, 4.5, 5.0, 5.0})}));
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = plvfuzz::filesDir() / "BeamTable" / "Beam_Configuration_S1_28GHz.json";
  plvfuzz::writeFile(file, data, size);
  auto m = make();
  RetType r;
  try {
    r = m->_load(28.0);
  } catch (...) {
    PLV_FUZZ_CHECK(!"load threw instead of giving a record");
  }
  // A failed load must report one of the two beam-table codes; any other code, or an exception
  // above, is a finding.
  if (!r.ok()) {
    PLV_FUZZ_CHECK(r.RetCode == RetCode::ERROR_BF_BEAM || r.RetCode == RetCode::ERROR_BF_BEAM_FILE);
    return 0;
  }
  // Text as the successful load left it on disk; a second load must accept it, give an equal table
  // and leave the file byte for byte the same.
  const std::string saved = fsutil::readFile(file.string());
  auto again = make();
  PLV_FUZZ_CHECK(again->_load(28.0).ok());
  PLV_FUZZ_CHECK(again->beamTable() == m->beamTable());
  PLV_FUZZ_CHECK(fsutil::readFile(file.string()) == saved);
  return 0;
}
