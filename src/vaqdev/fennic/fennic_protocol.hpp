// The pure parts of the multi-chip beamformer family: the per-chip
// conversion of user settings into device steps, the decoding of the
// configuration and status replies, slot masks and the joining of values
// into one command argument. Nothing here talks to a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plvcore/value.hpp"
#include "vaqdev/fennic/fennic_enums.hpp"

namespace plvcore::vaqdev::fennproto {

// Step and limits of the dual-polarisation chip.
inline constexpr double kPhaseStepDeg = 5.625;
inline constexpr int kGainFactor = 2;  // steps per dB
inline constexpr int kMaxStep = 15;
// Integers per polarisation group and per chip in the configuration reply.
inline constexpr std::size_t kGroupSize = 13;
inline constexpr std::size_t kChipBlock = 2 * kGroupSize;
inline constexpr std::size_t kStatusCount = 16;
// The polarisations in the order every reply and command carries them.
inline constexpr POLARIZATION kPolarisations[] = {POLARIZATION::HORIZON, POLARIZATION::VERTICAL};

// The text form of a status field: its name in lower case.
std::string statText(STAT s);

// Slot mask of a list of slot numbers: the flags of the members named
// "SLOT_" + the element's text form, combined by bitwise or. Elements that
// name no slot add nothing; a slot named twice counts once.
std::int64_t slotMask(const List& slots);
// Slot numbers (1 to 4) of the low four bits of `bits`, ascending.
List slotsOfBits(std::int64_t bits);

// Values joined by "," in their plain argument forms (ints in decimal,
// reals shortest with ".0", truth values 1 or 0).
std::string joinValues(const List& values);

// The comma-separated fields of a reply as integers; ValueError on a field
// that is no integer (an empty reply among them).
std::vector<std::int64_t> intFields(std::string_view text);

// The status map of a 16-integer status reply (ValueError for another
// count): {"pdet": {"horizon": [4], "vertical": [4]}, "temperature": t,
// "power": {"vddPa": {V, I, P}, "vdd1v8": {V, I, P}}}.
Value statusMap(const std::vector<std::int64_t>& v);
// Raw temperature reading to degrees Celsius, two decimals.
double temperature(std::int64_t raw);

// A phase in degrees rounded to one decimal (ties to even) and taken modulo
// 360 into [0, 360).
double phaseDeg(double deg);

// One chip of one polarisation, as the device control converts it.
struct ChipInput {
  std::vector<double> phase;      // UI phase per channel, degrees
  std::vector<double> gain;       // UI gain per channel, dB
  std::vector<double> kitOffset;  // antenna kit offset per channel, degrees
  std::vector<double> caliOffset; // calibration offset per channel, degrees
  Value dr;                       // [minimum, maximum] allowed gain, dB
  double eledr = 0;               // largest gain spread within the chip, dB
  Value comdr;                    // [minimum, maximum] common gain, dB
  bool debugLines = true;         // whether to build ChipSteps::debug
};

struct ChipSteps {
  std::vector<double> deg;         // corrected phase per channel
  std::vector<std::int64_t> phase; // phase step per channel
  std::vector<std::int64_t> gain;  // element step per channel (filled up to a failure)
  double comGain = 0;
  std::int64_t comStep = 0;
  // Set when a check failed: the failure text, built with the label.
  std::optional<std::string> failure;
  // Debug lines in the order they arise.
  std::vector<std::string> debug;
};

// Phase pass, gain extremes, DR and spread checks, common gain and step and
// the element pass of one chip; `label` is the operation's label at the
// time the texts are built. Stops at the first failing check.
ChipSteps convertChip(const ChipInput& in, const std::string& label);

}  // namespace plvcore::vaqdev::fennproto
