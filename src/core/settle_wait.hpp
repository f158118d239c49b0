// The wait until a device confirms a switch: poll, pause 0.3 s, poll again,
// until two polls in a row match or the time-out has passed. Used by the
// converters' reference-source switch and the slot-based multi-chip
// edition's own.
#pragma once

#include <functional>
#include <string>

#include "core/clock.hpp"

namespace plvcore {

// Elapsed seconds of a settle wait, kept as a decimal of 28 significant
// digits (ties to even) to which every step adds the exact value of the
// double nearest 0.3. A plain double sum drifts: it is 2.9999999999999996
// after ten steps where this one is exactly 3.0, which decides whether a 3 s
// wait polls 11 or 12 times.
class SettleElapsed {
 public:
  // Adds one 0.3 s step.
  void step();
  // The double nearest the decimal sum.
  double value() const;
  // The decimal sum, as text ("0.8999999999999999888977697537").
  std::string text() const;

 private:
  // Digits of the sum scaled by 10^kScale (no leading zeros; "" is 0).
  std::string scaled_;
};

struct SettleResult {
  bool settled = false;  // two matching polls in a row
  double elapsed = 0;    // seconds as the caller reports them ("%1.1f")
  int polls = 0;
};

// Polls until two polls in a row match (`poll` returns whether this poll
// matched; a failed poll must return false). Between polls it pauses 0.3 s
// through `clock`, unless the elapsed time has reached `timeout`, which
// ends the wait unsettled. The first poll comes at once; a timeout of 0 or
// less still polls once. A failure `poll` throws passes through. A
// time-out that is not a finite number is refused with `ValueError`.
SettleResult settleWait(Clock& clock, double timeout, const std::function<bool()>& poll);

// Refuses a wait time-out that is not a finite number (NaN or infinite) with
// `ValueError` naming the parameter. Callers run it before they send the
// command whose effect they will wait for, so a refused wait changes nothing.
void requireFiniteTimeout(double timeout, const char* name = "timeout");

}  // namespace plvcore
