// A clock for tests: records every pause asked of it and returns at once;
// its time moves on by the pauses, so waits measured against it add up.
#pragma once

#include <mutex>
#include <vector>

#include "core/clock.hpp"

namespace plvcore::testing {

class RecordingClock final : public Clock {
 public:
  void sleep(double seconds) override {
    std::lock_guard lk(mu_);
    pauses_.push_back(seconds);
    if (seconds > 0) now_ += seconds;
  }
  double now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::vector<double> pauses() const {
    std::lock_guard lk(mu_);
    return pauses_;
  }
  double total() const {
    std::lock_guard lk(mu_);
    double t = 0;
    for (double p : pauses_) t += p;
    return t;
  }

 private:
  mutable std::mutex mu_;
  std::vector<double> pauses_;
  double now_ = 1000.0;
};

}  // namespace plvcore::testing
