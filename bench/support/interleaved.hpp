// A library operation timed against its baseline in alternating blocks, so
// that both see the same machine load: per kind (0 the baseline, 1 the
// library) the total and the best block are kept, and the counters give the
// library's time over the baseline's.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace plvcore::bench {

class Interleaved {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr int kBaseline = 0, kLibrary = 1;

  explicit Interleaved(int blockSize) : block_(blockSize) {}

  // Runs the benchmark's iterations: each one a block of `baseline` and a
  // block of `library` (`blockSize` calls each), in turn first. `prepare`,
  // untimed, runs before each block with the kind about to run.
  template <class Baseline, class Library, class Prepare>
  void run(benchmark::State& state, Baseline&& baseline, Library&& library, Prepare&& prepare) {
    auto timed = [&](int kind) {
      prepare(kind);
      const auto t0 = clock::now();
      for (int i = 0; i < block_; ++i) {
        if (kind == kBaseline)
          baseline(i);
        else
          library(i);
      }
      const auto dt = clock::now() - t0;
      total_[kind] += dt;
      if (dt < best_[kind]) best_[kind] = dt;
    };
    int round = 0;
    for (auto _ : state) {
      timed(round % 2);
      timed((round + 1) % 2);
      ++round;
    }
  }
  template <class Baseline, class Library>
  void run(benchmark::State& state, Baseline&& baseline, Library&& library) {
    run(state, baseline, library, [](int) {});
  }

  double ratio() const { return static_cast<double>(total_[1].count()) / static_cast<double>(total_[0].count()); }
  double bestRatio() const { return static_cast<double>(best_[1].count()) / static_cast<double>(best_[0].count()); }
  // Microseconds per call in the best block of a kind.
  double bestMicros(int kind) const {
    return std::chrono::duration<double, std::micro>(best_[kind]).count() / block_;
  }
  // "<library>_over_<baseline>", "best_<library>_over_<baseline>",
  // "best_<baseline>_us" and "best_<library>_us".
  void report(benchmark::State& state, const std::string& baselineName, const std::string& libraryName) const {
    state.counters[libraryName + "_over_" + baselineName] = ratio();
    state.counters["best_" + libraryName + "_over_" + baselineName] = bestRatio();
    state.counters["best_" + baselineName + "_us"] = bestMicros(kBaseline);
    state.counters["best_" + libraryName + "_us"] = bestMicros(kLibrary);
  }

 private:
  int block_;
  clock::duration total_[2]{}, best_[2]{clock::duration::max(), clock::duration::max()};
};

}  // namespace plvcore::bench
