// Records shared between threads (a built-in table record, scan results read
// by several scan tasks) are read concurrently without a lock: look-ups on a
// const Dict must not write anything. Run under the "tsan" preset, a write
// inside a look-up is reported as a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plvcore/value.hpp"

using namespace plvcore;

namespace {

constexpr int kBig = 2000;

// Text keys "K0".."K1999" with the number as value, then int keys 0..1999
// with the text as value: both kinds of hashed key. A removed entry shifts
// the positions after it, as a record that drops a field before it is shared.
Dict makeBig() {
  Dict d;
  d.set("scratch", 0);
  for (int i = 0; i < kBig; ++i) d.set("K" + std::to_string(i), i);
  for (int i = 0; i < kBig; ++i) d[Value(i)] = Value("V" + std::to_string(i));
  d.erase(Value("scratch"));
  return d;
}

Dict makeSmall() {
  Dict d{{"HORIZON", Value::list({1, 2})}, {"VERTICAL", Value::list({3, 4})}, {"DUAL", 0}, {1, 2.5}};
  d.erase(Value("DUAL"));
  return d;
}

// Every thread waits until all are ready, so that the first look-ups meet.
class StartGate {
 public:
  explicit StartGate(int n) : waiting_(n) {}
  void arriveAndWait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

}  // namespace

TEST(DictThreads, ConcurrentLookUpsOnSharedDictsAgree) {
  const Dict big = makeBig();
  const Dict small = makeSmall();
  // The same maps inside a record value, as a shared record holds them.
  const Value record(Dict{{"big", Value(big)}, {"small", Value(small)}});

  constexpr int kThreads = 8;
  StartGate gate(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      gate.arriveAndWait();
      const Dict& nested = record["big"].asDict();
      for (int i = 0; i < kBig; ++i) {
        // Threads walk the keys from different starting points.
        int k = (i + t * 251) % kBig;
        const Value* byText = big.find(Value("K" + std::to_string(k)));
        if (!byText || *byText != Value(k)) ++wrong;
        if (big.at(Value(k)) != Value("V" + std::to_string(k))) ++wrong;
        if (nested.at(Value(static_cast<double>(k))) != Value("V" + std::to_string(k))) ++wrong;
        if (big.contains(Value("missing" + std::to_string(k)))) ++wrong;
        if (small.at(Value("VERTICAL")) != Value::list({3, 4})) ++wrong;
        if (!small.contains(Value(true)) || small.contains(Value("K1"))) ++wrong;
        if (record["small"]["HORIZON"] != Value::list({1, 2})) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DictThreads, IndexFollowsEveryChange) {
  // Grows past the size where look-ups go through the index, then changes
  // and removes keys: every look-up must see the current positions.
  Dict d;
  for (int i = 0; i < 40; ++i) d.set(i, i * 10);
  d.set(5, "five");                          // replaced in place
  EXPECT_TRUE(d.erase(Value(3)));            // later positions shift
  EXPECT_FALSE(d.erase(Value(3)));
  d.set(3, "three");                         // back at the end
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    Value want = i == 5 ? Value("five") : i == 3 ? Value("three") : Value(i * 10);
    EXPECT_EQ(d.at(Value(i)), want);
  }
  EXPECT_EQ(d.keys().back(), Value(3));
  EXPECT_EQ(d.keys()[5], Value(6));
  // Shrinking below the indexed size and growing again.
  for (int i = 0; i < 35; ++i) d.erase(Value(i));
  EXPECT_EQ(d.size(), 5u);
  for (int i = 100; i < 130; ++i) d[Value(i)] = i;
  EXPECT_EQ(d.at(Value(120)), Value(120));
  EXPECT_EQ(d.at(Value(37)), Value(370));
  EXPECT_THROW(d.at(Value(0)), KeyError);
  // A copy keeps working on its own.
  Dict copy = d;
  copy.erase(Value(120));
  EXPECT_FALSE(copy.contains(Value(120)));
  EXPECT_TRUE(d.contains(Value(120)));
  d.clear();
  EXPECT_FALSE(d.contains(Value(37)));
  d.set(37, 1);
  EXPECT_EQ(d.at(Value(37)), Value(1));
}
