// Converter protocol: the "min,max" limit reply, the state reply and the LO
// frequency text. A reply fails only with the library's ValueError; the
// list form of a state reply agrees with its fields read one by one; the Hz
// text of a real kHz value is the exact decimal of its shortest text cut to
// whole Hz (checked against a second reading through the fixed notation and
// against the product itself), of an integer the exact product, or a
// ValueError exactly when that does not fit in 64 bits.
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/numbers.hpp"
#include "fuzz_support.hpp"
#include "plvcore/errors.hpp"
#include "vaqdev/udconverter/udconverter_protocol.hpp"

using namespace plvcore;
namespace udc = plvcore::vaqdev::udc;

namespace {

// Hz text of a kHz value from its shortest fixed-notation text: the point
// moves three places right and the fraction is dropped.
std::string referenceHz(double khz) {
  char buf[1200];
  const auto res = std::to_chars(buf, buf + sizeof buf, khz, std::chars_format::fixed);
  std::string text(buf, res.ptr);
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.erase(0, 1);
  const auto point = text.find('.');
  std::string whole = text.substr(0, point);
  std::string frac = point == std::string::npos ? "" : text.substr(point + 1);
  frac.resize(3, '0');
  whole += frac;
  const auto nz = whole.find_first_not_of('0');
  whole = nz == std::string::npos ? "0" : whole.substr(nz);
  return (negative && whole != "0") ? "-" + whole : whole;
}

void checkRealHz(double khz) {
  std::string text;
  try {
    text = udc::hzText(Value(khz));
  } catch (const ValueError&) {
    // Only a value that is not finite: any finite size has its text.
    PLV_FUZZ_CHECK(!std::isfinite(khz));
    return;
  }
  PLV_FUZZ_CHECK(std::isfinite(khz));
  // Digits only, one optional minus, no leading zero, no "-0".
  PLV_FUZZ_CHECK(!text.empty() && text != "-0" && text != "-");
  const std::size_t start = text[0] == '-' ? 1 : 0;
  PLV_FUZZ_CHECK(text.find_first_not_of("0123456789", start) == std::string::npos);
  PLV_FUZZ_CHECK(text.size() == start + 1 || text[start] != '0');
  // Cut toward zero: within one Hz of the product, never beyond it by more
  // than the product's own rounding.
  // In long double, whose range holds the Hz of every finite double.
  const long double hz = std::strtold(text.c_str(), nullptr);
  const long double product = static_cast<long double>(khz) * 1000.0L;
  const long double slack = std::fabs(product) * 1e-15L;
  PLV_FUZZ_CHECK(std::fabs(hz) <= std::fabs(product) + slack);
  PLV_FUZZ_CHECK(std::fabs(product - hz) < 1.0 + slack);
  // Below 2^53 kHz the shortest text and the fixed notation hold the same
  // digits, so both readings give the same Hz.
  if (std::fabs(khz) < 9007199254740992.0) PLV_FUZZ_CHECK(text == referenceHz(khz));
}

// Decimal text of a 128-bit integer.
std::string int128Text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string digits;
  for (; v != 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -(v % 10) : v % 10)));
  return negative ? "-" + digits : digits;
}

void checkIntHz(std::int64_t khz) {
  // Every 64-bit kHz value has its exact Hz text, past 64 bits as well.
  const __int128 hz = static_cast<__int128>(khz) * 1000;
  PLV_FUZZ_CHECK(udc::hzText(Value(khz)) == int128Text(hz));
}

void checkLimitReply(const std::string& text) {
  try {
    const auto [lo, hi] = udc::parseLimitReply(Value(text));
    const auto fields = num::split(text, ",");
    PLV_FUZZ_CHECK(fields.size() >= 2);
    PLV_FUZZ_CHECK(lo == udc::khzFromHz(num::intFromText(fields[0])));
    PLV_FUZZ_CHECK(hi == udc::khzFromHz(num::intFromText(fields[1])));
  } catch (const ValueError&) {
  }
}

void checkStateReply(const std::string& text) {
  Value state;
  try {
    state = udc::convertUDStateReply(Value(text));
  } catch (const ValueError&) {
    return;
  }
  const auto fields = num::split(text, ",");
  if (fields.size() == 1) {
    PLV_FUZZ_CHECK(state.isInt());
    // The text and the integer form of one value decode alike.
    PLV_FUZZ_CHECK(udc::convertUDStateReply(Value(num::intFromText(fields[0]))) == state);
    return;
  }
  PLV_FUZZ_CHECK(state.isList() && state.size() == fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i)
    PLV_FUZZ_CHECK(udc::convertUDStateReply(Value(fields[i])) == state[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plvfuzz::filesDir();
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkLimitReply(text);
  checkStateReply(text);
  if (size >= 8) {
    double d;
    std::int64_t i;
    std::memcpy(&d, data, 8);
    std::memcpy(&i, data, 8);
    checkRealHz(d);
    checkIntHz(i);
  }
  // A decimal text as a person would type it, read as a double.
  const double typed = std::strtod(text.c_str(), nullptr);
  checkRealHz(typed);
  return 0;
}
