// Text decoding of raw log reads: the backslash-escape decoding of escaped
// Latin-1 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plvcore::textcodec {

// Appends the UTF-8 form of a code point (<= U+10FFFF, not a surrogate).
void appendUtf8(std::string& out, std::uint32_t cp);

// Each byte is the character of the same code (ISO 8859-1); backslash
// escapes are replaced by the character they denote: \\ \' \" \a \b \t \n
// \v \f \r, 1-3 octal digits, \xHH, \uHHHH, \UHHHHHHHH, \N{NAME}; a
// backslash before a line feed is dropped with it; a backslash before any
// other character stays. An escaped surrogate (\ud800) becomes U+FFFD, as
// UTF-8 has no form for it. Returns UTF-8. Throws ValueError on a malformed
// escape (backslash at the end, too few hex digits, a code above U+10FFFF,
// an unknown character name).
std::string decodeEscapedLatin1(const std::uint8_t* data, std::size_t n);

}  // namespace plvcore::textcodec
