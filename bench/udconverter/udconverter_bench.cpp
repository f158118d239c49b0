// Cost of the converter base over the raw exchange with the same simulated
// converter, in the same run: setUDFreq through the service against one
// "SET_LO_FREQ" over a plain socket, and each poll of setRefSource's wait
// (with a clock that does not pause) against one raw "GET_REF_STATUS".
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/clock.hpp"
#include "core/logging.hpp"
#include "plvcore/service.hpp"
#include "service/service_runtime.hpp"
#include "sim/peers/tcp_sim.hpp"
#include "sim/udconverter/converter_sim.hpp"
#include "support/interleaved.hpp"
#include "support/raw_exchange.hpp"
#include "vaqdev/registry.hpp"
#include "vaqdev/udconverter/udconverter.hpp"

using namespace plvcore;

namespace {

constexpr const char* kIP = "127.0.91.1";
constexpr const char* kSN = "UDC-BENCH";

plvcore::testing::TcpSim& device() {
  static plvcore::testing::TcpSim sim(plvcore::testing::converterTable(), kIP, 5025);
  return sim;
}

// A converter model that only runs the base's start-up.
class BenchConverter : public vaqdev::UDConverter {
  PLVCORE_OPS()
  void construct(const vaqdev::DeviceArgs& a) override {
    UDConverter::construct(a);
    _initDevStruct();
  }
};
PLVCORE_DEFINE_OPS(BenchConverter, vaqdev::UDConverter) {}

// Pauses cost nothing: the wait's own work per poll is what is measured.
class ZeroClock final : public Clock {
 public:
  void sleep(double) override {}
  double now() override { return 0; }
};

// A service with the bench converter initialised.
std::unique_ptr<PLVCoreService> openService() {
  device();
  auto mod = std::make_shared<vaqdev::DeviceModule>("BenchModule", "(bench)");
  mod->addClass("BenchConverter", [] { return std::make_shared<BenchConverter>(); });
  vaqdev::registerModule(mod);
  vaqdev::setDevClassInfo(22, "BenchModule", "BenchConverter");
  auto runtime = std::make_shared<ServiceRuntime>();
  runtime->device.clock = std::make_shared<ZeroClock>();
  const auto root = std::filesystem::temp_directory_path() / "plv_udc_bench";
  auto service = std::make_unique<PLVCoreService>(Callable{}, std::nullopt, root.string(), runtime);
  if (!service->initDev(kSN, kIP, 22).ok()) throw std::runtime_error("cannot open the converter");
  return service;
}

// Argument 0: with the info line every setting logs (console and file, as
// the service sets logging up); 1: with info lines off, the base alone.
void BM_SetUDFreqOverRaw(benchmark::State& state) {
  auto service = openService();
  setLogLevel(state.range(0) == 0 ? spdlog::level::info : spdlog::level::warn);
  bench::RawExchange raw(kIP, device().port());
  const std::string cmd = "SET_LO_FREQ 25000000000";
  const Args args{Value(kSN), Value(25000000), Value(28000000), Value(3000000)};
  bench::Interleaved timing(100);
  timing.run(
      state, [&](int) { benchmark::DoNotOptimize(raw.exchange(cmd)); },
      [&](int) { benchmark::DoNotOptimize(service->call("setUDFreq", args)); });
  timing.report(state, "raw", "service");
  service.reset();
  vaqdev::resetDevClassInfo();
}
BENCHMARK(BM_SetUDFreqOverRaw)->Arg(0)->Arg(1);

// The converter never reports the external source: a 10 s time-out is 35
// polls after the one set command, 36 exchanges per call.
void BM_RefWaitPollOverRaw(benchmark::State& state) {
  auto service = openService();
  setLogLevel(spdlog::level::info);
  bench::RawExchange raw(kIP, device().port());
  const std::string poll = "GET_REF_STATUS";
  const Args args{Value(kSN), Value(UD_REF::EXTERNAL), Value(10000), Value(10)};
  constexpr int kExchanges = 36;
  constexpr int kCalls = 5;
  bench::Interleaved timing(kCalls * kExchanges, kCalls);
  timing.run(
      state, [&](int) { benchmark::DoNotOptimize(raw.exchange(poll)); },
      [&](int) { benchmark::DoNotOptimize(service->call("setRefSource", args)); });
  state.counters["per_poll_over_raw"] = timing.ratio();
  state.counters["best_per_poll_over_raw"] = timing.bestRatio();
  state.counters["best_raw_us"] = timing.bestMicros(bench::Interleaved::kBaseline);
  state.counters["best_poll_us"] = timing.bestMicros(bench::Interleaved::kLibrary) / kExchanges;
  service.reset();
  vaqdev::resetDevClassInfo();
}
BENCHMARK(BM_RefWaitPollOverRaw);

}  // namespace

BENCHMARK_MAIN();
