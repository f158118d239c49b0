// Cost of the TCP connection and of the service's forwarding over the raw
// exchange: the same command to the same simulated device, once through a
// plain socket client and once through the library, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "comm/tcp_conn.hpp"
#include "comm/vaq_comm_service.hpp"
#include "core/logging.hpp"
#include "sim/peers/tcp_sim.hpp"
#include "support/raw_exchange.hpp"

using namespace plvcore;

namespace {

constexpr const char* kIP = "127.0.40.1";

plvcore::testing::TcpSim& device() {
  static plvcore::testing::TcpSim sim(plvcore::testing::CommandTable().text("QUERY_SN", "VAQ-28A-0001\r\n"), kIP, 5025);
  return sim;
}

// The raw exchange: this text sent, one read of the reply.
constexpr std::string_view kRawCmd = "QUERY_SN";

void quiet() { setLogLevel(spdlog::level::info); }

void BM_RawExchange(benchmark::State& state) {
  bench::RawExchange raw(kIP, device().port());
  for (auto _ : state) benchmark::DoNotOptimize(raw.exchange(kRawCmd));
}
BENCHMARK(BM_RawExchange);

void BM_TCPConnSendCmd(benchmark::State& state) {
  quiet();
  TCPConn conn(kIP, device().port());
  if (!conn.initConnection()) state.SkipWithError("cannot open the link");
  for (auto _ : state) benchmark::DoNotOptimize(conn.sendCmd(Value("QUERY_SN"), RspType::RSP_STRING));
}
BENCHMARK(BM_TCPConnSendCmd);

void BM_ServiceSendDevice(benchmark::State& state) {
  quiet();
  VAQCommService comm;
  if (!comm.connectDevice("SN", kIP, DevInterface::LAN).ok()) state.SkipWithError("cannot open the link");
  for (auto _ : state) benchmark::DoNotOptimize(comm.sendDevice("SN", Value("QUERY_SN"), RspType::RSP_STRING));
}
BENCHMARK(BM_ServiceSendDevice);

// Raw and library exchanges interleaved, so that both see the same machine
// load; the counters give the library's time over the raw time.
void BM_RatioToRaw(benchmark::State& state) {
  quiet();
  bench::RawExchange raw(kIP, device().port());
  VAQCommService comm;
  TCPConn conn(kIP, device().port());
  if (!conn.initConnection() || !comm.connectDevice("SN", kIP, DevInterface::LAN).ok())
    state.SkipWithError("cannot open the link");
  // Blocks of exchanges keep each peer pair warm; interleaving single
  // exchanges would mostly measure thread wake-ups on other cores.
  using clock = std::chrono::steady_clock;
  constexpr int kBlock = 200;
  clock::duration tRaw{}, tConn{}, tComm{};
  // The block order rotates so that no kind always follows the same one.
  clock::duration* totals[3] = {&tRaw, &tConn, &tComm};
  // The fastest block of each kind is the least disturbed by other load on
  // the machine; its ratio is the steadier figure.
  clock::duration best[3] = {clock::duration::max(), clock::duration::max(), clock::duration::max()};
  auto runBlock = [&](int kind) {
    auto t0 = clock::now();
    for (int i = 0; i < kBlock; ++i) {
      if (kind == 0)
        benchmark::DoNotOptimize(raw.exchange(kRawCmd));
      else if (kind == 1)
        benchmark::DoNotOptimize(conn.sendCmd(Value("QUERY_SN"), RspType::RSP_STRING));
      else
        benchmark::DoNotOptimize(comm.sendDevice("SN", Value("QUERY_SN"), RspType::RSP_STRING));
    }
    auto dt = clock::now() - t0;
    *totals[kind] += dt;
    if (dt < best[kind]) best[kind] = dt;
  };
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) runBlock((round + k) % 3);
    ++round;
  }
  state.counters["conn_over_raw"] = static_cast<double>(tConn.count()) / static_cast<double>(tRaw.count());
  state.counters["service_over_raw"] = static_cast<double>(tComm.count()) / static_cast<double>(tRaw.count());
  state.counters["best_conn_over_raw"] = static_cast<double>(best[1].count()) / static_cast<double>(best[0].count());
  state.counters["best_service_over_raw"] = static_cast<double>(best[2].count()) / static_cast<double>(best[0].count());
  state.counters["best_raw_us"] = std::chrono::duration<double, std::micro>(best[0]).count() / kBlock;
}
BENCHMARK(BM_RatioToRaw);

}  // namespace

BENCHMARK_MAIN();
