/*
 * Pure helpers with no state, so they can be called in any order. They convert slot lists to bit
 * masks and back, join argument lists for commands, and parse comma-separated replies into
 * integers and then into a nested status record. convertChip validates each chip's phases and
 * gains and turns them into device steps.
 */
#include "vaqdev/fennic/fennic_protocol.hpp"

#include <fmt/format.h>

#include "core/numbers.hpp"
#include "plvcore/errors.hpp"
#include "vaqdev/device.hpp"

namespace plvcore::vaqdev::fennproto {

std::string statText(STAT s) { return num::toLower(name(s)); }

std::int64_t slotMask(const List& slots) {
  std::int64_t mask = 0;
  for (const auto& s : slots)
    if (auto m = enumFromName<Slots>("SLOT_" + s.str())) mask |= value(*m);
  return mask;
}

List slotsOfBits(std::int64_t bits) {
  List out;
  // Example: bits 0b0101 gives [1, 3]; bits above the fourth are ignored.
  for (int b = 0; b < 4; ++b)
    if (bits & (std::int64_t{1} << b)) out.push_back(Value(b + 1));
  return out;
}

std::string joinValues(const List& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    out += Device::argumentText(values[i]);
  }
  return out;
}

std::vector<std::int64_t> intFields(std::string_view text) {
  std::vector<std::int64_t> out;
  for (const auto& f : num::split(text, ",")) out.push_back(num::intFromText(f));
  return out;
}

// A linear conversion of the raw reading; for example, raw 100 gives 100 * -0.92 + 148 = 56.0.
double temperature(std::int64_t raw) { return num::roundTo(static_cast<double>(raw) * -0.92 + 148, 2); }

Value statusMap(const std::vector<std::int64_t>& v) {
  if (v.size() != kStatusCount)
    throw ValueError("status reply holds " + std::to_string(v.size()) + " values, not " + std::to_string(kStatusCount));
  auto ints = [&](std::size_t from, std::size_t n) {
    List l;
    for (std::size_t i = from; i < from + n; ++i) l.push_back(Value(v[i]));
    return Value(std::move(l));
  };
  auto supply = [&](std::size_t from) {
    return Value(Dict{{"V", Value(v[from])}, {"I", Value(v[from + 1])}, {"P", Value(v[from + 2])}});
  };
  // The 16-value reply is read by fixed position: 0-3 are the horizontal and 4-7 the vertical
  // detector readings, 8 is the temperature, and 10-12 and 13-15 are the V, I, P triples of the
  // two supplies.
  Dict pdet{{num::toLower(name(POLARIZATION::HORIZON)), ints(0, 4)},
            {num::toLower(name(POLARIZATION::VERTICAL)), ints(4, 4)}};
  Dict power{{"vddPa", supply(10)}, {"vdd1v8", supply(13)}};
  return Value(Dict{{statText(STAT::PDET), Value(std::move(pdet))},
                    {statText(STAT::TEMPERATURE), Value(temperature(v[8]))},
                    {statText(STAT::POWER), Value(std::move(power))}});
}

double phaseDeg(double deg) {
  double d = num::floorMod(num::roundTo(deg, 1), 360.0);
  // Keeps the result below 360 should the floor modulo yield 360.0 itself; for example, -5.63
  // rounds to -5.6 and becomes 354.4.
  if (d >= 360.0) d -= 360.0;
  return d == 0.0 ? 0.0 : d;  // no negative zero
}

namespace {
std::string one(double x) { return fmt::format("{:.1f}", x); }
}  // namespace

ChipSteps convertChip(const ChipInput& in, const std::string& label) {
  ChipSteps out;
  const std::size_t n = in.phase.size();
  if (in.gain.size() != n || in.kitOffset.size() < n || in.caliOffset.size() < n)
    throw IndexError("chip settings and offsets do not cover " + std::to_string(n) + " channels");
  double lo = 99, hi = -99;
  for (std::size_t h = 0; h < n; ++h) {
    const double deg = phaseDeg(in.phase[h] + in.kitOffset[h] + in.caliOffset[h]);
    // Truncated, not rounded: 100.0 degrees gives 100 / 5.625 = 17.78, so step 17.
    const std::int64_t step = num::truncToInt(deg / kPhaseStepDeg);
    out.deg.push_back(deg);
    out.phase.push_back(step);
    if (in.debugLines) out.debug.push_back(fmt::format("{}: Phase deg/step = {:6.1f}/{:2d}", h, deg, step));
    const double g = in.gain[h];
    if (g < lo) lo = g;
    if (g > hi) hi = g;
  }
  const List& dr = in.dr.items();
  auto range = [&] { return "{" + one(lo) + " ~ " + one(hi) + "}"; };
  if (in.debugLines) out.debug.push_back("gain range " + range() + " between DR: " + in.dr.repr());
  auto fail = [&](std::string text) {
    out.failure = std::move(text);
    // Returns the partly filled result, so callers still see the steps computed before the failing
    // check.
    return out;
  };
  if (lo < dr.at(0).asFloat() || dr.at(1).asFloat() < hi)
    return fail("[" + label + "] Invalid gain range " + range() + " between DR: " + in.dr.repr());
  if (hi - lo > in.eledr)
    return fail(label + ": Invalid gain range " + range() + " due to exceed the eleDR: " + fmt::format("{:.6f}", in.eledr));
  const double top = in.comdr.items().at(1).asFloat();
  // The common gain is the lowest channel gain capped at the top of comdr; for example, top -2
  // with gains -3 and -1 gives comGain -3 and comStep trunc((-2 - -3) * 2) = 2.
  out.comGain = lo > top ? top : lo;
  out.comStep = num::truncToInt((top - out.comGain) * kGainFactor);
  if (out.comStep < 0 || out.comStep > kMaxStep) return fail(label + ": Invalid com step");
  if (in.debugLines) out.debug.push_back("Com gain/step = " + one(out.comGain) + "/" + std::to_string(out.comStep));
  for (std::size_t h = 0; h < n; ++h) {
    const double ele = in.gain[h] - out.comGain;
    // Steps count down from the maximum: with comGain -3, a gain of -3 gives step 15 and a gain of
    // -1 gives 15 - trunc(2 * 2) = 11.
    const std::int64_t step = kMaxStep - num::truncToInt(ele * kGainFactor);
    if (in.debugLines)
      out.debug.push_back(std::to_string(h) + ": Element gain/step = " + one(ele) + "/" + std::to_string(step));
    if (step < 0 || step > kMaxStep) return fail(label + ": Invalid element step: " + std::to_string(step));
    out.gain.push_back(step);
  }
  return out;
}

}  // namespace plvcore::vaqdev::fennproto
