// The watch budget: it follows how soon signals come, turns itself off when
// watches keep running out, and comes back through its probes.
#include "base/spin_budget.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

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

// recvWatched reads what a plain blocking recv would: data already there,
// data that comes during the watch, data that comes only after the watch
// ran out, and the end of the stream.
TEST(RecvWatchedTest, ReadsWhatABlockingRecvWould) {
  struct Case {
    const char* what;
    int delayMs;  // -1: close the other end instead of writing
  } cases[] = {{"already there", 0}, {"after the watch ran out", 30}, {"end of stream", -1}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SpinBudget budget;
    std::thread peer([&] {
      if (c.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
      if (c.delayMs < 0) {
        close(fds[1]);
        fds[1] = -1;
      } else {
        EXPECT_EQ(write(fds[1], "abc", 3), 3);
      }
    });
    if (c.delayMs == 0) peer.join();
    char buffer[8] = {};
    const ssize_t got = recvWatched(fds[0], buffer, sizeof buffer, &budget);
    if (c.delayMs != 0) peer.join();
    if (c.delayMs < 0) {
      EXPECT_EQ(got, 0) << c.what;
    } else {
      ASSERT_EQ(got, 3) << c.what;
      EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0) << c.what;
    }
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
}

}  // namespace
}  // namespace modhaul
