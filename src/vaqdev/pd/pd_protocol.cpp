/*
 * Serialises Value trees into the detector's JSON frames by hand. appendJson walks the value
 * recursively, sending text through jsonString and map keys through keyText; jsonString decodes
 * the UTF-8 into code points and escapes each one as needed. jsonText and frame are thin wrappers
 * that collect the output into one string.
 */
#include "vaqdev/pd/pd_protocol.hpp"

#include <cmath>

#include "core/numbers.hpp"
#include "plvcore/errors.hpp"

namespace plvcore::vaqdev::pd {

namespace {

// \u and four lower-case hexadecimal digits of one UTF-16 unit.
void appendEscape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Next code point of well-formed UTF-8 starting at `i`; advances `i`.
std::uint32_t nextCodePoint(const std::string& s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte alone fixes the length and no checks follow, so this relies on jsonString having
  // validated the text first; for example, bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
  int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

std::string keyText(const Value& k) {
  // JSON keys are strings: other scalar keys are written as the text of
  // their JSON value.
  switch (k.kind()) {
    case Value::Kind::Text: return jsonString(k.asText());
    case Value::Kind::None:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float:
    // Non-text scalar keys become the quoted JSON text of their value, so 5 becomes "5" and None
    // becomes "null".
    case Value::Kind::Enum: return "\"" + jsonText(k) + "\"";
    default: throw TypeError(std::string("keys must be str, int, float, bool or None, not ") + k.kindName());
  }
}

void appendJson(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: out += "null"; return;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case Value::Kind::Int:
    case Value::Kind::Enum: out += std::to_string(v.asInt()); return;
    case Value::Kind::Float: {
      const double d = v.asFloat();
      if (!std::isfinite(d)) throw ValueError("Out of range float values are not JSON compliant: " + num::floatText(d));
      out += num::floatText(d);
      return;
    }
    case Value::Kind::Text: out += jsonString(v.asText()); return;
    case Value::Kind::Array:
    case Value::Kind::Tuple: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ", ";
        first = false;
        appendJson(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Dict: {
      out += '{';
      bool first = true;
      // Members are written in the map's own iteration order, and each key passes through keyText
      // so that non-text keys become strings.
      for (const auto& [key, value] : v.asDict()) {
        if (!first) out += ", ";
        first = false;
        out += keyText(key);
        out += ": ";
        appendJson(out, value);
      }
      out += '}';
      return;
    }
    default: throw TypeError(std::string("Object of type ") + v.kindName() + " is not JSON serializable");
  }
}

}  // namespace

std::string jsonString(const std::string& text) {
  // Validating up front is what lets nextCodePoint read lead and continuation bytes without bounds
  // or shape checks.
  if (!num::isValidUtf8(text)) throw ValueError("text is not valid UTF-8: " + quoteText(text));
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t cp = nextCodePoint(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      appendEscape(out, cp);
    } else {
      // Code points above U+FFFF are split into a surrogate pair: U+1F600 gives u = 0xF600, so the
      // high unit is 0xD83D and the low unit 0xDE00.
      const std::uint32_t u = cp - 0x10000;
      appendEscape(out, 0xD800 + (u >> 10));
      appendEscape(out, 0xDC00 + (u & 0x3FF));
    }
  }
  out += '"';
  return out;
}

std::string jsonText(const Value& v) {
  std::string out;
  appendJson(out, v);
  return out;
}

std::string frame(std::int64_t cmdId, const Value& data) {
  // Data is always a one-element array; for example, frame(4, 28) gives {"CmdId": 4, "Data":
  // [28]}.
  return "{\"CmdId\": " + std::to_string(cmdId) + ", \"Data\": [" + jsonText(data) + "]}";
}

}  // namespace plvcore::vaqdev::pd
