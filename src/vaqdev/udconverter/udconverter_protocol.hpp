// The pure parts of the up/down converters' text protocol: command texts,
// the LO frequency in Hz as sent, the harmonic bands of the IF check, the
// decoding of state values and the reference configuration index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plvcore/enums.hpp"
#include "plvcore/value.hpp"

namespace plvcore {

// Reference configuration index, the one number a text-command converter
// stores for its reference source and output.
#define PLVCORE_REFTYPE(X, T) \
  X(T, INTERNAL, 0) X(T, INTERNAL_OUT_10M, 1) X(T, INTERNAL_OUT_100M, 2) X(T, EXTERNAL_IN_10M, 3) X(T, EXTERNAL_IN_100M, 4)
PLVCORE_ENUM(RefType, "_Ref_Type", false, PLVCORE_REFTYPE)

#define PLVCORE_SIDEBAND(X, T) X(T, LOWER_SIDE_BAND, 0) X(T, UPPER_SIDE_BAND, 1)
PLVCORE_ENUM(SideBand, "_SideBand", false, PLVCORE_SIDEBAND)

}  // namespace plvcore

namespace plvcore::vaqdev::udc {

// The direct command that writes the reference configuration; the index
// follows the blank.
inline constexpr const char* kSetRefConfig = "SET_REF_CONFIG ";

// Deliverable name shown in the init lines.
inline constexpr const char* kModuleName = "DevFreqConv";

// Intermediate-frequency bounds every converter starts with, kHz.
inline constexpr std::int64_t kIFMin = 1000000;
inline constexpr std::int64_t kIFMax = 8000000;

// A frequency argument: an int or a real, nothing else (TypeError naming
// `what` otherwise).
void requireNumber(const Value& v, const char* what);

// The LO frequency in Hz as the converter takes it: decimal digits of the
// kHz value times 1000, a fraction of a Hz cut off toward zero. A real value
// is taken by its shortest decimal text (1.005 kHz is "1005", not the 1004
// that the binary product gives); an integer is multiplied exactly. Any
// finite size gives its exact text. Throws ValueError for NaN and
// infinities, TypeError for a value that is no number.
std::string hzText(const Value& khz);

// A frequency in Hz from a reply field, as real kHz.
double khzFromHz(std::int64_t hz);

// The "min,max" Hz reply of the capability and range queries, as real kHz.
// Throws ValueError for a field that is not a decimal integer and for fewer
// than two fields.
std::pair<double, double> parseLimitReply(const Value& reply);

struct HarmonicBand {
  double low = 0;
  double high = 0;
  int divisor = 1;
};

// The bands LO/8, LO/4, LO/2 and LO, each widened by the bandwidth plus a
// 20 MHz guard, in that order.
std::array<HarmonicBand, 4> harmonicBands(const Value& freq_ud, const Value& bandwidth);
// The first band that holds the IF (both bounds included).
std::optional<HarmonicBand> findHarmonicBand(const Value& freq_ud, const Value& freq_if, const Value& bandwidth);
// "Harmonic warning <LO:24000000,IF:3000000> by IF range: (2880000.0, 3120000.0)"
std::string harmonicMessage(const Value& freq_ud, const Value& freq_if, const HarmonicBand& band);

// Whether RF = LO - IF or RF = LO + IF. Whole numbers compare exactly; real
// values within a thousandth of a Hz (1e-6 kHz), below the converter's 1 Hz
// resolution, so that binary rounding of the sum does not refuse a valid
// setting.
bool frequencyEquationHolds(const Value& freq_ud, const Value& freq_rf, const Value& freq_if);

// State values travel as non-negative integers; the bit of weight 16 marks
// the negative number 16 - value.
std::int64_t transformFWState(std::int64_t value);
// An integer or a list of integers (a new list).
Value transformFWState(const Value& value);
// State reply data: an integer as it is, text as one decimal integer or a
// list of them separated by ","; each decoded as above.
Value convertUDStateReply(const Value& state);

// The reference configuration index for a source and frequency: 0 without
// a frequency, else 1 (+2 external, +1 for 100000 kHz).
RefType refTypeFor(UD_REF source, const Value& ref_freq);
// The (source value, frequency index) pair of a configuration index.
std::pair<std::int64_t, std::int64_t> refConfigPair(RefType t);

// Integer from reply data (an integer, or text read as a decimal integer).
std::int64_t replyInt(const Value& data);

// ---- the converter module's binary frames ----

// Frame ids of the module's two set commands.
inline constexpr std::int64_t kModuleSetLOFreq = 0x0100;
inline constexpr std::int64_t kModuleSetRefConfig = 0x0200;

// A module frame: the command id as two bytes in `endian` ("little" or
// "big"), then the payload bytes. TypeError for an id that is no integer or a
// payload that is no list of integers; ValueError for an id outside 0 to
// 65535, a payload value outside 0 to 255 or another byte order.
Bytes moduleFrame(const Value& header, const Value& payload, std::string_view endian);
// The unsigned 32-bit number at `offset` of a reply payload (a list of byte
// values) in `endian`. IndexError for a payload too short, ValueError for
// an item that is no byte value.
std::uint32_t readU32(const Value& payload, std::size_t offset, std::string_view endian);
// A whole number as the four payload bytes of a set command; ValueError
// outside the unsigned 32-bit range.
List u32Payload(std::int64_t value, std::string_view endian);

// ---- the converter box's text protocol ----

// Number of UDState members: the state string carries N - 1 digits, then
// 1 to 3 status characters.
std::size_t boxStateItems();
// Stores digit i of `state` under the name of UDState(i), i = 0 to N - 2, in
// that order, so that a failure leaves what was stored before it.
// IndexError for a text too short, ValueError for a character that is no
// decimal digit.
void storeBoxStateDigits(const std::string& state, Dict& map);
// The status at the end of a state string (from index N - 1 on) as an
// integer; ValueError when it is no decimal integer.
std::int64_t boxStateStatus(const std::string& state);
// The request of UDSETSTATE: the decimal text of the map's entry for each
// item in digit order, nothing between them. Only integers go in (for
// SOURCE_100M also a UD_REF member, as its value): TypeError for any other
// kind, KeyError for a missing item.
std::string boxStateRequest(const Dict& map);
// A frequency truncated toward zero; TypeError for a value that is no
// number, ValueError for NaN, infinities and reals beyond the 64-bit range
// (for values already checked against a range only).
std::int64_t truncatedFreq(const Value& khz);
// The same as decimal text, exact at any size: for command texts that carry
// a caller's value unchecked.
std::string truncatedFreqText(const Value& khz);
// The old firmware's frequency command:
// "UDFREQ <ud> RFFREQ <rf> IFFREQ <if>", each truncated toward zero.
std::string boxOldFreqCommand(const Value& freq_ud, const Value& freq_rf, const Value& freq_if);

}  // namespace plvcore::vaqdev::udc
