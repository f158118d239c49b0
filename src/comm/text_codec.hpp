// Text decoding of device replies: strict UTF-8 checking and the
// backslash-escape decoding of raw log reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plvcore::textcodec {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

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

// Strips white space at both ends (ASCII white space and the separators
// \x1c-\x1f), as replies are compared without it.
std::string_view stripReply(std::string_view text);

}  // namespace plvcore::textcodec
