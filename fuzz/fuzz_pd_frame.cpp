// Power-detector frame writer: a value built from the input (none, truth
// values, integers, any double, text of any bytes, lists and maps) is either
// refused with the library's error -- ValueError exactly when it holds a NaN,
// an infinity or text that is not UTF-8 -- or written as a frame that is one
// line of printable ASCII and parses back as JSON to the same command id and
// value.
#include <cmath>
#include <cstring>

#include "core/json_value.hpp"
#include "core/numbers.hpp"
#include "fuzz_support.hpp"
#include "plvcore/errors.hpp"
#include "vaqdev/pd/pd_protocol.hpp"

using namespace plvcore;
namespace pd = plvcore::vaqdev::pd;

namespace {

// Takes bytes off the front of the input; zeros once it is used up.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  template <class T>
  T raw() {
    T v{};
    unsigned char buf[sizeof(T)] = {};
    for (auto& b : buf) b = byte();
    std::memcpy(&v, buf, sizeof(T));
    return v;
  }
  std::string text() {
    std::string s;
    for (size_t len = byte() % 24; len > 0 && n > 0; --len) s += static_cast<char>(byte());
    return s;
  }
};

// A value of at most `depth` levels; `refused` is set when the writer must
// refuse it.
Value build(Reader& in, int depth, bool& refused) {
  switch (in.byte() % (depth > 0 ? 8 : 6)) {
    case 0: return Value();
    case 1: return Value((in.byte() & 1) != 0);
    case 2: return Value(in.raw<std::int64_t>());
    case 3: {
      const double d = in.raw<double>();
      if (!std::isfinite(d)) refused = true;
      return Value(d);
    }
    case 4:
    case 5: {
      std::string s = in.text();
      if (!num::isValidUtf8(s)) refused = true;
      return Value(std::move(s));
    }
    case 6: {
      List items;
      for (int k = in.byte() % 5; k > 0; --k) items.push_back(build(in, depth - 1, refused));
      return Value(std::move(items));
    }
    default: {
      Dict d;
      for (int k = in.byte() % 4; k > 0; --k) {
        std::string key = in.text();
        bool itemRefused = !num::isValidUtf8(key);
        Value item = build(in, depth - 1, itemRefused);
        // A repeated key replaces nothing: the first entry stays.
        if (d.find(Value(key))) continue;
        refused = refused || itemRefused;
        d.set(Value(std::move(key)), std::move(item));
      }
      return Value(std::move(d));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plvfuzz::filesDir();
  Reader in{data, size};
  const auto cmdId = static_cast<std::int64_t>(in.raw<std::int32_t>());
  bool refused = false;
  const Value v = build(in, 4, refused);
  // The rest of the input as one text: a JSON string exactly when it is UTF-8.
  const std::string rest(reinterpret_cast<const char*>(in.p), in.n);
  try {
    const std::string quoted = pd::jsonString(rest);
    PLV_FUZZ_CHECK(num::isValidUtf8(rest));
    PLV_FUZZ_CHECK(fromJson(parseJson(quoted)) == Value(rest));
  } catch (const ValueError&) {
    PLV_FUZZ_CHECK(!num::isValidUtf8(rest));
  }

  std::string line;
  try {
    line = pd::frame(cmdId, v);
  } catch (const ValueError&) {
    PLV_FUZZ_CHECK(refused);
    return 0;
  }
  PLV_FUZZ_CHECK(!refused);
  for (char c : line) PLV_FUZZ_CHECK(c >= 0x20 && c < 0x7F);
  const Value back = fromJson(parseJson(line));
  PLV_FUZZ_CHECK(back.isDict() && back.size() == 2);
  PLV_FUZZ_CHECK(back["CmdId"] == Value(cmdId));
  PLV_FUZZ_CHECK(back["Data"].isList() && back["Data"].size() == 1 && back["Data"][0] == v);
  // The text form alone reads back the same.
  PLV_FUZZ_CHECK(fromJson(parseJson(pd::jsonText(v))) == v);

  return 0;
}
