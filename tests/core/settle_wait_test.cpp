// The settle wait: decimal elapsed time, poll counts per time-out, and the
// two-in-a-row rule, with a clock that records pauses instead of waiting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "core/settle_wait.hpp"
#include "plvcore/errors.hpp"
#include "support/recording_clock.hpp"

using namespace plvcore;
using plvcore::testing::RecordingClock;

// value() is the double nearest the decimal sum, so the third step gives 0.8999999999999999 and
// the tenth gives exactly 3.0.
TEST(SettleWait, ElapsedIsTheRoundedDecimalSumOfTheDoubleNearestPointThree) {
  SettleElapsed e;
  EXPECT_EQ(e.value(), 0.0);
  std::vector<double> seen;
  for (int i = 0; i < 10; ++i) {
    e.step();
    seen.push_back(e.value());
  }
  EXPECT_EQ(seen[0], 0.3);
  EXPECT_EQ(seen[2], 0.8999999999999999);
  EXPECT_EQ(seen[9], 3.0);
  // Each step rounds to 28 significant digits: three exact steps would
  // give 0.89999999999999996669330926124...
  SettleElapsed three;
  for (int i = 0; i < 3; ++i) three.step();
  EXPECT_EQ(three.text(), "0.8999999999999999666933092611");
  // A plain double sum stays below 3 after ten steps (one poll too many).
  double plain = 0;
  for (int i = 0; i < 10; ++i) plain += 0.3;
  EXPECT_LT(plain, 3.0);
}

TEST(SettleWait, PollsPerTimeoutWhenNothingMatches) {
  struct Row {
    double timeout;
    int polls;
    double elapsed;
  };
  // Elapsed as the failure message shows it ("%1.1f").
  const std::vector<Row> rows = {{-1, 1, 0.0}, {0.1, 2, 0.3},  {0.9, 5, 1.2},   {1, 5, 1.2},    {1.8, 7, 1.8},
                                 {2.7, 11, 3.0}, {3, 11, 3.0}, {3.3, 12, 3.3}, {3.6, 13, 3.6}, {10, 35, 10.2}};
  // A wait polls, stops once elapsed has reached the timeout, and otherwise pauses 0.3. For
  // timeout 0.9 the fourth poll sees 0.8999999999999999, which is still below 0.9, so a fifth poll
  // follows at 1.2. A negative timeout polls once with no pause.
  for (const Row& r : rows) {
    RecordingClock clock;
    int polls = 0;
    SettleResult res = settleWait(clock, r.timeout, [&] {
      ++polls;
      return false;
    });
    EXPECT_FALSE(res.settled) << r.timeout;
    EXPECT_EQ(polls, r.polls) << r.timeout;
    EXPECT_EQ(res.polls, r.polls) << r.timeout;
    // No pause follows the last poll, so pauses are one fewer than polls.
    EXPECT_EQ(clock.pauses().size(), static_cast<std::size_t>(r.polls - 1)) << r.timeout;
    for (double p : clock.pauses()) EXPECT_EQ(p, 0.3);
    char text[32];
    // Both sides are compared at one decimal, so near-equal doubles such as 3.0 and
    // 2.9999999999999996 match.
    std::snprintf(text, sizeof text, "%1.1f", res.elapsed);
    char want[32];
    std::snprintf(want, sizeof want, "%1.1f", r.elapsed);
    EXPECT_STREQ(text, want) << r.timeout;
  }
}

// Any poll that does not match resets the run, so settling needs two true polls in a row.
TEST(SettleWait, TwoMatchingPollsInARowSettle) {
  struct Row {
    const char* name;
    std::vector<bool> polls;  // what each poll gives; the wait must stop at the last
    int pauses;
  };
  const std::vector<Row> rows = {
      {"MatchMatch", {true, true}, 1},
      {"MatchOtherMatchMatch", {true, false, true, true}, 3},
      {"FailedPollBreaksTheRun", {false, true, false, true, true}, 4},
  };
  for (const Row& r : rows) {
    RecordingClock clock;
    std::size_t i = 0;
    // at throws if the wait polls past the row's end, which fails the test.
    SettleResult res = settleWait(clock, 10, [&] { return r.polls.at(i++); });
    EXPECT_TRUE(res.settled) << r.name;
    EXPECT_EQ(i, r.polls.size()) << r.name;
    EXPECT_EQ(clock.pauses().size(), static_cast<std::size_t>(r.pauses)) << r.name;
  }
}

TEST(SettleWait, APollFailurePassesThrough) {
  RecordingClock clock;
  // The poll throws on its first call, so the error leaves before any pause is recorded.
  auto poll = []() -> bool { throw ValueError("3 is not a valid UD_REF"); };
  EXPECT_THROW(settleWait(clock, 1, poll), ValueError);
  EXPECT_TRUE(clock.pauses().empty());
}

TEST(SettleWait, ATimeOutThatIsNoFiniteNumberIsRefusedBeforeAnyPoll) {
  for (double t : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    RecordingClock clock;
    int polls = 0;
    // The poll would turn true after 100 calls, ending even an endless wait; polls staying 0 shows
    // the refusal comes before the first poll.
    EXPECT_THROW(settleWait(clock, t, [&] { return ++polls > 100; }), ValueError) << t;
    EXPECT_EQ(polls, 0) << t;
    EXPECT_TRUE(clock.pauses().empty()) << t;
    try {
      requireFiniteTimeout(t);
      ADD_FAILURE() << t;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos) << e.what();
    }
  }
  // Negative and zero timeouts are finite and allowed; -1 is the single-poll case above.
  EXPECT_NO_THROW(requireFiniteTimeout(-1.0));
  EXPECT_NO_THROW(requireFiniteTimeout(0.0));
}
