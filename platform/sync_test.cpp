/*
 * Tests Semaphore, ManualResetEvent and waitForEither. It covers the count's ceiling and lost
 * releases, the initial clamp, and that an event is not consumed by waiting. It checks which
 * result waitForEither picks, huge time-outs, and wake-ups from other threads. A long ping-pong
 * would hang on a lost wake-up. Signals on unrelated objects, which share the one process-wide
 * lock and condition, must not end a wait.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace modhaul {
namespace {

TEST(SemaphoreTest, HoldsAtMostItsMaximumAndLosesSurplusReleases) {
  Semaphore s;  // count 0, max 2
  EXPECT_TRUE(s.release());
  EXPECT_TRUE(s.release());
  EXPECT_FALSE(s.release());  // lost
  EXPECT_EQ(s.count(), 2);
  EXPECT_TRUE(s.tryAcquire());
  EXPECT_TRUE(s.tryAcquire());
  EXPECT_FALSE(s.tryAcquire());
  // A zero time-out skips the watch and returns at once, since the count is 0.
  EXPECT_FALSE(s.acquireFor(0));
}

TEST(SemaphoreTest, InitialCountIsClampedToMaximum) {
  // std::clamp(5, 0, 2) gives 2.
  Semaphore s(5, 2);
  EXPECT_EQ(s.count(), 2);
}

TEST(SemaphoreTest, AcquireWakesOnReleaseFromAnotherThread) {
  Semaphore s;
  std::thread releaser([&] { s.release(); });
  s.acquire();
  releaser.join();
  EXPECT_EQ(s.count(), 0);
}

TEST(ManualResetEventTest, StaysSetUntilReset) {
  ManualResetEvent e;
  EXPECT_FALSE(e.isSet());
  // Not yet set, so a zero wait reports a time-out without blocking.
  EXPECT_FALSE(e.waitFor(0));
  e.set();
  EXPECT_TRUE(e.waitFor(0));
  e.wait();
  EXPECT_TRUE(e.isSet());  // waiting does not consume it
  e.reset();
  EXPECT_FALSE(e.isSet());
  EXPECT_TRUE(ManualResetEvent(true).isSet());
}

TEST(WaitForEitherTest, Outcomes) {
  struct Case {
    const char* name;
    int releases;
    bool eventSet;
    WaitResult expected;
    int countAfter;
  };
  // In the last case, two releases give count 2. The semaphore is preferred and one count is
  // taken, leaving 1, while the event stays set.
  const Case cases[] = {
      {"neither times out", 0, false, WaitResult::kTimeout, 0},
      {"semaphore only", 1, false, WaitResult::kSemaphore, 0},
      {"event only", 0, true, WaitResult::kEvent, 0},
      {"both: semaphore wins", 2, true, WaitResult::kSemaphore, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Semaphore s;
    ManualResetEvent e;
    for (int i = 0; i < c.releases; ++i) s.release();
    if (c.eventSet) e.set();
    // A zero time-out keeps the "neither" case from blocking.
    EXPECT_EQ(waitForEither(s, e, 0), c.expected);
    EXPECT_EQ(s.count(), c.countAfter);
    EXPECT_EQ(e.isSet(), c.eventSet);
  }
}

TEST(WaitForEitherTest, DataFirstThenEventOnceCountsAreUsedUp) {
  Semaphore s;
  ManualResetEvent e;
  s.release();
  s.release();
  // The maximum is 2, so only two of the calls below can take a count.
  s.release();  // lost
  e.set();
  EXPECT_EQ(waitForEither(s, e), WaitResult::kSemaphore);
  EXPECT_EQ(waitForEither(s, e), WaitResult::kSemaphore);
  // The event is not consumed, so every later call also reports kEvent.
  EXPECT_EQ(waitForEither(s, e), WaitResult::kEvent);
  EXPECT_EQ(waitForEither(s, e), WaitResult::kEvent);
}

TEST(WaitForEitherTest, HugeTimeoutStillWaitsForTheSignal) {
  Semaphore s;
  ManualResetEvent e;
  std::thread signaller([&] {
    // The sleep makes it likely the waiter is already blocked, though the test passes either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the wait begin first
    e.set();
  });
  // INT64_MAX is at least 2^40, so waitUntil waits without a deadline rather than adding it to the
  // clock.
  EXPECT_EQ(waitForEither(s, e, INT64_MAX), WaitResult::kEvent);
  signaller.join();
  EXPECT_TRUE(e.waitFor(INT64_MAX));
  s.release();
  EXPECT_TRUE(s.acquireFor(INT64_MAX));
}

TEST(WaitForEitherTest, WakesOnEitherSignalFromAnotherThread) {
  for (bool useEvent : {false, true}) {
    SCOPED_TRACE(useEvent ? "event" : "semaphore");
    Semaphore s;
    ManualResetEvent e;
    // The (void) cast gives both arms of the conditional the same type.
    std::thread signaller([&] { useEvent ? e.set() : (void)s.release(); });
    EXPECT_EQ(waitForEither(s, e), useEvent ? WaitResult::kEvent : WaitResult::kSemaphore);
    signaller.join();
  }
}

// Two threads hand one count back and forth many times: every hand-over
// lands whether the waiter is still watching or already asleep, so a lost
// wake-up hangs this test.
TEST(SemaphoreTest, PingPongLosesNoHandOver) {
  // Each round, the main thread releases ping and the partner takes it, then the partner releases
  // pong and the main thread takes it. Both counts end at 0.
  constexpr int kRounds = 20000;
  Semaphore ping;
  Semaphore pong;
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.acquire();
      pong.release();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.release();
    pong.acquire();
  }
  partner.join();
  EXPECT_EQ(ping.count(), 0);
  EXPECT_EQ(pong.count(), 0);
}

// Changes to other objects wake the waiter's watch but must not end its wait.
TEST(SemaphoreTest, OtherObjectsDoNotEndTheWait) {
  Semaphore awaited;
  // A maximum of 1000 keeps all 1000 releases, which the final check counts.
  Semaphore other(0, 1000);
  ManualResetEvent otherEvent;
  std::thread signaller([&] {
    for (int i = 0; i < 1000; ++i) {
      other.release();
      // Each release and set bumps the shared change count and notifies the shared condition,
      // waking the waiter. It must then recheck awaited's own count and go back to waiting.
      i % 2 ? otherEvent.set() : otherEvent.reset();
    }
    awaited.release();
  });
  awaited.acquire();
  signaller.join();
  EXPECT_EQ(other.count(), 1000);
  EXPECT_EQ(awaited.count(), 0);
}

}  // namespace
}  // namespace modhaul
