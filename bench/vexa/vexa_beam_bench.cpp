// What the box's channel and beam control adds to the commands it sends:
//   - setBeamAngle on the one-board and the four-board model against the
//     raw round trip of the same module control text to the same simulator;
//   - on the four-board model, setting 16 channels in one call, in 16 calls,
//     and in 16 stored calls plus one send, each against the raw round trips
//     of the chain commands it sends;
//   - the full stored-beam sync of switching fast parallel mode on from off
//     against sending the same texts raw.
// Each benchmark times both sides in the same run and reports their ratio.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "core/logging.hpp"
#include "sim/vexa/vexa_sim.hpp"
#include "support/bench_setup.hpp"
#include "support/device_over_tcp.hpp"
#include "support/interleaved.hpp"
#include "support/raw_exchange.hpp"
#include "vexa/beam_cali.hpp"
#include "vexa/test_models.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;
using plvcore::testing::BeamCali;
using plvcore::testing::TestLite;
using plvcore::testing::TestOne;
using plvcore::testing::VexaSim;
namespace fs = std::filesystem;

namespace {

bench::Workdir& work() {
  static bench::Workdir w("vexabeambench");
  return w;
}

VexaSim& sim() {
  static VexaSim s;
  return s;
}

// A started model in TX mode with its table, kit "K<boards>" selected.
template <class T>
std::shared_ptr<T> makeDevice(const std::string& sn, int boards) {
  std::ofstream(work().files + "/" + sn + "_28GHz.csv") << BeamCali::text(sn, boards);
  const std::string kit = "K" + std::to_string(boards);
  std::string tx = "OFFSET_TX", rx = "OFFSET_RX";
  for (int i = 0; i < 4 * boards; ++i) {
    tx += ",0";
    rx += ",0";
  }
  std::ofstream(work().files + "/KELVO_" + kit + ".csv")
      << "KELVO_NAME," << kit << "\nDEV_TYPE,1\nTYPE,0\nSPACING,5.0,5.0\nSTEERING_H,-45.0,45.0\n"
      << "STEERING_V,-30.0,30.0\n" << tx << "\n" << rx << "\n";
  auto dev = bench::constructOverTcp<T>(sn, sim().ip(), sim().port());
  for (RetType r : {dev->_instanceInit(), dev->setOperatingFreq(28), dev->setRFMode(Value(RFMode::TX)),
                    dev->getKelvoList(), dev->selectKelvo(kit)})
    if (!r.ok()) throw std::runtime_error("start-up failed: " + r.str());
  return dev;
}

std::vector<std::string> commandsSince(std::size_t from) {
  auto all = sim().commands();
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

// The same texts sent raw, to the same simulator.
bool sendRaw(bench::RawExchange& raw, const std::vector<std::string>& sent) {
  bool ok = true;
  for (const auto& text : sent) ok = raw.roundTrip(text) && ok;
  return ok;
}

void report(benchmark::State& state, const bench::Interleaved& timing) {
  const double dev = timing.meanMicros(bench::Interleaved::kLibrary);
  const double raw = timing.meanMicros(bench::Interleaved::kBaseline);
  state.counters["device_us"] = dev;
  state.counters["raw_us"] = raw;
  state.counters["own_us"] = dev - raw;
  state.counters["ratio"] = timing.ratio();
}

// Arg: 0 the one-board model, 1 the four-board model.
void BM_SetBeamAngle(benchmark::State& state) {
  const bool one = state.range(0) == 1;
  std::shared_ptr<Vexa> dev = one ? std::shared_ptr<Vexa>(makeDevice<TestOne>("BEAM4", 4))
                                  : std::shared_ptr<Vexa>(makeDevice<TestLite>("BEAM1", 1));
  const std::size_t mark = sim().commandCount();
  if (!dev->setBeamAngle(0, 30, 0).ok()) state.SkipWithError("setBeamAngle failed");
  const auto sent = commandsSince(mark);
  bench::RawExchange raw(sim().ip().c_str(), sim().port());
  bool ok = true;
  int k = 0;
  bench::Interleaved timing(1);
  timing.run(
      state, [&](int) { ok = sendRaw(raw, sent) && ok; },
      // Alternating angles: every call converts afresh.
      [&](int) { ok = dev->setBeamAngle(0, (k++ % 2) ? 30 : 15, 0).ok() && ok; });
  if (!ok) state.SkipWithError("steering or raw round trip failed");
  report(state, timing);
}
BENCHMARK(BM_SetBeamAngle)->ArgName("one")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(300);

// Arg: 0 one call for all 16 channels, 1 sixteen single-channel calls,
// 2 sixteen stored calls and one send.
void BM_SixteenChannels(benchmark::State& state) {
  const int how = static_cast<int>(state.range(0));
  auto dev = makeDevice<TestOne>("BULK4", 4);
  List gains(16, Value(0)), phases;
  for (int i = 0; i < 16; ++i) phases.push_back(Value(5 * i));
  auto run = [&](int shift) {
    RetType last;
    if (how == 0) {
      List p;
      for (const auto& v : phases) p.push_back(Value(v.asInt() + shift));
      return dev->setChannelGainPhase(0, Value(gains), Value(p));
    }
    for (int ch = 1; ch <= 16; ++ch) {
      const bool apply = how == 1 || ch == 16;
      last = dev->setChannelGainPhase(ch, 0, 5 * (ch - 1) + shift, Value(), -1, apply);
      if (!last.ok()) return last;
    }
    return last;
  };
  const std::size_t mark = sim().commandCount();
  if (!run(0).ok()) state.SkipWithError("setting failed");
  const auto sent = commandsSince(mark);
  bench::RawExchange raw(sim().ip().c_str(), sim().port());
  bool ok = true;
  int k = 0;
  bench::Interleaved timing(1);
  timing.run(
      state, [&](int) { ok = sendRaw(raw, sent) && ok; },
      [&](int) { ok = run((k++ % 2) ? 0 : 5).ok() && ok; });
  if (!ok) state.SkipWithError("setting or raw round trip failed");
  report(state, timing);
  state.counters["commands"] = static_cast<double>(sent.size());
}
BENCHMARK(BM_SixteenChannels)->ArgName("how")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Iterations(100);

// Fast parallel mode switched on from off: 130 stores, the switches and
// the beam table file, against the same texts sent raw.
void BM_FastParallelSync(benchmark::State& state) {
  auto dev = makeDevice<TestLite>("SYNC1", 1);
  auto off = [] {
    sim().setBeamSwitches(false, false);
    sim().setExtSpi(false);
  };
  off();
  const std::size_t mark = sim().commandCount();
  if (!dev->setFastParallelMode(true).ok()) state.SkipWithError("switch-on failed");
  const auto sent = commandsSince(mark);
  bench::RawExchange raw(sim().ip().c_str(), sim().port());
  bool ok = true;
  bench::Interleaved timing(1);
  timing.run(
      state, [&](int) { ok = sendRaw(raw, sent) && ok; },
      [&](int) { ok = dev->setFastParallelMode(true).ok() && ok; }, [&](int) { off(); });
  if (!ok) state.SkipWithError("sync or raw round trip failed");
  report(state, timing);
  state.counters["commands"] = static_cast<double>(sent.size());
}
BENCHMARK(BM_FastParallelSync)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
