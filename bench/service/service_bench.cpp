// Cost of the service's call by name against calling the device member
// directly, with debug logging off and on, and of parsing scan records.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/logging.hpp"
#include "plvcore/service.hpp"
#include "service/fake_devices.hpp"

using namespace plvcore;
namespace fs = std::filesystem;

namespace {

// installFakes runs before the service is built. The result of initDev is ignored, and the static
// cast assumes the device under S1 is a FakeDev.
struct Env {
  Env() {
    plvcore::testing::installFakes();
    root = fs::temp_directory_path() / ("plv_bench_" + std::to_string(::getpid()));
    comm = std::make_shared<plvcore::testing::FakeComm>();
    service = std::make_unique<PLVCoreService>(Callable(), std::nullopt, root.string(),
                                               plvcore::testing::fakeServiceRuntime(comm));
    service->initDev("S1", "A1", 9);
    dev = std::static_pointer_cast<plvcore::testing::FakeDev>(service->device("S1"));
  }
  // The service is released before its root folder is removed.
  ~Env() {
    service.reset();
    fs::remove_all(root);
  }
  fs::path root;
  std::shared_ptr<plvcore::testing::FakeComm> comm;
  std::unique_ptr<PLVCoreService> service;
  std::shared_ptr<plvcore::testing::FakeDev> dev;
};

Env& env() {
  static Env e;
  return e;
}

void BM_DirectMemberCall(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) benchmark::DoNotOptimize(e.dev->setRFMode(RFMode::RX, 1.5));
}
BENCHMARK(BM_DirectMemberCall);

void BM_ForwardedCall(benchmark::State& st) {
  auto& e = env();
  // Argument 1 turns on debug logging for the timed loop and argument 0 runs at info; both leave
  // the level at debug afterwards.
  setLogLevel(st.range(0) ? spdlog::level::debug : spdlog::level::info);
  for (auto _ : st) benchmark::DoNotOptimize(e.service->call("setRFMode", Args{Value("S1"), Value(1), Value(1.5)}));
  setLogLevel(spdlog::level::debug);
  st.SetLabel(st.range(0) ? "debug logging on" : "debug logging off");
}
BENCHMARK(BM_ForwardedCall)->Arg(0)->Arg(1);

void BM_ParseScanRecords(benchmark::State& st) {
  auto& e = env();
  setLogLevel(spdlog::level::info);
  List records;
  for (int i = 0; i < 10000; ++i)
    records.push_back(Value(" SN" + std::to_string(i) + " , 192.168." + std::to_string(i / 250) + "." +
                            std::to_string(i % 250) + " , 9" + (i % 7 == 0 ? ",DFU" : "")));
  for (auto _ : st) {
    // Each pass parses a fresh copy of the same records; the copy is part of the measured time.
    List l = records;
    benchmark::DoNotOptimize(e.service->parseScanedResult(l));
  }
  setLogLevel(spdlog::level::debug);
  st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_ParseScanRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
