#include "core/clock.hpp"

#include <chrono>
#include <thread>

namespace plvcore {
namespace {

class RealClock final : public Clock {
 public:
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

std::shared_ptr<Clock> realClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<RealClock>();
  return c;
}

}  // namespace plvcore
