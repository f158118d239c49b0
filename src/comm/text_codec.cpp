/*
 * Turns raw bytes into UTF-8, reading each byte as its Latin-1 code and replacing backslash
 * escapes. decodeEscapedLatin1 walks the input once. Plain bytes and decoded code points go
 * through appendUtf8, and \N{...} names go through charFromName, which asks ICU by Unicode name
 * and then by alias. Every decoding error is a ValueError that gives the position of the escape's
 * backslash.
 */
#include "comm/text_codec.hpp"

#include <unicode/uchar.h>

#include "plvcore/errors.hpp"

namespace plvcore::textcodec {

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw ValueError("invalid code point");
  // Below 0x80 a code takes 1 byte, below 0x800 2, below 0x10000 3, else 4. For example, U+00E9
  // becomes 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

int hexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Callers take -1 as a missing digit, that is a truncated escape.
  return -1;
}

std::uint32_t charFromName(const std::string& name, std::size_t pos) {
  // Declared to return a code so that `return unknown()` fits; it always throws.
  auto unknown = [pos]() -> std::uint32_t {
    throw ValueError("can't decode bytes in position " + std::to_string(pos) + ": unknown Unicode character name");
  };
  // The look-up reads a C string: a NUL would cut the name short and let a
  // name that names nothing ("BULLET\0zzz") pass for its prefix.
  if (name.find('\0') != std::string::npos) return unknown();
  UErrorCode err = U_ZERO_ERROR;
  UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &err);
  if (U_FAILURE(err)) {
    err = U_ZERO_ERROR;
    // Names that only ICU's alias table knows are tried second.
    c = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &err);
  }
  if (U_FAILURE(err) || c < 0) return unknown();
  return static_cast<std::uint32_t>(c);
}

}  // namespace

std::string decodeEscapedLatin1(const std::uint8_t* d, std::size_t n) {
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  auto fail = [&](std::size_t pos, const char* why) {
    throw ValueError("can't decode bytes in position " + std::to_string(pos) + ": " + why);
  };
  while (i < n) {
    std::uint8_t c = d[i];
    if (c != '\\') {
      // A byte of 0x80 or above becomes two UTF-8 bytes, e.g. 0xE9 becomes C3 A9.
      appendUtf8(out, c);
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (i + 1 >= n) fail(start, "\\ at end of string");
    std::uint8_t e = d[i + 1];
    // i now points past the escape letter, where any digits or name begin.
    i += 2;
    switch (e) {
      case '\n': break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        std::uint32_t v = e - '0';
        // At most three octal digits in all: "\101" gives 65 ('A'), and the largest, "\777", gives
        // 511.
        for (int k = 0; k < 2 && i < n && d[i] >= '0' && d[i] <= '7'; ++k, ++i) v = v * 8 + (d[i] - '0');
        appendUtf8(out, v);
        break;
      }
      case 'x': case 'u': case 'U': {
        int digits = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        std::uint32_t v = 0;
        // Every digit is required: "\x4" followed by a non-hex byte or the end fails at the
        // backslash's position.
        for (int k = 0; k < digits; ++k, ++i) {
          int h = i < n ? hexDigit(d[i]) : -1;
          if (h < 0) fail(start, e == 'x' ? "truncated \\xXX escape" : (e == 'u' ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape"));
          v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        if (v > 0x10FFFF) fail(start, "illegal Unicode character");
        // A surrogate code is a valid escape but no character of its own;
        // UTF-8 cannot carry it, so it reads as the replacement character.
        appendUtf8(out, v >= 0xD800 && v <= 0xDFFF ? 0xFFFD : v);
        break;
      }
      case 'N': {
        if (i >= n || d[i] != '{') fail(start, "malformed \\N character escape");
        std::size_t close = i + 1;
        while (close < n && d[close] != '}') ++close;
        // A missing closing brace or an empty name ("\N{}") fails.
        if (close >= n || close == i + 1) fail(start, "malformed \\N character escape");
        std::string name(reinterpret_cast<const char*>(d + i + 1), close - i - 1);
        appendUtf8(out, charFromName(name, start));
        i = close + 1;
        break;
      }
      default:
        // An unknown escape keeps both characters: "\q" stays "\q", and a Latin-1 letter after it
        // is still encoded as UTF-8.
        out += '\\';
        appendUtf8(out, e);
    }
  }
  return out;
}

}  // namespace plvcore::textcodec
