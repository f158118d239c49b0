// What the board model adds to a raw step sweep: setChannelPhaseStep by
// name through the service over 64 steps x 4 channels on a started board,
// each one chain command and its reply, against the raw round trips of the
// same chain commands over a plain socket to the same simulated board. Both
// sides are timed in the same run and reported as a ratio.
#include <benchmark/benchmark.h>

#include "plvcore/service.hpp"
#include "sim/vexa/vexa_sim.hpp"
#include "support/bench_setup.hpp"
#include "support/interleaved.hpp"
#include "support/raw_exchange.hpp"

using namespace plvcore;
using plvcore::testing::VexaSim;

namespace {

constexpr const char* kIp = "127.0.70.250";  // the service opens port 5025 of it
constexpr const char* kSn = "SN-BENCH";

void BM_PhaseStepSweep(benchmark::State& state) {
  bench::Workdir work("vexamodelsbench");
  VexaSim sim(kIp, 5025);
  PLVCoreService svc(Callable{}, std::nullopt, work.root);
  setLogLevel(spdlog::level::warn);
  if (!svc.initDev(kSn, kIp, 9).ok()) state.SkipWithError("initDev failed");
  if (!svc.call("setRFMode", Args{List{Value(kSn), Value(0)}}).asRecord().ok()) state.SkipWithError("setRFMode failed");
  // One sweep: every step on every channel, one call each.
  auto sweep = [&] {
    bool ok = true;
    for (int step = 0; step < 64; ++step)
      for (int ch = 1; ch <= 4; ++ch)
        ok = svc.call("setChannelPhaseStep", Args{List{Value(kSn), Value(ch), Value(step)}}).asRecord().ok() && ok;
    return ok;
  };
  const std::size_t mark = sim.commandCount();
  if (!sweep()) state.SkipWithError("sweep failed");
  const auto all = sim.commands();
  const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  bench::RawExchange raw(kIp, 5025);
  bool ok = true;
  bench::Interleaved timing(1);
  timing.run(
      state,
      [&](int) {
        for (const auto& text : sent) ok = raw.roundTrip(text) && ok;
      },
      [&](int) { ok = sweep() && ok; });
  if (!ok) state.SkipWithError("sweep or raw round trip failed");
  state.counters["device_us"] = timing.meanMicros(bench::Interleaved::kLibrary);
  state.counters["raw_us"] = timing.meanMicros(bench::Interleaved::kBaseline);
  state.counters["ratio"] = timing.ratio();
  state.counters["best_ratio"] = timing.bestRatio();
  state.counters["commands"] = static_cast<double>(sent.size());
  svc.DeInitDev(kSn);
}
BENCHMARK(BM_PhaseStepSweep)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
