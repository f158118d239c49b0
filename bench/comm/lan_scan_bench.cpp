// Wall time of a LAN scan with 1, 4 and 16 interfaces (loopback addresses
// handed to the scanner): all addresses listen at the same time, so a scan
// should last one listening period however many there are.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "comm/lan_scanner.hpp"
#include "core/logging.hpp"
#include "sim/peers/udp_sim.hpp"

using namespace plvcore;

namespace {

void BM_LanScan(benchmark::State& state) {
  setLogLevel(spdlog::level::warn);
  // A network where nobody answers: every address listens all its slices.
  plvcore::testing::UdpSim responder({"SN,127.0.40.2,1"}, "127.0.40.200");
  responder.setFault(plvcore::testing::UdpFault::Silent);
  std::vector<ListedNetInfo::Iface> ifaces;
  for (int i = 0; i < state.range(0); ++i)
    ifaces.push_back({"eth" + std::to_string(i), true, {"127.0.41." + std::to_string(i + 1)}});
  LANScanner::Config cfg;
  cfg.netInfo = std::make_shared<ListedNetInfo>(ifaces);
  cfg.targetIP = responder.ip();
  cfg.targetPort = responder.port();
  LANScanner scanner(cfg);
  const ScanMode mode = static_cast<ScanMode>(1);  // 5 slices of 0.1 s
  const double period = 5 * 0.1;
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scanner.scan(mode));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["over_period_ms"] = (total / static_cast<double>(state.iterations()) - period) * 1000;
  state.counters["queries"] = responder.queries();
}
BENCHMARK(BM_LanScan)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
