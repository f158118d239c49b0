// Surface CSV converter: a table of integers becomes nested-list text that
// reads back as the same integers; anything else is refused with a
// ValueError naming the file, and no output is written.
#include "core/csv.hpp"
#include "core/fs_util.hpp"
#include "core/json_value.hpp"
#include "core/numbers.hpp"
#include "fuzz_support.hpp"
#include "vaqdev/surface/surface_patterns.hpp"

using namespace plvcore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = plvfuzz::filesDir() / "convert_in.csv";
  const auto out = plvfuzz::filesDir() / "convert_out.txt";
  plvfuzz::writeFile(in, data, size);
  std::error_code ec;
  std::filesystem::remove(out, ec);
  try {
    surface::convert_csv(in.string(), out.string());
  } catch (const ValueError&) {
    PLV_FUZZ_CHECK(!std::filesystem::exists(out));
    return 0;
  }
  const Value nested = fromJson(parseJson(fsutil::readFile(out.string())));
  const auto rows = csv::readFile(in.string());
  PLV_FUZZ_CHECK(nested.isList() && nested.size() == rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    PLV_FUZZ_CHECK(nested[r].size() == rows[r].size());
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      PLV_FUZZ_CHECK(nested[r][c] == Value(num::intFromText(rows[r][c])));
  }
  return 0;
}
