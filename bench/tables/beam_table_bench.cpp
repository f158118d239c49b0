// Beam table save and load for 64 beams of 64 channels per mode, against
// the bare write and the bare read-and-parse of the same JSON text.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "core/fs_util.hpp"
#include "core/json_value.hpp"
#include "core/utils.hpp"
#include "vaqdev/tables/beam_table_manager.hpp"

namespace fs = std::filesystem;
using namespace plvcore;
using namespace plvcore::vaqdev;

namespace {

// Shared fixture, built once through setup(). It creates a temporary root, a manager whose two
// check callbacks just hand back their inputs as a tuple or a default RetType, sixty-four channel
// beams per mode, and one saved table whose text the baselines reuse.
struct Setup {
  fs::path root;
  std::unique_ptr<BeamPatternTableManager> mgr;
  std::string text;

  Setup() {
    root = fs::temp_directory_path() / "plv_beam_bench";
    fs::create_directories(root / "files");
    Utils::_initRoot(root.string(), (root / "files").string(), (root / "log").string());
    setLogLevel(spdlog::level::warn);
    BeamCheckFuncs ok{[](RFMode, const Value& g, const Value& t, const Value& p, const Value&) {
                        return RetType::withData(Value::tuple({g, t, p}));
                      },
                      [](RFMode, int, const List&, const Value&) { return RetType(); }};
    mgr = std::make_unique<BeamPatternTableManager>("BENCH", 5, 64, RFLayout{16, 1, 4}, ok);
    // Sixteen entries each; the same list is passed twice to _updateFreq, once for each mode.
    List com, ele;
    for (int i = 0; i < 16; ++i) {
      com.push_back(Value::list({0.0, 10.0}));
      ele.push_back(5.5);
    }
    mgr->_updateFreq(28.0, Dict{{"TX", Value::list({-5.0, 20.0})}, {"RX", Value::list({-5.0, 20.0})}},
                     Value::list({com, com}), Value::list({ele, ele}));
    // The table is loaded at 28 before any beam is set, so setBeamPattern works on a loaded
    // frequency.
    mgr->_load(28.0);
    for (RFMode m : {RFMode::TX, RFMode::RX})
      for (int id = 1; id <= 64; ++id) mgr->setBeamPattern(m, id, BeamType::CHANNEL, std::nullopt, "beam", false);
    // The text is read after this save, so the baseline writes and parses exactly the bytes the
    // manager produces.
    mgr->_saveToBeamTableFile();
    text = fsutil::readFile(mgr->path());
  }
  ~Setup() {
    // The error_code overload keeps a failed removal at program exit from throwing.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Function-local static: the fixture is built on the first call and shared by all four benchmarks.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_WriteBaseline(benchmark::State& st) {
  auto& s = setup();
  // A separate file, so the baseline never overwrites the manager's own table.
  const std::string path = (s.root / "files" / "baseline.json").string();
  for (auto _ : st) fsutil::atomicWrite(path, s.text);
  // Save reports the same byte count, taken from the text captured at setup, so the two
  // throughputs compare directly.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.text.size()));
}
void BM_Save(benchmark::State& st) {
  auto& s = setup();
  for (auto _ : st) benchmark::DoNotOptimize(s.mgr->_saveToBeamTableFile());
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.text.size()));
}
void BM_ReadParseBaseline(benchmark::State& st) {
  auto& s = setup();
  // Reads and parses the manager's file with no conversion, the counterpart of BM_Load.
  for (auto _ : st) benchmark::DoNotOptimize(Json::parse(fsutil::readFile(s.mgr->path())));
}
void BM_Load(benchmark::State& st) {
  auto& s = setup();
  // A load reads, converts and writes the table back.
  for (auto _ : st) benchmark::DoNotOptimize(s.mgr->_load(28.0));
}

}  // namespace

BENCHMARK(BM_WriteBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadParseBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
