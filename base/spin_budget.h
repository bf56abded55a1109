// How long a waiter may watch for a signal before it sleeps, learned from
// how recent watches ended. A watch that sees the signal spares a sleep and
// a wake-up; one that runs out only cost its time, and on a machine without
// an idle core it also held the core the signalling thread needed. So:
//   - a watch that ends with the signal after t sets the budget to about 2t
//     (at least kMinNs, at most kMaxNs);
//   - one that runs out halves the budget; below kMinNs watching is off;
//   - while it is off, one wait in kProbeEvery watches once more with the
//     full budget, so that watching comes back when it pays again.
// Safe to use from any number of threads (relaxed atomics: the budget is a
// hint, a lost update only costs one watch more or less).
#ifndef MODHAUL_BASE_SPIN_BUDGET_H_
#define MODHAUL_BASE_SPIN_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace modhaul {

class SpinBudget {
 public:
  static constexpr int64_t kMaxNs = 50'000;
  static constexpr int64_t kMinNs = 2'000;
  static constexpr uint32_t kProbeEvery = 32;

  // Nanoseconds the next wait may watch; 0: sleep at once.
  int64_t next() {
    const int64_t budget = budgetNs_.load(std::memory_order_relaxed);
    if (budget > 0) return budget;
    return waitsOff_.fetch_add(1, std::memory_order_relaxed) % kProbeEvery == kProbeEvery - 1 ? kMaxNs : 0;
  }

  // The watch saw the signal after elapsedNs.
  void seen(int64_t elapsedNs) {
    int64_t budget = 2 * elapsedNs;
    if (budget < kMinNs) budget = kMinNs;
    if (budget > kMaxNs) budget = kMaxNs;
    budgetNs_.store(budget, std::memory_order_relaxed);
  }

  // The watch ran out of budget without the signal.
  void missed() {
    const int64_t budget = budgetNs_.load(std::memory_order_relaxed) / 2;
    budgetNs_.store(budget < kMinNs ? 0 : budget, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> budgetNs_{kMaxNs};
  std::atomic<uint32_t> waitsOff_{0};
};

}  // namespace modhaul

#endif  // MODHAUL_BASE_SPIN_BUDGET_H_
