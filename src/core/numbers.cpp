/*
 * Parses and prints numbers and does small ASCII and UTF-8 text chores. Parsing strips ASCII
 * blanks, takes the sign itself and hands the body to std::from_chars, so the whole text must be
 * consumed. floatText, roundTo and truncText use to_chars for exact binary-to-decimal work. The
 * Unicode strippers walk UTF-8 one character at a time through spaceAt and spaceBefore, which rely
 * on isValidUtf8 to reject malformed bytes. The raising wrappers quote the text with quoteText,
 * and wholeText and wholeValue route reals through truncText and truncToInt.
 */
#include "core/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "plvcore/errors.hpp"
#include "plvcore/value.hpp"

namespace plvcore::num {

namespace {
// The ASCII white-space set that splitWhitespace separates on; strip(text) tests the same six
// characters with a range check.
constexpr std::string_view kSpace = " \t\n\r\v\f";
}

std::string_view strip(std::string_view text) {
  // The characters of kSpace: blank and \t \n \v \f \r (9 to 13).
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // Both ends move inward and e never passes b, so all-blank text gives an empty view rather than
  // a read past either end.
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string_view strip(std::string_view text, std::string_view chars) {
  // Trims any character found in chars; when every byte is in the set this search fails and the
  // result is empty. Example: strip("--a-", "-") finds b = 2 and e = 2 and returns "a".
  auto b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(chars);
  return text.substr(b, e - b + 1);
}

// Walks the text one lead byte at a time: ASCII advances by one, a lead byte fixes the sequence
// length and the bounds of its second byte, and any further bytes must be continuations 80..BF.
bool isValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Bounds of the second byte; the lead bytes E0, ED, F0 and F4 narrow
    // them to rule out overlong forms, surrogates and codes past U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 80 80 would be an overlong form of U+0000; raising lo to A0 rejects it.
      if (c == 0xE0) lo = 0xA0;
      // ED A0 80 would be the surrogate U+D800; lowering hi to 9F rejects it.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      // F4 90 80 80 would lie past U+10FFFF; lowering hi to 8F rejects it.
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Continuation bytes 80..BF, the overlong two-byte leads C0 and C1, and F5..FF cannot start
      // a sequence.
      return false;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of the text
    // returns false without reading past it.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

namespace {

bool isUnicodeSpace(std::uint32_t cp) {
  // Code points up to 0x20 are decided by ranges: space, tab through carriage return, and the
  // separators 1C..1F.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character that starts at `i`, or 0.
std::size_t spaceAt(std::string_view t, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  unsigned c = b(i);
  if (c < 0x80) return isUnicodeSpace(c) ? 1 : 0;
  // Four-byte forms are not decoded: every code point isUnicodeSpace accepts is below U+10000, so
  // they give 0.
  std::size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : 0;
  // Validating just this sequence rejects truncated, overlong and surrogate forms, which is how
  // bytes that are not UTF-8 stay in place.
  if (len == 0 || t.size() - i < len || !isValidUtf8(t.substr(i, len))) return 0;
  // Lead-byte payload first, then six bits per continuation byte. Example: C2 A0 gives 0xC2 & 0x1F
  // = 2, then (2 << 6) | 0x20 = 0xA0, the no-break space, so 2 is returned.
  std::uint32_t cp = len == 2 ? (c & 0x1F) : (c & 0x0F);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return isUnicodeSpace(cp) ? len : 0;
}

// Length of the white-space character that ends just before `e`, or 0.
std::size_t spaceBefore(std::string_view t, std::size_t e) {
  // White space is one, two or three bytes long in UTF-8: find the first
  // byte of the last character, then read it forward.
  for (std::size_t len = 1; len <= 3 && len <= e; ++len) {
    if ((static_cast<unsigned char>(t[e - len]) & 0xC0) == 0x80) continue;  // a continuation byte
    // Cutting the view at e keeps spaceAt from reading the next character; an equal length proves
    // the character ends exactly at e. Example: a text ending E3 80 80 (U+3000) skips two
    // continuation bytes, finds E3 at len 3, and spaceAt returns 3.
    return spaceAt(t.substr(0, e), e - len) == len ? len : 0;
  }
  // Three continuation bytes in a row, or too few bytes before e, mean no white space ends here.
  return 0;
}

}  // namespace

std::string_view stripUnicode(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t n = spaceAt(text, b);
    if (n == 0) break;
    b += n;
  }
  // Leading spaces go first, then the remainder is trimmed from the end, so a text of nothing but
  // white space gives an empty view.
  return rstripUnicode(text.substr(b));
}

std::string_view rstripUnicode(std::string_view text) {
  std::size_t e = text.size();
  while (e > 0) {
    std::size_t n = spaceBefore(text, e);
    if (n == 0) break;
    e -= n;
  }
  return text.substr(0, e);
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  auto t = strip(text);
  if (t.empty()) return std::nullopt;
  bool neg = false;
  // from_chars for an unsigned type accepts no sign, so the sign is taken here; a second sign, as
  // in "+-5", then fails inside from_chars.
  if (t.front() == '+' || t.front() == '-') {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  // A lone sign is not a number.
  if (t.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), mag, 10);
  // Magnitudes above 2^64 - 1 give result_out_of_range, and trailing characters such as "12a"
  // leave p short of the end; both are refused.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  if (neg) {
    // A negative magnitude may be one larger than INT64_MAX; 0 - mag wraps in unsigned arithmetic,
    // so "-9223372036854775808" gives INT64_MIN.
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - mag);
  }
  if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::optional<double> parseFloat(std::string_view text) {
  auto t = strip(text);
  if (t.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = t;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars would accept a minus sign of its own, so any second sign is refused here.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  // Only a body starting with neither a digit nor a point is compared with the special words, in
  // any case: "-Inf" gives -INFINITY. Other spellings go on to from_chars.
  if (!(body.front() >= '0' && body.front() <= '9') && body.front() != '.') {
    auto lower = toLower(body);
    if (lower == "inf" || lower == "infinity") return neg ? -INFINITY : INFINITY;
    if (lower == "nan") return neg ? -NAN : NAN;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike; strtod tells them apart.
    std::string copy(body);
    // body is not null-terminated, so strtod reads a copy; it gives plus or minus HUGE_VAL for
    // overflow and a tiny value or zero for underflow, while p still marks the end of the matched
    // text.
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // A valid prefix followed by more characters, such as "1.5x", makes the whole text invalid.
  if (p != body.data() + body.size()) return std::nullopt;
  return neg ? -v : v;
}

std::int64_t intFromText(std::string_view text) {
  if (auto v = parseInt(text)) return *v;
  // The message quotes the text as passed, surrounding blanks included.
  throw ValueError("invalid literal for int() with base 10: " + quoteText(text));
}

double floatFromText(std::string_view text) {
  if (auto v = parseFloat(text)) return *v;
  throw ValueError("could not convert string to float: " + quoteText(text));
}

std::string floatText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Scientific format without a precision gives the shortest digits that read back to the same
  // double.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci = [-]d[.ddd]e[+-]XX
  bool neg = sci[0] == '-';
  std::string s = neg ? sci.substr(1) : sci;
  auto epos = s.find('e');
  std::string mant = s.substr(0, epos);
  // atoi reads the signed exponent: "+02" as 2, "-05" as -5.
  int exp = std::atoi(s.c_str() + epos + 1);
  std::string digits;
  // digits holds the significant digits with the point removed; exp places the point again below.
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  // Exponent form below 1e-4 and from 1e16 on: 0.0001 but 1e-05.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      // Example: 0.001 is "1e-03", exp -3, so two zeros follow "0." before the digit: "0.001".
      out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      // All digits lie left of the point; zeros pad up to the units digit and ".0" is appended:
      // "1e+05" gives "100000.0".
      out = digits + std::string(static_cast<std::size_t>(exp + 1 - static_cast<int>(digits.size())), '0') + ".0";
    } else {
      // Example: "1.2345e+02" puts exp + 1 = 3 digits before the point: "123.45".
      out = digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." + digits.substr(static_cast<std::size_t>(exp + 1));
    }
    return neg ? "-" + out : out;
  }
  // Exponent form keeps one leading digit, then the rest after a point only when there is more
  // than one digit.
  out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  {
    char eb[16];
    // The exponent always has a sign and at least two digits: 1e+16, 1.5e-07.
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  }
  return neg ? "-" + out : out;
}

