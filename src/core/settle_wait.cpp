/*
 * Counts settle-wait time as an exact decimal and runs the poll loop. SettleElapsed keeps its sum
 * as decimal digits scaled by 10^54; step adds the digits of kStep with addDigits and rounds with
 * roundSignificant, and text and value read the sum back through decimalText. settleWait polls,
 * compares the elapsed value with the time-out, sleeps through the clock and then steps, in that
 * order.
 */
#include "core/settle_wait.hpp"

#include <cmath>
#include <cstdlib>

#include "core/numbers.hpp"
#include "plvcore/errors.hpp"

namespace plvcore {

namespace {

// The double nearest 0.3, written out exactly: 54 digits behind the point.
constexpr int kScale = 54;
constexpr const char* kStep = "299999999999999988897769753748434595763683319091796875";
constexpr std::size_t kDigits = 28;

std::string addDigits(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  // Schoolbook addition from the least significant digit, with "" counting as zero: "95" + "7"
  // gives "102".
  for (std::size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.insert(out.begin(), static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  return out;
}

// Rounds to kDigits significant digits, ties to even.
std::string roundSignificant(const std::string& s) {
  if (s.size() <= kDigits) return s;
  std::string kept = s.substr(0, kDigits);
  const std::string rest = s.substr(kDigits);
  int cmp = 0;  // rest against one half of the last kept digit
  if (rest[0] > '5') {
    cmp = 1;
  } else if (rest[0] < '5') {
    cmp = -1;
  } else {
    cmp = rest.find_first_not_of('0', 1) == std::string::npos ? 0 : 1;
  }
  const bool up = cmp > 0 || (cmp == 0 && (kept.back() - '0') % 2 == 1);
  if (up) kept = addDigits(kept, "1");
  // Dropped digits become zeros, so the length, and with it the scale, stays the same; a carry out
  // of the top digit adds one digit, as the value requires.
  return kept + std::string(rest.size(), '0');
}

std::string decimalText(const std::string& scaled) {
  std::string s = scaled.empty() ? "0" : scaled;
  // Pads so that at least one digit stands before the point, then places the point kScale digits
  // from the end and trims trailing zeros and a bare point: a sum of exactly 3 prints as "3".
  if (s.size() <= static_cast<std::size_t>(kScale)) s.insert(0, kScale + 1 - s.size(), '0');
  s.insert(s.size() - kScale, ".");
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

void SettleElapsed::step() { scaled_ = roundSignificant(addDigits(scaled_, kStep)); }

std::string SettleElapsed::text() const { return decimalText(scaled_); }

double SettleElapsed::value() const { return std::strtod(text().c_str(), nullptr); }

void requireFiniteTimeout(double timeout, const char* name) {
  if (!std::isfinite(timeout)) {
    throw ValueError(std::string(name) + " must be a finite number of seconds, not " + num::floatText(timeout));
  }
}

SettleResult settleWait(Clock& clock, double timeout, const std::function<bool()>& poll) {
  requireFiniteTimeout(timeout);
  SettleResult r;
  SettleElapsed elapsed;
  bool confirmed = false;
  for (;;) {
    ++r.polls;
    if (poll()) {
      // A match counts only right after another match; any miss resets it.
      if (confirmed) {
        r.settled = true;
        r.elapsed = elapsed.value();
        return r;
      }
      confirmed = true;
    } else {
      confirmed = false;
    }
    r.elapsed = elapsed.value();
    // Checked before sleeping, so the wait never pauses once the time-out is reached, and a
    // settled result returns without a final pause.
    if (r.elapsed >= timeout) return r;
    clock.sleep(0.3);
    elapsed.step();
  }
}

}  // namespace plvcore
