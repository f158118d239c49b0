// Cost of the converter base over the raw exchange with the same simulated
// converter, in the same run: setUDFreq through the service against one
// "SET_LO_FREQ" over a plain socket, and each poll of setRefSource's wait
// (with a clock that does not pause) against one raw "GET_REF_STATUS".
#include <benchmark/benchmark.h>

#include <chrono>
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

using Clk = std::chrono::steady_clock;

// Runs blocks of `kind` 0 (raw) and 1 (library) in turn; keeps totals and
// the fastest block of each, the one least disturbed by other load.
struct Interleave {
  Clk::duration total[2]{};
  Clk::duration best[2]{Clk::duration::max(), Clk::duration::max()};
  template <class F>
  void block(int kind, int n, F&& f) {
    auto t0 = Clk::now();
    for (int i = 0; i < n; ++i) f();
    auto dt = Clk::now() - t0;
    total[kind] += dt;
    if (dt < best[kind]) best[kind] = dt;
  }
};

double ratio(Clk::duration a, Clk::duration b) { return static_cast<double>(a.count()) / static_cast<double>(b.count()); }
double micros(Clk::duration d, int n) { return std::chrono::duration<double, std::micro>(d).count() / n; }

// Argument 0: with the info line every setting logs (console and file, as
// the service sets logging up); 1: with info lines off, the base alone.
void BM_SetUDFreqOverRaw(benchmark::State& state) {
  auto service = openService();
  setLogLevel(state.range(0) == 0 ? spdlog::level::info : spdlog::level::warn);
  bench::RawExchange raw(kIP, device().port());
  const std::string cmd = "SET_LO_FREQ 25000000000";
  const Args args{Value(kSN), Value(25000000), Value(28000000), Value(3000000)};
  constexpr int kBlock = 100;
  Interleave m;
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const int kind = (round + k) % 2;
      if (kind == 0)
        m.block(0, kBlock, [&] { benchmark::DoNotOptimize(raw.exchange(cmd)); });
      else
        m.block(1, kBlock, [&] { benchmark::DoNotOptimize(service->call("setUDFreq", args)); });
    }
    ++round;
  }
  state.counters["service_over_raw"] = ratio(m.total[1], m.total[0]);
  state.counters["best_service_over_raw"] = ratio(m.best[1], m.best[0]);
  state.counters["best_raw_us"] = micros(m.best[0], kBlock);
  state.counters["best_service_us"] = micros(m.best[1], kBlock);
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
  Interleave m;
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const int kind = (round + k) % 2;
      if (kind == 0)
        m.block(0, kCalls * kExchanges, [&] { benchmark::DoNotOptimize(raw.exchange(poll)); });
      else
        m.block(1, kCalls, [&] { benchmark::DoNotOptimize(service->call("setRefSource", args)); });
    }
    ++round;
  }
  state.counters["per_poll_over_raw"] = ratio(m.total[1], m.total[0]);
  state.counters["best_per_poll_over_raw"] = ratio(m.best[1], m.best[0]);
  state.counters["best_raw_us"] = micros(m.best[0], kCalls * kExchanges);
  state.counters["best_poll_us"] = micros(m.best[1], kCalls * kExchanges);
  service.reset();
  vaqdev::resetDevClassInfo();
}
BENCHMARK(BM_RefWaitPollOverRaw);

}  // namespace

BENCHMARK_MAIN();
