/*
 * Implements the protocol helpers that the converter classes call to build command texts and
 * frames and to decode replies, without holding any state of their own. Frequencies arrive as kHz
 * Values (an int or a real), are checked by requireNumber, and are turned into Hz text, harmonic
 * bands or truncated whole numbers. State replies go through convertUDStateReply and then
 * transformFWState. Reference choices pass through RefType with refTypeFor and refConfigPair. The
 * module frames and the box state string each have their own encoder and decoder.
 */
#include "vaqdev/udconverter/udconverter_protocol.hpp"

#include <charconv>
#include <cmath>

#include "core/numbers.hpp"
#include "plvcore/errors.hpp"

namespace plvcore::vaqdev::udc {

namespace {

// Decimal digits of a whole number of Hz with their sign. The converter
// reads the text itself, so any size is sent as it is and its reply decides.
std::string signedHz(bool negative, const std::string& digits) {
  // Keeps a minus sign off zero, so a value such as -0.0 kHz, or a negative value under 1 Hz, is
  // sent as "0".
  return (negative && digits != "0") ? "-" + digits : digits;
}

}  // namespace

void requireNumber(const Value& v, const char* what) {
  if (!v.isInt() && !v.isFloat()) throw TypeError(std::string(what) + " must be a number, not " + v.kindName());
}

// For example, the int 2400000 gives "2400000000" and -5 gives "-5000".
std::string hzText(const Value& khz) {
  requireNumber(khz, "freq_ud");
  if (khz.isInt()) {
    // kHz x 1000 as text: exact for every 64-bit value, no product to overflow.
    const std::int64_t k = khz.asInt();
    return k == 0 ? std::string("0") : std::to_string(k) + "000";
  }
  const double d = khz.asFloat();
  if (!std::isfinite(d)) throw ValueError("cannot send the LO frequency " + num::floatText(d) + " kHz");
  // Shortest decimal form, d.ddd e±x: the digits a person wrote.
  char buf[64];
  // The scientific format puts exactly one digit before the point, so the exponent alone tells
  // where the Hz point falls.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const bool negative = sci[0] == '-';
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < epos; ++i)
    if (sci[i] != '.') digits += sci[i];
  // In the digit string, every character between the sign and the 'e' is kept except the point;
  // for 1.005 this gives "1005" with exponent 0.
  const int exponent = std::stoi(sci.substr(epos + 1));
  // Digits before the point once the value is in Hz (kHz x 10^3).
  const long whole = static_cast<long>(exponent) + 4;
  std::string intPart;
  if (whole <= 0)
    intPart = "0";
  else if (static_cast<std::size_t>(whole) >= digits.size())
    intPart = digits + std::string(static_cast<std::size_t>(whole) - digits.size(), '0');
  else
    intPart = digits.substr(0, static_cast<std::size_t>(whole));
  // Only 0.0 can give leading zeros ("0e+00" padded to "0000"), and these collapse to "0".
  const auto nz = intPart.find_first_not_of('0');
  intPart = nz == std::string::npos ? "0" : intPart.substr(nz);
  return signedHz(negative, intPart);
}

double khzFromHz(std::int64_t hz) { return static_cast<double>(hz) / 1000.0; }

std::pair<double, double> parseLimitReply(const Value& reply) {
  std::vector<std::int64_t> fields;
  for (const auto& f : num::split(reply.asText(), ",")) fields.push_back(num::intFromText(f));
  // Fields past the second are ignored. For example, "1000000000,8000000000" Hz becomes
  // (1000000.0, 8000000.0) kHz.
  if (fields.size() < 2)
    throw ValueError("frequency limit reply '" + reply.asText() + "' needs two fields, minimum and maximum");
  return {khzFromHz(fields[0]), khzFromHz(fields[1])};
}

