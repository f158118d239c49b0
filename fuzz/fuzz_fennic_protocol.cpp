// Multi-chip beamformer replies and conversions: a reply either fails to
// read as integers (ValueError) or reads back to the same fields; sixteen of
// them decode into the status map field by field. Any finite chip settings
// convert without an exception, and a conversion that passes its checks
// gives steps the chip can take, each matching the gain it came from. Slot
// masks stay within the four slot flags and ignore repetition.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "plvcore/errors.hpp"
#include "vaqdev/fennic/fennic_protocol.hpp"

using namespace plvcore;
namespace fp = plvcore::vaqdev::fennproto;

namespace {

void statusReply(const std::string& text) {
  std::vector<std::int64_t> v;
  try {
    v = fp::intFields(text);
  } catch (const ValueError&) {
    return;
  }
  PLV_FUZZ_CHECK(!v.empty());
  List values;
  for (auto x : v) values.push_back(Value(x));
  PLV_FUZZ_CHECK(fp::intFields(fp::joinValues(values)) == v);
  if (v.size() != fp::kStatusCount) {
    bool refused = false;
    try {
      fp::statusMap(v);
    } catch (const ValueError&) {
      refused = true;
    }
    PLV_FUZZ_CHECK(refused);
    return;
  }
  const Value m = fp::statusMap(v);
  for (std::size_t i = 0; i < 4; ++i) {
    PLV_FUZZ_CHECK(m["pdet"]["horizon"][i] == Value(v[i]));
    PLV_FUZZ_CHECK(m["pdet"]["vertical"][i] == Value(v[4 + i]));
  }
  PLV_FUZZ_CHECK(m["temperature"] == Value(fp::temperature(v[8])));
  PLV_FUZZ_CHECK(m["power"]["vddPa"]["P"] == Value(v[12]));
  PLV_FUZZ_CHECK(m["power"]["vdd1v8"]["V"] == Value(v[13]));
}

void chip(const std::uint8_t* d) {
  auto half = [](std::uint8_t b) { return static_cast<double>(static_cast<std::int8_t>(b)) / 2.0; };
  fp::ChipInput in;
  for (int h = 0; h < 4; ++h) {
    in.phase.push_back(static_cast<double>(static_cast<std::int8_t>(d[h])) * 7.3);
    in.gain.push_back(half(d[4 + h]));
    in.kitOffset.push_back(static_cast<double>(d[8 + h]) * 1.5);
    in.caliOffset.push_back(static_cast<double>(static_cast<std::int8_t>(d[12 + h])) * 0.37);
  }
  in.dr = Value::list({Value(half(d[16])), Value(half(d[17]))});
  in.eledr = half(d[18]);
  in.comdr = Value::list({Value(half(d[19])), Value(half(d[20]))});
  const fp::ChipSteps s = fp::convertChip(in, "DevCtrl");
  PLV_FUZZ_CHECK(s.phase.size() == 4 && s.deg.size() == 4);
  for (std::size_t h = 0; h < 4; ++h) {
    PLV_FUZZ_CHECK(s.deg[h] >= 0.0 && s.deg[h] < 360.0);
    PLV_FUZZ_CHECK(s.phase[h] >= 0 && s.phase[h] <= 63);
    PLV_FUZZ_CHECK(s.phase[h] == static_cast<std::int64_t>(s.deg[h] / fp::kPhaseStepDeg));
  }
  if (s.failure) {
    PLV_FUZZ_CHECK(!s.failure->empty());
    return;
  }
  PLV_FUZZ_CHECK(s.comStep >= 0 && s.comStep <= fp::kMaxStep);
  PLV_FUZZ_CHECK(s.gain.size() == 4);
  for (std::size_t h = 0; h < 4; ++h) {
    PLV_FUZZ_CHECK(s.gain[h] >= 0 && s.gain[h] <= fp::kMaxStep);
    // The element step counts whole half-dB steps of the gain above the
    // common gain, down from the top step.
    const double above = in.gain[h] - s.comGain;
    const double steps = static_cast<double>(fp::kMaxStep - s.gain[h]);
    PLV_FUZZ_CHECK(steps <= above * 2 + 1e-9 && above * 2 < steps + 1);
  }
}

void slots(const std::uint8_t* d, std::size_t n) {
  List l;
  for (std::size_t i = 0; i < n; ++i) l.push_back(Value(static_cast<std::int64_t>(static_cast<std::int8_t>(d[i]))));
  const std::int64_t mask = fp::slotMask(l);
  PLV_FUZZ_CHECK(mask >= 0 && mask <= 15);
  List twice = l;
  twice.insert(twice.end(), l.begin(), l.end());
  PLV_FUZZ_CHECK(fp::slotMask(twice) == mask);
  PLV_FUZZ_CHECK(fp::slotMask(fp::slotsOfBits(mask)) == mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  statusReply(std::string(reinterpret_cast<const char*>(data), size));
  if (size >= 21) chip(data);
  slots(data, size < 8 ? size : 8);
  return 0;
}
