// The power detector's wire format: one JSON object per command,
// {"CmdId": <id>, "Data": [<value>]}, written with a colon and one blank
// after each key and a comma and one blank between members, no other
// blanks and no line break. The detector reads one line per frame; the
// line ending is added where the frame is sent.
#pragma once

#include <cstdint>
#include <string>

#include "plvcore/value.hpp"

namespace plvcore::vaqdev::pd {

// Command ids of the detector.
inline constexpr int kCmdStartup = 0;
inline constexpr int kCmdHwVersion = 1;
inline constexpr int kCmdFwVersion = 2;
inline constexpr int kCmdSerial = 3;
inline constexpr int kCmdVoltage = 4;
inline constexpr int kCmdPower = 5;
inline constexpr int kCmdCalibration = 6;

// The JSON text of a value: none, truth values, integers, reals (shortest
// round-trip text, ".0" for whole numbers), text (quotes, backslashes and
// control characters escaped, everything outside printable ASCII as \uXXXX,
// surrogate pairs beyond U+FFFF), lists and tuples as arrays, maps as
// objects in their own order (keys as JSON strings), enum members as their
// integer. Throws ValueError for NaN, infinities and text that is not
// UTF-8, TypeError for a value JSON cannot hold (bytes, records, callables).
std::string jsonText(const Value& v);

// A JSON string literal for UTF-8 text, escaped as above.
std::string jsonString(const std::string& text);

// The frame for a command id and its value; a command without a value
// carries the empty string: {"CmdId": 0, "Data": [""]}.
std::string frame(std::int64_t cmdId, const Value& data = Value(""));

}  // namespace plvcore::vaqdev::pd