std::array<HarmonicBand, 4> harmonicBands(const Value& freq_ud, const Value& bandwidth) {
  requireNumber(freq_ud, "freq_ud");
  requireNumber(bandwidth, "bandwidth");
  // An integer sum in long double, which holds every 64-bit value exactly:
  // one rounding, to the margin, and no overflow.
  const double margin = bandwidth.isInt()
                            ? static_cast<double>(static_cast<long double>(bandwidth.asInt()) + 20000.0L)
                            : bandwidth.asFloat() + 20000;
  // The margin is bandwidth + 20000 kHz. For an LO of 24000000 and a bandwidth of 100000, the
  // margin is 120000, so the LO/8 band is (2880000, 3120000).
  const double lo = freq_ud.asFloat();
  std::array<HarmonicBand, 4> bands{};
  const int divisors[4] = {8, 4, 2, 1};
  for (int i = 0; i < 4; ++i) {
    const double centre = lo / divisors[i];
    bands[i] = HarmonicBand{centre - margin, centre + margin, divisors[i]};
  }
  return bands;
}

std::optional<HarmonicBand> findHarmonicBand(const Value& freq_ud, const Value& freq_if, const Value& bandwidth) {
  requireNumber(freq_if, "freq_if");
  const auto bands = harmonicBands(freq_ud, bandwidth);
  const double f = freq_if.asFloat();
  // The bands are searched from LO/8 upward. When bands overlap at a small LO, the band with the
  // largest divisor is the one reported.
  for (const auto& b : bands)
    if (b.low <= f && f <= b.high) return b;
  return std::nullopt;
}

std::string harmonicMessage(const Value& freq_ud, const Value& freq_if, const HarmonicBand& band) {
  return "Harmonic warning <LO:" + num::wholeText(freq_ud) + ",IF:" + num::wholeText(freq_if) + "> by IF range: (" +
         num::floatText(band.low) + ", " + num::floatText(band.high) + ")";
}

bool frequencyEquationHolds(const Value& freq_ud, const Value& freq_rf, const Value& freq_if) {
  requireNumber(freq_ud, "freq_ud");
  requireNumber(freq_rf, "freq_rf");
  requireNumber(freq_if, "freq_if");
  if (freq_ud.isInt() && freq_rf.isInt() && freq_if.isInt()) {
    // A sum or difference beyond 64 bits cannot equal the RF.
    const std::int64_t ud = freq_ud.asInt(), rf = freq_rf.asInt(), fi = freq_if.asInt();
    std::int64_t lower = 0, upper = 0;
    // For LO 10000000 and IF 3000000, only RF 7000000 or 13000000 passes. If one side overflows,
    // only that side is treated as unequal; the other side is still checked.
    return (!__builtin_sub_overflow(ud, fi, &lower) && rf == lower) || (!__builtin_add_overflow(ud, fi, &upper) && rf == upper);
  }
  constexpr double kTolerance = 1e-6;  // kHz: a thousandth of a Hz
  // Real values are used as soon as any one of the three is a real.
  const double ud = freq_ud.asFloat(), rf = freq_rf.asFloat(), fi = freq_if.asFloat();
  return std::fabs(rf - (ud - fi)) <= kTolerance || std::fabs(rf - (ud + fi)) <= kTolerance;
}

std::int64_t transformFWState(std::int64_t value) {
  // Values without bit 4 (weight 16) pass through unchanged, so 5 stays 5. With the bit set, 17
  // gives -1 and 20 gives -4.
  if ((value & 16) != 16) return value;
  std::int64_t out = 0;
  // Only -9223372036854775792 has no 64-bit result (2^63).
  if (__builtin_sub_overflow(std::int64_t{16}, value, &out))
    throw ValueError("state value " + std::to_string(value) + " decodes beyond the 64-bit range");
  return out;
}

Value transformFWState(const Value& value) {
  if (value.isList()) {
    List out;
    out.reserve(value.asList().size());
    // A non-integer item throws before anything is returned, so the caller never sees a partly
    // decoded list.
    for (const auto& v : value.asList()) {
      if (!v.isInt()) throw TypeError(std::string("a state value must be an integer, not ") + v.kindName());
      out.emplace_back(transformFWState(v.asInt()));
    }
    return Value(std::move(out));
  }
  if (!value.isInt()) throw TypeError(std::string("a state value must be an integer, not ") + value.kindName());
  return Value(transformFWState(value.asInt()));
}

