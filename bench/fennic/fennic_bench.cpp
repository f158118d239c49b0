// The elite's beam steering through the service (the RF-mode query and
// "SETBEAM", two round trips) against the raw exchange of the same two
// commands over a plain socket to the same simulated device.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "comm/vaq_comm_service.hpp"
#include "core/logging.hpp"
#include "plvcore/service.hpp"
#include "service/service_runtime.hpp"
#include "sim/fennic/fennic_sim.hpp"
#include "sim/peers/lan_comm.hpp"
#include "sim/peers/udp_sim.hpp"
#include "support/interleaved.hpp"
#include "support/raw_exchange.hpp"

using namespace plvcore;
using namespace plvcore::testing;

namespace {

constexpr const char* kIP = "127.0.80.40";
constexpr const char* kSN = "ELT-B";

FennicSim& device() {
  static FennicSim sim(kIP, 5025);
  return sim;
}

// The same two commands over a plain socket.
std::size_t rawBeam(bench::RawExchange& raw) { return raw.exchange("QUERY_TDD") + raw.exchange("SETBEAM 5,30,180,0"); }

std::unique_ptr<PLVCoreService> openService() {
  static UdpSim discovery({std::string(kSN) + "," + kIP + ",13"}, "127.0.80.240");
  auto runtime = std::make_shared<ServiceRuntime>();
  runtime->makeComm = [] { return loopbackLanComm("127.0.80.140", discovery.ip(), discovery.port()); };
  const auto root = std::filesystem::temp_directory_path() / "fennic_bench";
  std::filesystem::create_directories(root);
  auto svc = std::make_unique<PLVCoreService>(Callable{}, std::nullopt, root.string(), runtime);
  if (!svc->scanDevices().ok() || !svc->initDev(kSN).ok()) return nullptr;
  return svc;
}

void quiet() { setLogLevel(spdlog::level::warn); }

Value beamThroughService(PLVCoreService& svc) {
  return svc.call("setBeamAngle", Args{List{Value(kSN), Value(5), Value(30), Value(0), Value(POLARIZATION::HORIZON)}});
}

void BM_RawBeamExchange(benchmark::State& state) {
  device().setModes({1, 0, 0, 0});
  bench::RawExchange raw(kIP, device().port());
  for (auto _ : state) benchmark::DoNotOptimize(rawBeam(raw));
}
BENCHMARK(BM_RawBeamExchange);

// Raw and service blocks interleaved, so both see the same machine load.
void BM_EliteBeamRatioToRaw(benchmark::State& state) {
  quiet();
  device().setModes({1, 0, 0, 0});
  auto svc = openService();
  if (!svc) {
    state.SkipWithError("cannot open the device through the service");
    return;
  }
  bench::RawExchange raw(kIP, device().port());
  bench::Interleaved timing(100);
  timing.run(
      state, [&](int) { benchmark::DoNotOptimize(rawBeam(raw)); },
      [&](int) { benchmark::DoNotOptimize(beamThroughService(*svc)); });
  timing.report(state, "raw", "service");
  svc->DeInitDev(kSN);
}
BENCHMARK(BM_EliteBeamRatioToRaw)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
