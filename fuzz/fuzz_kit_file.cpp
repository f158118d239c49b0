// Antenna kit file parse: any file content is either refused or gives a kit
// that is saved and read back as the same kit (single and dual
// polarisation, so map-form offsets with any key text are covered).
#include "fuzz_support.hpp"
#include "vaqdev/tables/kelvo_table_manager.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& files = plvfuzz::filesDir();
  const int polar = 1 + (data[0] & 1);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(files, ec)) std::filesystem::remove_all(e.path(), ec);
  plvfuzz::writeFile(files / "KELVO_F.csv", data + 1, size - 1);
  auto make = [&] { return std::make_unique<KelvoTableManager>(5, 2, "files/", polar, std::vector<std::int64_t>{5}); };
  auto m = make();
  RetType r;
  try {
    r = m->parse();
  } catch (...) {
    PLV_FUZZ_CHECK(!"parse threw instead of giving a record");
  }
  if (!r.ok() || m->KelvoTable().empty()) return 0;
  const Dict table = m->KelvoTable();
  const std::string name = table.begin()->first.asText();
  std::filesystem::remove(files / "KELVO_F.csv");
  if (!m->saveKelvoFile(name, {}, false).ok()) return 0;  // a name that is no file name
  auto again = make();
  PLV_FUZZ_CHECK(again->parse().ok());
  PLV_FUZZ_CHECK(again->KelvoTable() == table);
  return 0;
}
