// Decoding of raw log reads (escaped Latin-1 text).
#include <gtest/gtest.h>

#include "comm/text_codec.hpp"
#include "plvcore/errors.hpp"

using namespace plvcore;

namespace {

std::string decode(std::string_view in) {
  return textcodec::decodeEscapedLatin1(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
}

TEST(EscapedText, DecodesEveryEscapeForm) {
  struct Case {
    std::string_view in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\\\\b\\'c\\\"d", "a\\b'c\"d"},
      {"\\a\\b\\t\\n\\v\\f\\r", "\a\b\t\n\v\f\r"},
      {"\\101\\60\\0x", std::string("A0\0x", 4)},
      {"\\777", "\xC7\xBF"},  // octal above one byte: code 511
      {"\\x41\\u00e9\\U0001F600", "A\xC3\xA9\xF0\x9F\x98\x80"},
      {"\\N{LATIN SMALL LETTER E WITH ACUTE}", "\xC3\xA9"},
      {"line\\\nnext", "linenext"},                   // escaped line feed is dropped
      {"\\q\\8", "\\q\\8"},                            // unknown escapes stay
      {"\xE9\xFF", "\xC3\xA9\xC3\xBF"},                // bytes are Latin-1 characters
      // Escaped surrogates are valid escapes; each reads as U+FFFD on its
      // own, a pair is not joined into one character.
      {"\\ud800", "\xEF\xBF\xBD"},
      {"a\\uDFFFb", "a\xEF\xBF\xBD" "b"},
      {"\\U0000D800", "\xEF\xBF\xBD"},
      {"\\ud83d\\ude00", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\\ud7ff\\ue000", "\xED\x9F\xBF\xEE\x80\x80"},  // the neighbours stay themselves
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(decode(c.in), c.out);
  }
}

TEST(EscapedText, MalformedEscapesAreErrors) {
  for (std::string_view bad : std::initializer_list<std::string_view>{"end\\", "\\x4", "\\xZZ", "\\u12", "\\U0011FFFF", "\\ud80", "\\N{NO SUCH NAME}",
                               "\\N{", "\\Nx", "\\N{}",
                               // A NUL must not cut the name short to one that exists.
                               std::string_view("\\N{BULLET\0zzz}", 14), std::string_view("\\N{\0}", 5)}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_THROW(decode(bad), ValueError);
  }
}

}  // namespace
