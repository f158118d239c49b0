// Numbers and text with fixed semantics, shared by every part of the library
// that reads or writes numbers in files, messages and device commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plvcore::num {

// Integer from text: surrounding blanks allowed, optional sign, the whole
// remaining text must be decimal digits. nullopt when it is not an integer.
std::optional<std::int64_t> parseInt(std::string_view text);

// Float from text: surrounding blanks allowed, optional sign, decimal or
// exponent form, "inf"/"nan" in any case; the whole text must be consumed.
std::optional<double> parseFloat(std::string_view text);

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

// Truncation toward zero of a finite double; throws ValueError otherwise.
std::int64_t truncToInt(double x);

// Strips ASCII whitespace (space, \t, \n, \r, \v, \f) at both ends.
std::string_view strip(std::string_view text);
std::string_view strip(std::string_view text, std::string_view chars);

// Splits at every occurrence of sep, keeping empty fields: "a,,b" -> a, "", b;
// "" -> one empty field.
std::vector<std::string> split(std::string_view text, std::string_view sep);
// Splits at runs of whitespace, dropping empty fields.
std::vector<std::string> splitWhitespace(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
std::string toUpper(std::string_view text);
std::string toLower(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace plvcore::num
