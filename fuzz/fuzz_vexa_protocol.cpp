// Beamformer box replies: the values of a parameter reply joined by ","
// give the reply back (none for an empty reply, no field holding a comma);
// the log filter keeps exactly the characters below 128, and for UTF-8
// input agrees with a reading by code points.
#include "core/numbers.hpp"
#include "fuzz_support.hpp"
#include "vaqdev/vexa/vexa_protocol.hpp"

using namespace plvcore;
namespace vp = plvcore::vaqdev::vexaproto;

namespace {

// The characters below 128 of well-formed UTF-8, read code point by code point.
std::string asciiByCodePoints(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (len == 1) out += s[i];
    i += len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto values = vp::splitValues(text);
  PLV_FUZZ_CHECK(values.empty() == text.empty());
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PLV_FUZZ_CHECK(values[i].find(',') == std::string::npos);
    joined += (i ? "," : "") + values[i];
  }
  PLV_FUZZ_CHECK(joined == text);

  std::string out = "kept\n";
  vp::appendAscii(out, text);
  PLV_FUZZ_CHECK(out.compare(0, 5, "kept\n") == 0);
  std::size_t j = 5;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x80) PLV_FUZZ_CHECK(j < out.size() && out[j++] == c);
  PLV_FUZZ_CHECK(j == out.size());
  if (num::isValidUtf8(text)) PLV_FUZZ_CHECK(out.substr(5) == asciiByCodePoints(text));
  return 0;
}
