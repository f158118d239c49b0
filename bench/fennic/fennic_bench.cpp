// The elite's beam steering through the service (the RF-mode query and
// "SETBEAM", two round trips) against the raw exchange of the same two
// commands over a plain socket to the same simulated device.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "comm/vaq_comm_service.hpp"
#include "core/logging.hpp"
#include "plvcore/service.hpp"
#include "service/service_runtime.hpp"
#include "sim/fennic/fennic_sim.hpp"
#include "sim/peers/lan_comm.hpp"
#include "sim/peers/udp_sim.hpp"

using namespace plvcore;
using namespace plvcore::testing;

namespace {

constexpr const char* kIP = "127.0.80.40";
constexpr const char* kSN = "ELT-B";

FennicSim& device() {
  static FennicSim sim(kIP, 5025);
  return sim;
}

class RawClient {
 public:
  RawClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(device().port()));
    ::inet_pton(AF_INET, kIP, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { ::close(fd_); }
  std::size_t beam() {
    std::size_t n = exchange("QUERY_TDD");
    return n + exchange("SETBEAM 5,30,180,0");
  }

 private:
  std::size_t exchange(const char* cmd) {
    ::send(fd_, cmd, std::strlen(cmd), MSG_NOSIGNAL);
    return static_cast<std::size_t>(::recv(fd_, buf_, sizeof buf_, 0));
  }
  int fd_ = -1;
  char buf_[1024];
};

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
  RawClient raw;
  for (auto _ : state) benchmark::DoNotOptimize(raw.beam());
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
  RawClient raw;
  using clock = std::chrono::steady_clock;
  constexpr int kBlock = 100;
  clock::duration total[2] = {}, best[2] = {clock::duration::max(), clock::duration::max()};
  auto block = [&](int kind) {
    const auto t0 = clock::now();
    for (int i = 0; i < kBlock; ++i) {
      if (kind == 0)
        benchmark::DoNotOptimize(raw.beam());
      else
        benchmark::DoNotOptimize(beamThroughService(*svc));
    }
    const auto dt = clock::now() - t0;
    total[kind] += dt;
    if (dt < best[kind]) best[kind] = dt;
  };
  int round = 0;
  for (auto _ : state) {
    block(round % 2);
    block((round + 1) % 2);
    ++round;
  }
  state.counters["service_over_raw"] = static_cast<double>(total[1].count()) / static_cast<double>(total[0].count());
  state.counters["best_service_over_raw"] = static_cast<double>(best[1].count()) / static_cast<double>(best[0].count());
  state.counters["best_raw_us"] = std::chrono::duration<double, std::micro>(best[0]).count() / kBlock;
  state.counters["best_service_us"] = std::chrono::duration<double, std::micro>(best[1]).count() / kBlock;
  svc->DeInitDev(kSN);
}
BENCHMARK(BM_EliteBeamRatioToRaw)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