double roundTo(double x, int n) {
  if (!std::isfinite(x)) return x;
  if (n >= 0) {
    // Larger counts of decimals return x unchanged.
    if (n > 330) return x;
    // to_chars with a precision rounds the exact binary value correctly,
    // ties to even, which is what the stored tables were written with.
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, n);
    // When the fixed text does not fit the buffer, x comes back unrounded.
    if (res.ec != std::errc()) return x;
    double out = 0;
    // Reading the rounded text back gives the double nearest it.
    std::from_chars(buf, res.ptr, out);
    return out;
  }
  // Negative digits: round to tens, hundreds, ... through exact scaling.
  double scale = std::pow(10.0, -n);
  double q = x / scale;
  // Example: roundTo(1250, -2) scales by 100 to 12.5, the tie rounds to 12, and the result is
  // 1200.
  double r = std::nearbyint(q);  // default rounding mode: ties to even
  return r * scale;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ValueError("integer modulo by zero");
  std::int64_t r = a % b;
  // C++ % truncates toward zero, so a nonzero remainder whose sign differs from the divisor's
  // moves by one divisor: -1 % 360 is -1, plus 360 gives 359.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

double floorMod(double a, double b) {
  // A zero divisor raises ValueError instead of letting fmod return NaN.
  if (b == 0) throw ValueError("float modulo");
  double r = std::fmod(a, b);
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  // A zero result takes the divisor's sign: fmod(-360.0, 360.0) is -0.0, returned as +0.0.
  if (r == 0) r = std::copysign(0.0, b);
  return r;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ValueError("integer division by zero");
  std::int64_t q = a / b;
  // Division truncates toward zero; with a remainder and opposite signs the quotient moves down
  // one: -7 / 2 is -3, corrected to -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t truncToInt(double x) {
  if (!std::isfinite(x)) throw ValueError("cannot convert float " + floatText(x) + " to integer");
  double t = std::trunc(x);
  // The bound is 2^63: truncated values at or above it, or below -2^63, do not fit int64_t, while
  // -2^63 itself passes.
  if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18) throw ValueError("float out of integer range");
  return static_cast<std::int64_t>(t);
}