Value convertUDStateReply(const Value& state) {
  if (state.isInt()) return transformFWState(state);
  if (!state.isText()) throw TypeError(std::string("a state reply must be text or an integer, not ") + state.kindName());
  const auto parts = num::split(state.asText(), ",");
  // A single field gives an integer, not a one-item list. For example, "20" gives -4 and "17,3"
  // gives [-1, 3].
  if (parts.size() == 1) return transformFWState(Value(num::intFromText(parts[0])));
  List values;
  for (const auto& p : parts) values.emplace_back(num::intFromText(p));
  return transformFWState(Value(std::move(values)));
}

RefType refTypeFor(UD_REF source, const Value& ref_freq) {
  requireNumber(ref_freq, "ref_freq");
  // A zero frequency picks the plain internal index whatever the source is.
  if (ref_freq == Value(0)) return RefType::INTERNAL;
  std::int64_t t = 1;
  if (source == UD_REF::EXTERNAL) t += 2;
  // Only exactly 100000 kHz selects the 100M index; any other nonzero frequency gets the 10M
  // index. For example, EXTERNAL with 100000 gives 4 (EXTERNAL_IN_100M) and INTERNAL with 10000
  // gives 1.
  if (ref_freq == Value(100000)) t += 1;
  return enumFromInt<RefType>(t);
}

std::pair<std::int64_t, std::int64_t> refConfigPair(RefType t) {
  const std::int64_t v = value(t);
  // Index 0 maps to (0, 0) directly, not to the value of UD_REF::INTERNAL.
  if (v == 0) return {0, 0};
  // For example, EXTERNAL_IN_100M (4) gives (value of EXTERNAL, 1), and INTERNAL_OUT_100M (2)
  // gives (value of INTERNAL, 2).
  if (v >= 3) return {value(UD_REF::EXTERNAL), v - 3};
  return {value(UD_REF::INTERNAL), v};
}

std::int64_t replyInt(const Value& data) {
  if (data.isInt()) return data.asInt();
  if (data.isText()) return num::intFromText(data.asText());
  throw TypeError(std::string("the reply must be an integer, not ") + data.kindName());
}


// ---------------------------------------------------------------- module frames

namespace {

// Only the exact lowercase words are accepted, and every frame helper checks this before it reads
// any data.
bool littleEndian(std::string_view endian) {
  if (endian == "little") return true;
  if (endian == "big") return false;
  throw ValueError("byte order must be 'little' or 'big', not '" + std::string(endian) + "'");
}

std::int64_t intArgument(const Value& v, const char* what) {
  if (!v.isInt()) throw TypeError(std::string(what) + " must be an integer, not " + v.kindName());
  return v.asInt();
}

}  // namespace

Bytes moduleFrame(const Value& header, const Value& payload, std::string_view endian) {
  const bool little = littleEndian(endian);
  const std::int64_t id = intArgument(header, "the command id");
  if (id < 0 || id > 0xFFFF) throw ValueError("command id " + std::to_string(id) + " does not fit in 2 bytes");
  if (!payload.isList()) throw TypeError(std::string("the payload must be a list, not ") + payload.kindName());
  Bytes frame;
  frame.reserve(2 + payload.asList().size());
  // For id 0x0100, a little-endian frame starts 0x00 0x01 and a big-endian frame starts 0x01 0x00.
  const auto lo = static_cast<std::uint8_t>(id & 0xFF);
  const auto hi = static_cast<std::uint8_t>(id >> 8);
  frame.push_back(little ? lo : hi);
  frame.push_back(little ? hi : lo);
  // Each payload byte is checked as it is appended, and any failure throws before the frame is
  // returned.
  for (const Value& b : payload.asList()) {
    const std::int64_t v = intArgument(b, "a payload value");
    if (v < 0 || v > 0xFF) throw ValueError("payload value " + std::to_string(v) + " is not a byte (0 to 255)");
    frame.push_back(static_cast<std::uint8_t>(v));
  }
  return frame;
}

