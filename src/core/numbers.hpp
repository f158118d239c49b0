// Numbers and text with fixed semantics, shared by every part of the library
// that reads or writes numbers in files, messages and device commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plvcore {
class Value;
}

namespace plvcore::num {

// Integer from text: surrounding blanks allowed, optional sign, the whole
// remaining text must be decimal digits. nullopt when it is not an integer.
std::optional<std::int64_t> parseInt(std::string_view text);

// Float from text: surrounding blanks allowed, optional sign, decimal or
// exponent form, "inf"/"nan" in any case; the whole text must be consumed.
std::optional<double> parseFloat(std::string_view text);

// The same rules, raising ValueError that quotes the text when it is not a
// number: "invalid literal for int() with base 10: 'x'" and "could not
// convert string to float: 'x'".
std::int64_t intFromText(std::string_view text);
double floatFromText(std::string_view text);

// Shortest text that reads back to the same double, with ".0" for whole
// numbers and an exponent outside [1e-4, 1e16): 28.0, 100000.0, 1e-05, 1e+16.
std::string floatText(double value);

// Rounds the exact binary value of x to n decimals, ties to even
// (round(2.675, 2) == 2.67, round(0.125, 2) == 0.12). n may be negative.
double roundTo(double x, int n);

// Floored modulo: the result has the sign of the divisor (-1 mod 360 == 359).
std::int64_t floorMod(std::int64_t a, std::int64_t b);
double floorMod(double a, double b);

// Floored division for integers (-7 div 2 == -4).
std::int64_t floorDiv(std::int64_t a, std::int64_t b);

// Truncation toward zero of a finite double within the 64-bit range; throws
// ValueError otherwise. Only for values a check has already bounded: a
// caller's number of any size is written with wholeText, and a remainder or
// step is computed on the real itself or after the range check.
std::int64_t truncToInt(double x);

// The integer part of a finite double as exact decimal text, whatever its
// magnitude: 1e30 gives "1000000000000000019884624838656", -2.9 gives "-2",
// -0.5 gives "0". For messages that print a real as a whole number, where
// a value beyond the 64-bit range must not turn into a failure of its own.
// Throws ValueError for infinities and NaN, as truncToInt does.
std::string truncText(double x);

// The whole part of a number value as "%d" writes it, for messages, log
// lines and command texts: an integer or an enumeration member as its
// decimal digits, a truth value as 1 or 0, a real by truncText. A value
// that is no number raises TypeError, NaN and the infinities ValueError.
// The one place that turns a caller's number into whole-number text: no
// finite real may fail here, however large.
std::string wholeText(const Value& v);

// The whole part of a number value, kept as a value: a truth value as 1 or
// 0, an integer or an enumeration member as its integer, a real cut toward
// zero, as an integer when it fits 64 bits and as the whole real past that,
// so a caller's value of any size can be kept and later written exactly by
// wholeText. TypeError and ValueError as for wholeText.
Value wholeValue(const Value& v);

// Strips ASCII whitespace (space, \t, \n, \r, \v, \f) at both ends.
std::string_view strip(std::string_view text);
std::string_view strip(std::string_view text, std::string_view chars);

// Strips Unicode white space from UTF-8 text, at both ends or at the end
// only: the ASCII white space above, the separators \x1c-\x1f, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Replies and messages are compared without it. Bytes that are not UTF-8
// are left in place.
std::string_view stripUnicode(std::string_view text);
std::string_view rstripUnicode(std::string_view text);

// True when the bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short.
bool isValidUtf8(std::string_view bytes);

// Splits at every occurrence of sep, keeping empty fields: "a,,b" -> a, "", b;
// "" -> one empty field.
std::vector<std::string> split(std::string_view text, std::string_view sep);
// Splits at runs of whitespace, dropping empty fields.
std::vector<std::string> splitWhitespace(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace plvcore::num
