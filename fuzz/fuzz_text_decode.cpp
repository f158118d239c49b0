// Escaped-text decoding of raw log reads: the result is always UTF-8, and
// the only failure is a ValueError. Text without backslashes decodes as
// Latin-1, byte for byte.
#include "comm/text_codec.hpp"
#include "core/numbers.hpp"
#include "fuzz_support.hpp"
#include "plvcore/errors.hpp"

using namespace plvcore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out;
  try {
    out = textcodec::decodeEscapedLatin1(data, size);
  } catch (const ValueError&) {
    return 0;
  }
  PLV_FUZZ_CHECK(num::isValidUtf8(out));
  bool escapes = false;
  for (size_t i = 0; i < size; ++i) escapes |= data[i] == '\\';
  if (!escapes) {
    std::string latin1;
    for (size_t i = 0; i < size; ++i) textcodec::appendUtf8(latin1, data[i]);
    PLV_FUZZ_CHECK(out == latin1);
  }
  return 0;
}
