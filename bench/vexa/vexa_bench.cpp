// What the beamformer box adds to the work it is made of:
//   - setOperatingFreq (calibration parse, TC push, beam table load) against
//     CalibrationTableManager::parse of the same file, on a one-board and a
//     four-board model, first call (beam table file made) and repeated;
//   - exportDevLog of a 1 MiB log against a plain socket that reads the same
//     bytes from the same simulator until 0.1 s of silence.
// Each benchmark times both sides in the same run and reports their ratio.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/logging.hpp"
#include "sim/vexa/vexa_sim.hpp"
#include "support/bench_setup.hpp"
#include "support/device_over_tcp.hpp"
#include "tables/cali_table_gen.hpp"
#include "vexa/test_models.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;
using plvcore::testing::TestLite;
using plvcore::testing::TestOne;
using plvcore::testing::VexaSim;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

bench::Workdir& work() {
  static bench::Workdir w("vexabench");
  return w;
}

VexaSim& sim() {
  static VexaSim s;
  return s;
}

template <class T>
std::shared_ptr<T> makeDevice(const std::string& sn) {
  auto dev = bench::constructOverTcp<T>(sn, sim().ip(), sim().port());
  if (!dev->_instanceInit().ok()) throw std::runtime_error("start-up failed");
  return dev;
}

// Args: model (0 lite 1x1x4, 1 one 4x1x4), rows, first call (1) or repeated (0).
void BM_SetOperatingFreq(benchmark::State& state) {
  const bool one = state.range(0) == 1;
  const long rows = state.range(1);
  const bool first = state.range(2) == 1;
  const int boards = one ? 4 : 1;
  const std::string sn = std::string(one ? "ONE" : "LITE") + std::to_string(rows);
  const std::string path = plvcore::bench::writeCaliTable(work().files, sn, rows, boards, 4);
  std::shared_ptr<Vexa> dev = one ? std::shared_ptr<Vexa>(makeDevice<TestOne>(sn)) : makeDevice<TestLite>(sn);
  CalibrationTableManager plain(sn, 28, [boards] { return std::make_tuple(boards, 1, 4); });
  const fs::path beamFile = fs::path(work().files) / "BeamTable" / ("Beam_Configuration_" + sn + "_28GHz.json");
  if (!first && !dev->setOperatingFreq(28).ok()) state.SkipWithError("setOperatingFreq failed");

  double devTotal = 0, parseTotal = 0;
  for (auto _ : state) {
    if (first) {
      dev->_beam_mgt.reset();
      fs::remove(beamFile);
    }
    auto t0 = Steady::now();
    RetType r = dev->setOperatingFreq(28);
    const double d = bench::secondsSince(t0);
    t0 = Steady::now();
    RetType p = plain.parse(28);
    parseTotal += bench::secondsSince(t0);
    devTotal += d;
    state.SetIterationTime(d);
    if (!r.ok() || !p.ok()) state.SkipWithError((r.str() + " / " + p.str()).c_str());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["device_ms"] = devTotal / n * 1e3;
  state.counters["parse_ms"] = parseTotal / n * 1e3;
  state.counters["ratio"] = parseTotal > 0 ? devTotal / parseTotal : 0;
}
BENCHMARK(BM_SetOperatingFreq)
    ->ArgNames({"one", "rows", "first"})
    ->ArgsProduct({{0, 1}, {10'000, 100'000}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The baseline reader: connect, send the dump command, read until 0.1 s
// without a byte.
std::size_t plainDump() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(sim().port()));
  ::inet_pton(AF_INET, sim().ip().c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  const char cmd[] = "DUMP_LOG 127\r\n";
  ::send(fd, cmd, sizeof cmd - 1, MSG_NOSIGNAL);
  std::string got;
  char buf[1024];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.size();
}

void BM_ExportDevLog1MiB(benchmark::State& state) {
  VexaSim::Dump d;
  d.bytes.reserve(1 << 20);
  while (d.bytes.size() < (1u << 20)) d.bytes += "00:00:01.234 [INFO] beamformer chain 0 temperature 37 C ok\r\n";
  d.bytes.resize(1 << 20);
  sim().setDump(d);
  auto dev = makeDevice<TestLite>("LOG1");
  const std::string folder = work().root + "/logs";
  double devTotal = 0, plainTotal = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    RetType r = dev->exportDevLog(folder);
    const double dt = bench::secondsSince(t0);
    t0 = Steady::now();
    const std::size_t got = plainDump();
    plainTotal += bench::secondsSince(t0);
    devTotal += dt;
    state.SetIterationTime(dt);
    if (!r.ok() || got != d.bytes.size()) state.SkipWithError("export or plain read incomplete");
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["device_ms"] = devTotal / n * 1e3;
  state.counters["plain_ms"] = plainTotal / n * 1e3;
  state.counters["ratio"] = plainTotal > 0 ? devTotal / plainTotal : 0;
}
BENCHMARK(BM_ExportDevLog1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
