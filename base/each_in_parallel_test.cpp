// The parallel loop: every index once, jobs really side by side up to the
// limit, and a job's exception reaching the caller after the others ran.
#include "base/each_in_parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace modhaul {
namespace {

TEST(EachInParallelTest, CallsEveryIndexOnce) {
  struct Case {
    size_t count;
    size_t maxThreads;
  } cases[] = {{0, 4}, {1, 4}, {3, 0}, {5, 1}, {100, 4}, {7, 1000}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> calls(c.count);
    eachInParallel(c.count, c.maxThreads, [&](size_t i) { calls[i].fetch_add(1); });
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(calls[i].load(), 1) << "index " << i << " of " << c.count << ", " << c.maxThreads << " threads";
    }
  }
}

// Each job waits until `width` jobs are running at once: that happens only
// when the loop runs them side by side. The wait gives up after a while
// instead of hanging, and then the test fails.
TEST(EachInParallelTest, RunsUpToTheLimitAtOnce) {
  constexpr size_t kWidth = 4;
  std::mutex mutex;
  std::condition_variable changed;
  size_t running = 0;
  std::atomic<int> metOthers{0};
  eachInParallel(kWidth, kWidth, [&](size_t) {
    std::unique_lock<std::mutex> lock(mutex);
    ++running;
    changed.notify_all();
    if (changed.wait_for(lock, std::chrono::seconds(30), [&] { return running >= kWidth; })) metOthers.fetch_add(1);
  });
  EXPECT_EQ(metOthers.load(), static_cast<int>(kWidth));
}

TEST(EachInParallelTest, AJobsExceptionReachesTheCallerAfterTheRest) {
  std::vector<std::atomic<int>> calls(20);
  EXPECT_THROW(eachInParallel(calls.size(), 3,
                              [&](size_t i) {
                                calls[i].fetch_add(1);
                                if (i == 2) throw std::runtime_error("job 2");
                              }),
               std::runtime_error);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << i;
}

}  // namespace
}  // namespace modhaul
