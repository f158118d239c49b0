// Cost of the surface controller over the raw exchange, against the same
// simulated controller in the same run:
//   - one 32 x 32 pattern through the service (forwarding, checks, packing,
//     channel selection and block) against a plain socket client that sends
//     the prebuilt channel command and block and reads both replies;
//   - steering a 2 x 2 array through the service, split into the time of
//     the pattern generator and the time of the upload.
// Logging runs at warning level, as an application that does not want a
// line per upload would set it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "core/logging.hpp"
#include "plvcore/service.hpp"
#include "sim/surface/ris_sim.hpp"
#include "support/interleaved.hpp"
#include "support/raw_exchange.hpp"
#include "vaqdev/surface/ris_protocol.hpp"
#include "vaqdev/surface/surface_patterns.hpp"

using namespace plvcore;

namespace {

constexpr const char* kIP = "127.0.41.60";
constexpr const char* kSN = "RIS-BENCH-01";

plvcore::testing::RisSim& controller() {
  static plvcore::testing::RisSim sim(kIP);
  return sim;
}

PLVCoreService& service() {
  static const auto root = std::filesystem::temp_directory_path() / "plv_ris_bench";
  static PLVCoreService s({}, std::nullopt, root.string());
  static bool ready = [] {
    controller();
    if (!s.initDev(kSN, kIP, 30).ok()) throw std::runtime_error("cannot open the simulated controller");
    return true;
  }();
  (void)ready;
  setLogLevel(spdlog::level::warn);
  return s;
}

surface::Pattern benchPattern() {
  surface::Pattern p(32, surface::PatternRow(32, 0));
  for (std::size_t r = 0; r < 32; ++r)
    for (std::size_t c = 0; c < 32; ++c) p[r][c] = ((r * 5 + c * 3) % 7) < 3;
  return p;
}

// The raw exchange: the channel command, then the prebuilt block.
class RawClient {
 public:
  RawClient()
      : link_(kIP, 5025),
        block_(vaqdev::ris::patternBlock(vaqdev::ris::kPatternHeader, vaqdev::ris::rowWords(benchPattern()), "")) {}
  std::size_t upload() {
    const std::size_t n = link_.exchange("SET_RIS_CHANNEL 1");
    return n + link_.exchange(block_.data(), block_.size());
  }

 private:
  bench::RawExchange link_;
  Bytes block_;
};

Value dir(double theta, double phi, double distance) {
  return Value(Dict{{Value("angle"), Value::tuple({Value(theta), Value(phi)})}, {Value("distance"), Value(distance)}});
}

// Raw and library uploads in alternating blocks, so that both see the same
// machine load; the counter gives the library's time over the raw time.
void BM_SetRISPatternOverRaw(benchmark::State& state) {
  PLVCoreService& s = service();
  RawClient raw;
  const Args call{Value(kSN), surface::toValue(benchPattern())};
  bench::Interleaved timing(100);
  timing.run(
      state, [&](int) { benchmark::DoNotOptimize(raw.upload()); },
      [&](int) {
        if (!s.call("setRISPattern", call).asRecord().ok()) throw std::runtime_error("upload failed");
      });
  timing.report(state, "raw", "library");
}
BENCHMARK(BM_SetRISPatternOverRaw)->Iterations(20);

// setRISAngle for a 2 x 2 array, and its two halves measured apart in the
// same run: the generator on the same pattern configuration, and the upload
// of the four patterns it gives.
void BM_SetRISAngleSplit(benchmark::State& state) {
  PLVCoreService& s = service();
  const Value inc = dir(20, 10, 1.5), ref = dir(35, -20, 2.0);
  const Value arr(List{Value(List{1, 2}), Value(List{3, 4})});
  const Value cfg(Dict{{Value("module"), arr}, {Value("central_freq_mhz"), Value(28000)}});
  Value ptn(Dict{{Value("freq_hz"), Value(28e9)},
                 {Value("element_spacing"), Value(List{Value(5.4), Value(5.4)})},
                 {Value("antenna_size"), Value(List{32, 32})},
                 {Value("edge_gap_size"), Value(List{Value(49.1), Value(50.5), Value(49.76), Value(49.84)})},
                 {Value("module_mn"), Value::tuple({Value(2), Value(2)})},
                 {Value("incident"), inc},
                 {Value("reflection"), ref}});
  const surface::PatternList patterns = surface::calc_numpy(ptn);
  Dict map;
  for (int k = 0; k < 4; ++k) map.set(Value(k + 1), surface::toValue(patterns[static_cast<std::size_t>(k)]));
  const Args angleCall{Value(kSN), inc, ref, cfg};
  const Args uploadCall{Value(kSN), Value(map)};

  using clock = std::chrono::steady_clock;
  clock::duration tAngle{}, tGen{}, tUpload{};
  constexpr int kBlock = 10;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (int i = 0; i < kBlock; ++i)
      if (!s.call("setRISAngle", angleCall).asRecord().ok()) throw std::runtime_error("steering failed");
    auto t1 = clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(surface::calc_numpy(ptn));
    auto t2 = clock::now();
    for (int i = 0; i < kBlock; ++i)
      if (!s.call("setRISPattern", uploadCall).asRecord().ok()) throw std::runtime_error("upload failed");
    auto t3 = clock::now();
    tAngle += t1 - t0;
    tGen += t2 - t1;
    tUpload += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations()) * kBlock;
  auto us = [n](clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  state.counters["angle_us"] = us(tAngle);
  state.counters["generator_us"] = us(tGen);
  state.counters["upload_us"] = us(tUpload);
  state.counters["generator_over_upload"] = static_cast<double>(tGen.count()) / static_cast<double>(tUpload.count());
  state.counters["angle_over_parts"] =
      static_cast<double>(tAngle.count()) / static_cast<double>((tGen + tUpload).count());
}
BENCHMARK(BM_SetRISAngleSplit)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
