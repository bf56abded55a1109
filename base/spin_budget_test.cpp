// The watch budget: it follows how soon signals come, turns itself off when
// watches keep running out, and comes back through its probes.
#include "base/spin_budget.h"

#include <gtest/gtest.h>

namespace modhaul {
namespace {

TEST(SpinBudgetTest, FollowsHowSoonSignalsCome) {
  struct Case {
    int64_t elapsedNs;
    int64_t budgetNs;
  } cases[] = {
      {10'000, 20'000},                      // about twice the last wait
      {100, SpinBudget::kMinNs},             // never below the minimum
      {40'000, SpinBudget::kMaxNs},          // never above the maximum
      {SpinBudget::kMaxNs, SpinBudget::kMaxNs},
  };
  for (const Case& c : cases) {
    SpinBudget budget;
    budget.seen(c.elapsedNs);
    EXPECT_EQ(budget.next(), c.budgetNs) << c.elapsedNs;
  }
}

TEST(SpinBudgetTest, WatchesThatRunOutTurnItOffUntilAProbeSeesTheSignal) {
  SpinBudget budget;
  int misses = 0;
  while (budget.next() > 0) {
    budget.missed();
    ++misses;
    ASSERT_LT(misses, 20) << "the budget never reached 0";
  }
  // 50 µs halved down past the 2 µs minimum: 25, 12.5, 6.25, 3.125, then off.
  EXPECT_EQ(misses, 5);

  // Off: one wait in kProbeEvery watches with the full budget.
  int probes = 0;
  for (uint32_t i = 1; i < 3 * SpinBudget::kProbeEvery; ++i) {  // next() above counted one
    const int64_t watch = budget.next();
    if (watch > 0) {
      EXPECT_EQ(watch, SpinBudget::kMaxNs);
      ++probes;
      budget.missed();  // the probe ran out too: still off
    }
  }
  EXPECT_EQ(probes, 3);

  // A probe that sees the signal turns watching back on.
  budget.seen(5'000);
  EXPECT_EQ(budget.next(), 10'000);
  EXPECT_EQ(budget.next(), 10'000);
}

}  // namespace
}  // namespace modhaul
