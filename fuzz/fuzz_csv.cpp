// CSV reader: the whole-text parse and the block-wise stream reader give the
// same rows (or both refuse the text), whatever the block size; formatted
// rows read back as themselves.
#include <sstream>

#include "core/csv.hpp"
#include "fuzz_support.hpp"
#include "plvcore/errors.hpp"

using namespace plvcore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: block size and options; the rest is the text.
  const std::size_t block = 1 + data[0] % 17;
  const csv::ReadOptions opt{.stripNul = (data[0] & 0x80) != 0};
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<csv::Row> whole;
  bool wholeFailed = false;
  try {
    whole = csv::parse(text, "<text>", opt);
  } catch (const csv::CsvError&) {
    wholeFailed = true;
  }
  std::vector<csv::Row> streamed;
  bool streamFailed = false;
  try {
    std::istringstream in{std::string(text)};
    csv::RowReader r(in, "<stream>", opt, block);
    while (r.next()) streamed.emplace_back(r.fields().begin(), r.fields().end());
  } catch (const csv::CsvError&) {
    streamFailed = true;
  }
  PLV_FUZZ_CHECK(wholeFailed == streamFailed);
  if (wholeFailed) return 0;
  PLV_FUZZ_CHECK(whole == streamed);

  // Round trip of the rows that a file can hold: a row of one empty field is
  // a blank line, which reads back as a row without fields.
  std::vector<csv::Row> rows;
  for (auto& row : whole)
    if (!(row.size() == 1 && row[0].empty())) rows.push_back(row);
  PLV_FUZZ_CHECK(csv::parse(csv::format(rows)) == rows);
  return 0;
}