std::string truncText(double x) {
  if (!std::isfinite(x)) throw ValueError("cannot convert float " + floatText(x) + " to integer");
  const double t = std::trunc(x);
  if (t == 0) return "0";  // no "-0" for a negative fraction
  // Fixed notation without decimals writes the exact binary value: at most
  // 309 digits and a sign.
  char buf[512];
  // Fixed format with zero decimals writes every integer digit of t, so no magnitude needs the
  // 64-bit range.
  const auto res = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed, 0);
  if (res.ec != std::errc()) throw ValueError("cannot write float " + floatText(x) + " as an integer");
  return std::string(buf, res.ptr);
}

std::string wholeText(const Value& v) {
  if (v.isBool()) return v.asBool() ? "1" : "0";
  if (v.isInt() || v.isEnum()) return std::to_string(v.asInt());
  if (v.isFloat()) return truncText(v.asFloat());
  throw TypeError(std::string("expected a number, got ") + v.kindName());
}

Value wholeValue(const Value& v) {
  if (v.isBool()) return Value(std::int64_t{v.asBool() ? 1 : 0});
  if (v.isInt() || v.isEnum()) return Value(v.asInt());
  if (!v.isFloat()) throw TypeError(std::string("expected a number, got ") + v.kindName());
  const double t = std::trunc(v.asFloat());
  // Truncated reals of 2^63 or more in magnitude stay reals; all others go to truncToInt, which
  // throws ValueError for NaN and the infinities since isfinite left them out. Example: 2.9 gives
  // the integer 2, 1e30 stays the real 1e30.
  const bool beyond64Bits = std::isfinite(t) && (t >= 9223372036854775808.0 || t < -9223372036854775808.0);
  return beyond64Bits ? Value(t) : Value(truncToInt(t));
}

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at every position without advancing, so it is refused.
  if (sep.empty()) throw ValueError("empty separator");
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    // Each match ends one field, so a trailing separator leaves a final empty field: "a," gives
    // "a" and "".
    start = pos + sep.size();
  }
}

std::vector<std::string> splitWhitespace(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Only the six characters of kSpace separate fields; a field is kept only when i moved past b,
  // so leading and trailing runs add no empty fields.
  while (i < text.size()) {
    while (i < text.size() && kSpace.find(text[i]) != std::string_view::npos) ++i;
    std::size_t b = i;
    while (i < text.size() && kSpace.find(text[i]) == std::string_view::npos) ++i;
    if (i > b) out.emplace_back(text.substr(b, i - b));
  }
  return out;
}

// substr clamps when prefix is longer than text, so the comparison then just fails.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test comes first because text.size() - suffix.size() would wrap below zero for a
  // longer suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ASCII-only case mapping; every other byte, UTF-8 sequences included, is copied unchanged.
std::string toLower(std::string_view text) {
  std::string s(text);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string toUpper(std::string_view text) {
  std::string s(text);
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // No separator before the first part; an empty vector gives an empty string.
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would be found at the same position forever, so the text is returned as it
  // is.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(text.substr(start, pos - start));
    out.append(to);
    // Searching resumes after the replaced match, so matches never overlap and replacements are
    // never rescanned: "aaa" with "aa" replaced by "b" gives "ba".
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace plvcore::num
