// Every pause a device or tool makes (settle waits, lock polls, reconnect
// and reboot pauses, progress ticks) goes through a Clock handed to it, so
// tests can record the pauses and return at once instead of waiting.
#pragma once

#include <memory>

namespace plvcore {

class Clock {
 public:
  virtual ~Clock() = default;
  // Waits `seconds` (nothing for zero or less).
  virtual void sleep(double seconds) = 0;
  // Seconds on a monotonic scale; only differences mean anything.
  virtual double now() = 0;
};

// The clock that really waits; one shared object.
std::shared_ptr<Clock> realClock();

// Really waits `seconds`: nothing for zero, less or NaN. A wait too long for
// the system's clock type (beyond about 290 years) waits that longest time
// rather than converting out of range.
void sleepSeconds(double seconds);

}  // namespace plvcore
