// A library operation timed against its baseline in alternating blocks, so
// that both see the same machine load: per kind (0 the baseline, 1 the
// library) the wall and thread CPU totals and the best block are kept, the
// best block being the one least disturbed by other load.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <string>

namespace plvcore::bench {

class Interleaved {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr int kBaseline = 0, kLibrary = 1;

  // Calls per block: the same for both kinds, or one count per kind when a
  // library call stands for several baseline exchanges.
  explicit Interleaved(int blockSize) : Interleaved(blockSize, blockSize) {}
  Interleaved(int baselineCalls, int libraryCalls) : calls_{baselineCalls, libraryCalls} {}

  // Runs the benchmark's iterations: each one a block of `baseline` and a
  // block of `library` (called with the call's index in its block), in turn
  // first. `prepare`, untimed, runs before each block with its kind.
  template <class Baseline, class Library, class Prepare>
  void run(benchmark::State& state, Baseline&& baseline, Library&& library, Prepare&& prepare) {
    auto timed = [&](int kind) {
      prepare(kind);
      const double c0 = threadCpuSeconds();
      const auto t0 = clock::now();
      for (int i = 0; i < calls_[kind]; ++i) {
        if (kind == kBaseline)
          baseline(i);
        else
          library(i);
      }
      const auto dt = clock::now() - t0;
      const double dc = threadCpuSeconds() - c0;
      total_[kind] += dt;
      if (dt < best_[kind]) best_[kind] = dt;
      cpuTotal_[kind] += dc;
      if (dc < cpuBest_[kind]) cpuBest_[kind] = dc;
    };
    for (auto _ : state) {
      timed(rounds_ % 2);
      timed((rounds_ + 1) % 2);
      ++rounds_;
    }
  }
  template <class Baseline, class Library>
  void run(benchmark::State& state, Baseline&& baseline, Library&& library) {
    run(state, baseline, library, [](int) {});
  }

  // Library time over baseline time: all blocks, and the best blocks.
  double ratio() const { return static_cast<double>(total_[1].count()) / static_cast<double>(total_[0].count()); }
  double bestRatio() const { return static_cast<double>(best_[1].count()) / static_cast<double>(best_[0].count()); }
  double cpuRatio() const { return cpuTotal_[1] / cpuTotal_[0]; }
  // Microseconds per call of a kind: in its best block, over all blocks,
  // and thread CPU in its best block.
  double bestMicros(int kind) const {
    return std::chrono::duration<double, std::micro>(best_[kind]).count() / calls_[kind];
  }
  double meanMicros(int kind) const {
    return rounds_ == 0 ? 0
                        : std::chrono::duration<double, std::micro>(total_[kind]).count() / (rounds_ * calls_[kind]);
  }
  double bestCpuMicros(int kind) const { return cpuBest_[kind] * 1e6 / calls_[kind]; }

  // "<library>_over_<baseline>", "best_<library>_over_<baseline>",
  // "best_<baseline>_us" and "best_<library>_us".
  void report(benchmark::State& state, const std::string& baselineName, const std::string& libraryName) const {
    state.counters[libraryName + "_over_" + baselineName] = ratio();
    state.counters["best_" + libraryName + "_over_" + baselineName] = bestRatio();
    state.counters["best_" + baselineName + "_us"] = bestMicros(kBaseline);
    state.counters["best_" + libraryName + "_us"] = bestMicros(kLibrary);
  }
  // "cpu_<library>_over_<baseline>", "best_<baseline>_cpu_us", "best_<library>_cpu_us".
  void reportCpu(benchmark::State& state, const std::string& baselineName, const std::string& libraryName) const {
    state.counters["cpu_" + libraryName + "_over_" + baselineName] = cpuRatio();
    state.counters["best_" + baselineName + "_cpu_us"] = bestCpuMicros(kBaseline);
    state.counters["best_" + libraryName + "_cpu_us"] = bestCpuMicros(kLibrary);
  }

 private:
  static double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

  int calls_[2];
  int rounds_ = 0;
  clock::duration total_[2]{}, best_[2]{clock::duration::max(), clock::duration::max()};
  double cpuTotal_[2]{}, cpuBest_[2]{1e300, 1e300};
};

}  // namespace plvcore::bench