std::uint32_t readU32(const Value& payload, std::size_t offset, std::string_view endian) {
  const bool little = littleEndian(endian);
  const List& items = payload.items();
  if (items.size() < offset + 4)
    throw IndexError("reply of " + std::to_string(items.size()) + " bytes has no 4-byte number at offset " +
                     std::to_string(offset));
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The loop builds the number most significant byte first, so a little-endian payload is read
    // from offset+3 back to offset. For example, little [0x78, 0x56, 0x34, 0x12] gives 0x12345678.
    const std::int64_t b = items[offset + (little ? 3 - i : i)].asInt();
    if (b < 0 || b > 0xFF) throw ValueError("reply value " + std::to_string(b) + " is not a byte");
    v = (v << 8) | static_cast<std::uint32_t>(b);
  }
  return v;
}

List u32Payload(std::int64_t value, std::string_view endian) {
  const bool little = littleEndian(endian);
  if (value < 0 || value > 0xFFFFFFFFLL)
    throw ValueError(std::to_string(value) + " does not fit in 4 unsigned bytes");
  List out;
  for (int i = 0; i < 4; ++i) {
    // This is the inverse of readU32: in little-endian order the least significant byte comes
    // first, so 0x12345678 becomes [0x78, 0x56, 0x34, 0x12].
    const int shift = little ? 8 * i : 8 * (3 - i);
    out.emplace_back(static_cast<std::int64_t>((value >> shift) & 0xFF));
  }
  return out;
}

// ---------------------------------------------------------------- box state string

std::size_t boxStateItems() { return members<UDState>().size(); }

void storeBoxStateDigits(const std::string& state, Dict& map) {
  const std::size_t n = boxStateItems();
  // Writing the test as i + 1 < n, rather than i < n - 1, keeps the loop empty instead of wrapping
  // when UDState has no members. Digit i is stored under the name of UDState(i).
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (i >= state.size())
      throw IndexError("state string '" + state + "' has no digit " + std::to_string(i));
    const char c = state[i];
    if (c < '0' || c > '9') throw ValueError("state digit " + std::to_string(i) + " of '" + state + "' is no decimal digit");
    map.set(Value(name(enumFromInt<UDState>(static_cast<std::int64_t>(i)))), Value(std::int64_t{c - '0'}));
  }
}

std::int64_t boxStateStatus(const std::string& state) {
  const std::size_t n = boxStateItems();
  // Everything from index N - 1 to the end is parsed as one number, so a status of one to three
  // characters reads whole. For example, with N = 4, "10112" gives 12.
  return num::intFromText(state.size() >= n - 1 ? std::string_view(state).substr(n - 1) : std::string_view());
}

std::string boxStateRequest(const Dict& map) {
  const std::size_t n = boxStateItems();
  std::string out;
  // Items are written in the same digit order that storeBoxStateDigits reads, so a map filled from
  // a state string can be sent back.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const UDState item = enumFromInt<UDState>(static_cast<std::int64_t>(i));
    const Value& v = map.at(Value(name(item)));
    if (v.isInt()) {
      out += std::to_string(v.asInt());
    } else if (item == UDState::SOURCE_100M && v.isEnumOf<UD_REF>()) {
      out += std::to_string(v.asInt());
    } else {
      throw TypeError("state item " + name(item) + " must be an integer, not " + v.repr());
    }
  }
  return out;
}

std::int64_t truncatedFreq(const Value& khz) {
  requireNumber(khz, "a frequency");
  // An int passes through exactly; only a real goes through truncToInt, with the range checks
  // listed in the header.
  return khz.isInt() ? khz.asInt() : num::truncToInt(khz.asFloat());
}

std::string truncatedFreqText(const Value& khz) {
  requireNumber(khz, "a frequency");
  return num::wholeText(khz);
}

// For example, LO 24000000, RF 21000000 and IF 3000000.9 give "UDFREQ 24000000 RFFREQ 21000000
// IFFREQ 3000000".
std::string boxOldFreqCommand(const Value& freq_ud, const Value& freq_rf, const Value& freq_if) {
  return "UDFREQ " + truncatedFreqText(freq_ud) + " RFFREQ " + truncatedFreqText(freq_rf) + " IFFREQ " +
         truncatedFreqText(freq_if);
}

}  // namespace plvcore::vaqdev::udc
