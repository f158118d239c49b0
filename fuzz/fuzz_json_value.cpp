// JSON from outside -> Value, and reply decoding (RetType::reload): the only
// failure is a ValueError; a value converts back to JSON and reads back as
// itself; a reloaded record always carries a list.
#include "core/json_value.hpp"
#include "fuzz_support.hpp"
#include "plvcore/errors.hpp"
#include "plvcore/ret_type.hpp"

using namespace plvcore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    Value v = fromJson(parseJson(text));
    const std::string dumped = toJson(v).dump();
    PLV_FUZZ_CHECK(fromJson(parseJson(dumped)) == v);
  } catch (const ValueError&) {
  }
  RetType r(RetCode::ERROR, "before", Value("before"));
  try {
    r.reload(text);
    PLV_FUZZ_CHECK(r.RetData.isList());
  } catch (const ValueError&) {
    PLV_FUZZ_CHECK(r == RetType(RetCode::ERROR, "before", Value("before")));
  }
  return 0;
}
