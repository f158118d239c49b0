// What the board model adds to a raw step sweep: setChannelPhaseStep by
// name through the service over 64 steps x 4 channels on a started board,
// each one chain command and its reply, against the raw round trips of the
// same chain commands over a plain socket to the same simulated board. Both
// sides are timed in the same run and reported as a ratio.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/logging.hpp"
#include "plvcore/service.hpp"
#include "sim/vexa/vexa_sim.hpp"

using namespace plvcore;
using plvcore::testing::VexaSim;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kIp = "127.0.70.250";  // the service opens port 5025 of it
constexpr const char* kSn = "SN-BENCH";

double since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// What a user would write: one socket, each text sent and its reply read.
class RawClient {
 public:
  explicit RawClient(const VexaSim& sim) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(sim.port()));
    ::inet_pton(AF_INET, sim.ip().c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  // Sends `text` and reads its reply; false when none came within 1 s.
  bool roundTrip(const std::string& text) {
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    char buf[64];
    return ::recv(fd_, buf, sizeof buf, 0) > 0;
  }

 private:
  int fd_ = -1;
};

void BM_PhaseStepSweep(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "vexamodelsbench_XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  setLogLevel(spdlog::level::warn);
  {
    VexaSim sim(kIp, 5025);
    PLVCoreService svc(Callable{}, std::nullopt, root);
    setLogLevel(spdlog::level::warn);
    if (!svc.initDev(kSn, kIp, 9).ok()) state.SkipWithError("initDev failed");
    if (!svc.call("setRFMode", Args{List{Value(kSn), Value(0)}}).asRecord().ok())
      state.SkipWithError("setRFMode failed");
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
    RawClient raw(sim);
    double devTotal = 0, rawTotal = 0, devBest = 1e9, rawBest = 1e9;
    int k = 0;
    for (auto _ : state) {
      // The two sides take turns going first, so a burst of load on the
      // shared machine does not always fall on the same side.
      double d = 0, r = 0;
      bool okDev = true, okRaw = true;
      auto timeDev = [&] {
        const auto t0 = Steady::now();
        okDev = sweep();
        d = since(t0);
      };
      auto timeRaw = [&] {
        const auto t0 = Steady::now();
        for (const auto& text : sent) okRaw = raw.roundTrip(text) && okRaw;
        r = since(t0);
      };
      if (k++ % 2) {
        timeRaw();
        timeDev();
      } else {
        timeDev();
        timeRaw();
      }
      devTotal += d;
      rawTotal += r;
      devBest = std::min(devBest, d);
      rawBest = std::min(rawBest, r);
      state.SetIterationTime(d);
      if (!okDev || !okRaw) state.SkipWithError("sweep or raw round trip failed");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["device_us"] = devTotal / n * 1e6;
    state.counters["raw_us"] = rawTotal / n * 1e6;
    state.counters["ratio"] = rawTotal > 0 ? devTotal / rawTotal : 0;
    state.counters["best_ratio"] = devBest / rawBest;
    state.counters["commands"] = static_cast<double>(sent.size());
    svc.DeInitDev(kSn);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_PhaseStepSweep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
