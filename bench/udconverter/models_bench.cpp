// Cost of the converter models over the raw exchange with the same
// simulated device, in the same run:
//   - the box's getUDFreq through the service against "QUERYFREQ?\n" over a
//     plain socket to the same simulated box;
//   - the module's getUDFreq through the service against USBConn::sendCmd
//     of the same prebuilt frame on the same fake bridge.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "comm/connection_factory.hpp"
#include "comm/usb_conn.hpp"
#include "core/logging.hpp"
#include "plvcore/service.hpp"
#include "service/service_runtime.hpp"
#include "sim/peers/fake_ft4222.hpp"
#include "sim/peers/tcp_sim.hpp"
#include "sim/udconverter/fake_converter_module.hpp"
#include "sim/udconverter/model_sims.hpp"
#include "support/interleaved.hpp"
#include "support/raw_exchange.hpp"
#include "vaqdev/device.hpp"

using namespace plvcore;

namespace {

constexpr const char* kBoxIP = "127.0.43.250";
constexpr const char* kBoxSN = "TRW-BENCH";

std::unique_ptr<PLVCoreService> makeService(const std::string& name, const std::function<void(ServiceRuntime&)>& tune) {
  auto runtime = std::make_shared<ServiceRuntime>();
  if (tune) tune(*runtime);
  const auto root = std::filesystem::temp_directory_path() / name;
  return std::make_unique<PLVCoreService>(Callable{}, std::nullopt, root.string(), runtime);
}

// `n` raw exchanges against `n` service calls, in wall time and in CPU time
// of the calling thread: where the bridge's own pauses (two of 10 ms per
// frame exchange) hide a few microseconds of work in wall time, the work
// still shows in CPU time.
template <class Raw, class Lib>
void interleaved(benchmark::State& state, int n, Raw&& raw, Lib&& lib) {
  bench::Interleaved timing(n);
  timing.run(state, [&](int) { raw(); }, [&](int) { lib(); });
  timing.report(state, "raw", "service");
  timing.reportCpu(state, "raw", "service");
}

void BM_BoxGetUDFreqOverRaw(benchmark::State& state) {
  plvcore::testing::TcpSim box(plvcore::testing::boxTable(), kBoxIP, 5025);
  auto service = makeService("plv_box_bench", {});
  if (!service->initDev(kBoxSN, kBoxIP, 20).ok()) throw std::runtime_error("cannot open the box");
  setLogLevel(spdlog::level::info);
  bench::RawExchange raw(kBoxIP, box.port());
  const std::string cmd = "QUERYFREQ?\n";
  const Args args{Value(kBoxSN)};
  interleaved(
      state, 100, [&] { benchmark::DoNotOptimize(raw.exchange(cmd)); },
      [&] { benchmark::DoNotOptimize(service->call("getUDFreq", args)); });
}
BENCHMARK(BM_BoxGetUDFreqOverRaw);

void BM_ModuleGetUDFreqOverUsbConn(benchmark::State& state) {
  auto lib = std::make_shared<plvcore::testing::FakeFt4222>();
  auto module = lib->attach<plvcore::testing::FakeConverterModule>("FT4C1A2B", "Ozmo-7340", 529);
  module->replies[0x1020] = {1, 0, 0, 0};
  module->replies[0x1100] = {0x80, 0x96, 0x98, 0x00};
  const ft4222::LibraryLoader bridge = plvcore::testing::bridgeLoader(lib);
  auto service = makeService("plv_module_bench", [&bridge](ServiceRuntime& rt) {
    rt.device.makeConnection = connectionMaker(bridge);
  });
  const std::string sn = "FT4C1A2B-7340";
  if (!service->initDev(sn, "529", 23).ok()) throw std::runtime_error("cannot open the module");
  setLogLevel(spdlog::level::info);
  auto dev = service->device(sn);
  DevConnection& conn = *dev->connection;
  const Value frame = dev->_cmd_list.at("_queryFreq").cmd;
  const Args args{Value(sn)};
  interleaved(
      state, 20,
      [&] {
        lib->transfers.clear();
        benchmark::DoNotOptimize(conn.sendCmd(frame, RspType::RSP_LIST));
      },
      [&] {
        lib->transfers.clear();
        benchmark::DoNotOptimize(service->call("getUDFreq", args));
      });
  state.counters["added_cpu_us"] = state.counters["best_service_cpu_us"] - state.counters["best_raw_cpu_us"];
}
BENCHMARK(BM_ModuleGetUDFreqOverUsbConn);

}  // namespace

BENCHMARK_MAIN();
