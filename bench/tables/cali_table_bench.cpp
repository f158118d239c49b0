// Calibration table parsing (rows per second, peak memory) against a plain
// Python csv-module reading of the same file in the same run, and the
// look-ups that every gain or phase conversion makes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/bench_setup.hpp"
#include "tables/cali_table_gen.hpp"
#include "vaqdev/tables/cali_table_manager.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;
namespace fs = std::filesystem;

namespace {

// One temporary work directory shared by every benchmark in this program.
bench::Workdir& work() {
  static bench::Workdir w("calibench");
  return w;
}

// The same layout goes to the table writer, to each manager's layout callback and to the Python
// script.
constexpr int kBoards = 4, kChips = 1, kChannels = 4;

// The generator keeps an existing file, so a second call with the same serial reuses the table.
std::string writeTable(const std::string& sn, long rows) {
  return plvcore::bench::writeCaliTable(work().files, sn, rows, kBoards, kChannels);
}

long peakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // ru_maxrss is the process's peak resident size so far, in KiB on Linux; it never falls, so a
  // later case reports at least an earlier case's peak.
  return u.ru_maxrss;
}

long dataRows(const std::string& path) {
  std::ifstream in(path);
  long n = 0;
  std::string line;
  while (std::getline(in, line)) n += line.rfind("DATA,", 0) == 0;
  return n;
}

// The Python reading of the same file, run once per size.
std::pair<double, long> pythonBaseline(const std::string& path) {
  // Keyed by path, so each table size runs the script once.
  static std::map<std::string, std::pair<double, long>> done;
  if (auto it = done.find(path); it != done.end()) return it->second;
  std::string script = std::string(PLV_BENCH_DIR) + "/cali_baseline.py";
  std::string cmd = "/usr/bin/python3 " + script + " " + path + " " + std::to_string(kBoards) + " " +
                    std::to_string(kChips) + " " + std::to_string(kChannels);
  std::pair<double, long> r{0, 0};
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // Anything other than two parsed numbers leaves {0, 0}, which later turns speedup_vs_py into
    // 0.
    if (std::fscanf(p, "%lf %ld", &r.first, &r.second) != 2) r = {0, 0};
    ::pclose(p);
  }
  // A failed run is cached too and is not retried.
  return done[path] = r;
}

void BM_ParseTable(benchmark::State& state) {
  const long rows = state.range(0);
  const std::string sn = "BENCH" + std::to_string(rows);
  const std::string path = writeTable(sn, rows);
  const long n = dataRows(path);
  CalibrationTableManager m(sn, 28, [] { return std::make_tuple(kBoards, kChips, kChannels); });
  double total = 0;
  // Each parse is timed by hand to get seconds per parse for rows_per_s.
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    RetType r = m.parse(28);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok()) state.SkipWithError(r.str().c_str());
  }
  // Mean seconds per parse; for example, 9,984 rows in 0.01 s gives about 998,400 rows_per_s.
  const double cpp = total / static_cast<double>(state.iterations());
  auto [py, pyKiB] = pythonBaseline(path);
  state.counters["data_rows"] = static_cast<double>(n);
  state.counters["rows_per_s"] = static_cast<double>(n) / cpp;
  state.counters["peak_MiB"] = static_cast<double>(peakKiB()) / 1024.0;
  state.counters["py_s"] = py;
  state.counters["py_peak_MiB"] = static_cast<double>(pyKiB) / 1024.0;
  state.counters["speedup_vs_py"] = py > 0 ? py / cpp : 0;
}
// A fixed count of three parses per size.
BENCHMARK(BM_ParseTable)->Arg(10'000)->Arg(100'000)->Arg(750'000)->Unit(benchmark::kMillisecond)->Iterations(3);

CalibrationTableManager& loaded() {
  // Heap-allocated and never deleted, so it lives for the whole program. It is built and parsed
  // once, from a 100'000-row table.
  static CalibrationTableManager* m = [] {
    std::string sn = "LOOKUP";
    writeTable(sn, 100'000);
    auto* mm = new CalibrationTableManager(sn, 28, [] { return std::make_tuple(kBoards, kChips, kChannels); });
    mm->parse(28);
    return mm;
  }();
  return *m;
}

void BM_GetCOMDR_Cold(benchmark::State& state) {
  auto& m = loaded();
  for (auto _ : state) {
    state.PauseTiming();
    m.parse(28);  // drops the caches
    state.ResumeTiming();
    benchmark::DoNotOptimize(m.getCOMDR());
  }
}
// Each iteration re-parses the table untimed, so the count is fixed.
BENCHMARK(BM_GetCOMDR_Cold)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_GetCOMDR_Warm(benchmark::State& state) {
  auto& m = loaded();
  // One call before the loop fills the caches, so the loop measures only warm look-ups.
  m.getCOMDR();
  for (auto _ : state) benchmark::DoNotOptimize(m.getCOMDR());
}
BENCHMARK(BM_GetCOMDR_Warm)->Unit(benchmark::kMicrosecond);

void BM_GetComData_4Boards3Com4Ch(benchmark::State& state) {
  auto& m = loaded();
  // Four entries in every list; a result of any other length skips the case.
  List chans{1, 2, 3, 4};
  List gains(4, Value::list({-10.0, -9.5, -9.0, -8.5}));
  List phases(4, Value::list({0, 5, 11, 16}));
  List coms(4, Value::list({"COM_1", "COM_3", "COM_5"}));
  for (auto _ : state) {
    List r = m._getComData("TX", 4, 1, chans, gains, phases, coms);
    if (r.size() != 4) state.SkipWithError("incomplete correction data");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetComData_4Boards3Com4Ch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
