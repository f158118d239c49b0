// The device-control conversion of an evaluation board in web mode with an
// instant web callback (no I/O), for the live configuration (one chain
// command) and for a group of 64 stored beams (two store commands), against
// the same callback calls alone: the difference is the conversion's cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/web_callback.hpp"
#include "support/bench_setup.hpp"
#include "support/interleaved.hpp"
#include "vaqdev/fennic/fennic.hpp"
#include "vaqdev/registry.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;

namespace {

// Answers like the board; every other command is taken (0).
Value instantBoard(const Args& a) {
  const std::string cmd = a.pos.at(1).str();
  if (cmd == "QUERY_FW_VER") return Value("1.2.10");
  if (cmd == "QUERY_TDD") return Value("TDD,TX");
  if (cmd.rfind("QUERY_MODULE_CH_CONFIG", 0) == 0) {
    std::string s = "0";
    for (int i = 1; i < 26; ++i) s += ",0";
    return Value(s);
  }
  if (cmd == "QUERY_TC_SWITCH") return Value("0");
  return Value(0);
}

struct Board {
  bench::Workdir dir{"fennic_devctrl_bench"};
  std::shared_ptr<FennicEvb> dev;
  std::vector<std::string> sent;  // what one conversion sends, in order
  bool recording = false;

  Board() {
    auto mod = std::make_shared<DeviceModule>("DevFennic", "(bench)");
    mod->addClass("FennicEvb", [] { return std::make_shared<FennicEvb>(); });
    Callable cb = [this](const Args& a) -> Value {
      if (recording) sent.push_back(a.pos.at(1).str());
      return instantBoard(a);
    };
    DeviceArgs args{"EVB-B", "127.0.80.41", 12, cb, std::nullopt, DevInterface::LAN, DeviceRuntime{}};
    dev = std::dynamic_pointer_cast<FennicEvb>(constructDevice(*mod, "FennicEvb", args));
    if (!dev || !dev->_instanceInit().ok()) throw std::runtime_error("cannot start the board");
    // A request that passes every check: gains within one chip's spread.
    for (const char* p : {"HORIZON", "VERTICAL"}) {
      ChannelConfig& c = dev->_ui_config.at("TX", p);
      c.GAIN.at(0).at(0) = {Value(-4.0), Value(-3.5), Value(-3.0), Value(-2.5)};
      c.PHASE.at(0).at(0) = {Value(0.0), Value(33.7), Value(91.2), Value(358.0)};
    }
  }
  std::vector<ChainConfig> group(std::size_t n) const {
    ChainConfig one{dev->_ui_config.at("TX", "HORIZON"), dev->_ui_config.at("TX", "VERTICAL")};
    return std::vector<ChainConfig>(n, one);
  }
  RetType convert(std::size_t n, std::vector<ChainConfig>* list) {
    return n == 1 ? dev->_setDeviceControl(ICMode::TX) : dev->_setDeviceControl(ICMode::TX, 2, list);
  }
};

Board& board() {
  static Board b;
  return b;
}

void BM_DeviceControlRatioToCallback(benchmark::State& state) {
  Board& b = board();
  const auto n = static_cast<std::size_t>(state.range(0));
  // The commands of one conversion, for the baseline.
  {
    auto list = b.group(n);
    b.sent.clear();
    b.recording = true;
    const RetType r = b.convert(n, &list);
    b.recording = false;
    if (!r.ok()) {
      state.SkipWithError(("conversion failed: " + r.str()).c_str());
      return;
    }
  }
  std::vector<Args> calls;
  for (const auto& s : b.sent) calls.push_back(Args{List{Value("EVB-B"), Value(s), Value(RspType::RSP_INT)}});
  const Callable cb = instantBoard;

  constexpr int kBlock = 50;
  // A conversion changes a given list in place: fresh copies, made untimed.
  std::vector<std::vector<ChainConfig>> lists;
  bench::Interleaved timing(kBlock);
  timing.run(
      state,
      [&](int) {
        for (const auto& a : calls) benchmark::DoNotOptimize(callWebCallback(cb, a));
      },
      [&](int i) { benchmark::DoNotOptimize(b.convert(n, n > 1 ? &lists[static_cast<std::size_t>(i)] : nullptr)); },
      [&](int kind) {
        lists.clear();
        if (kind == bench::Interleaved::kLibrary && n > 1)
          for (int i = 0; i < kBlock; ++i) lists.push_back(b.group(n));
      });
  timing.report(state, "callback", "conversion");
  state.counters["us_per_configuration"] =
      (timing.bestMicros(bench::Interleaved::kLibrary) - timing.bestMicros(bench::Interleaved::kBaseline)) /
      static_cast<double>(n);
}
BENCHMARK(BM_DeviceControlRatioToCallback)->Arg(1)->Arg(64)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
