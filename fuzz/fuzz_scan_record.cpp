// Scan-record parse: every line of the input is one record; the records kept
// are written in normal form, and parsing that form again changes nothing.
#include "core/numbers.hpp"
#include "fuzz_support.hpp"
#include "plvcore/service.hpp"

using namespace plvcore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PLVCoreService service({}, std::nullopt, (plvfuzz::filesDir().parent_path() / "service").string());
  List records;
  for (const auto& line : num::split(std::string_view(reinterpret_cast<const char*>(data), size), "\n"))
    records.emplace_back(line);
  records.emplace_back(Value(5));  // not text: skipped
  Dict first;
  try {
    first = service.parseScanedResult(records);
  } catch (...) {
    PLV_FUZZ_CHECK(!"scan-record parse threw");
  }
  for (const auto& r : records) PLV_FUZZ_CHECK(r.isText());
  List again = records;
  PLV_FUZZ_CHECK(service.parseScanedResult(again) == first);
  PLV_FUZZ_CHECK(again == records);
  return 0;
}
