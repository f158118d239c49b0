#include "core/clock.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace plvcore {
namespace {

class RealClock final : public Clock {
 public:
  void sleep(double seconds) override {
    sleepSeconds(seconds);
  }
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

void sleepSeconds(double seconds) {
  if (!(seconds > 0)) return;
  // The sleep converts to nanoseconds in 64 bits: a longer wait is capped
  // at 9e9 s (285 years), within that range.
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 9e9)));
}

std::shared_ptr<Clock> realClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<RealClock>();
  return c;
}

}  // namespace plvcore
