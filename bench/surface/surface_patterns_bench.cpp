// Pattern computation of 1x1, 2x3 and 8x8 modules of 32 x 32 elements in
// both variants. surface_patterns_numpy.py runs this program and times the
// same cases written with numpy and plain Python in the same run.
#include <benchmark/benchmark.h>

#include "vaqdev/surface/surface_patterns.hpp"

namespace {

plvcore::Value benchConfig(std::int64_t m, std::int64_t n) {
  using plvcore::Dict;
  using plvcore::Value;
  Dict c;
  c.set("freq_hz", 28e9);
  c.set("element_spacing", Value::list({5.4, 5.4}));
  c.set("antenna_size", Value::list({32, 32}));
  c.set("module_mn", Value::list({m, n}));
  c.set("edge_gap_size", Value::list({49.8, 49.8, 49.73, 49.87}));
  c.set("incident", Dict{{"angle", Value::list({30, 20})}, {"distance", 0.5}});
  c.set("reflection", Dict{{"angle", Value::list({10, 45})}, {"distance", 1.0}});
  return Value(std::move(c));
}

void run(benchmark::State& state, bool array) {
  const auto cfg = benchConfig(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(plvcore::surface::calc(cfg, array, false, false));
  state.counters["elements"] = static_cast<double>(state.range(0) * state.range(1) * 1024);
}

void BM_CalcArray(benchmark::State& state) {
  if (!plvcore::surface::arrayFacilityAvailable()) {
    state.SkipWithError("built without the numeric-array facility");
    return;
  }
  run(state, true);
}
void BM_CalcPlain(benchmark::State& state) { run(state, false); }

}  // namespace

BENCHMARK(BM_CalcArray)->Args({1, 1})->Args({2, 3})->Args({8, 8})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CalcPlain)->Args({1, 1})->Args({2, 3})->Args({8, 8})->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
