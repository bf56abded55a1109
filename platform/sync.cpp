#include "platform/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/spin_budget.h"

namespace modhaul {

// One lock and one condition for every semaphore and event: a waiter on two
// objects then needs no registration with each of them. Both are never
// destroyed, so a thread still signalling while the process exits is safe.
class SyncAccess {
 public:
  static std::mutex& lock() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::condition_variable& changed() {
    static auto* cv = new std::condition_variable;
    return *cv;
  }

  // Counts every release and set. A waiter that spins watches it instead of
  // the lock.
  static std::atomic<uint64_t>& changes() {
    static std::atomic<uint64_t> count{0};
    return count;
  }
  // Called with the lock held, after the change and before the notify.
  static void noteChange(std::unique_lock<std::mutex>&) { changes().fetch_add(1, std::memory_order_release); }

  // Waits on the shared condition until ready() holds; timeoutMs < 0 waits
  // without a time-out. Returns ready()'s final value.
  template <class Ready>
  static bool waitUntil(std::unique_lock<std::mutex>& held, int64_t timeoutMs, Ready ready) {
    if (ready()) return true;
    if (timeoutMs != 0 && spinUntil(held, ready)) return true;
    // Beyond about 30 years the clock arithmetic could overflow; such a
    // wait is a wait without a time-out.
    constexpr int64_t kForever = int64_t{1} << 40;
    if (timeoutMs < 0 || timeoutMs >= kForever) {
      changed().wait(held, ready);
      return true;
    }
    return changed().wait_for(held, std::chrono::milliseconds(timeoutMs), ready);
  }

  // A reply usually comes within tens of microseconds. Watching for it for a
  // short while, without the lock, spares the waiting thread a sleep and a
  // wake-up per message; only worth it when another core can do the work,
  // which the budget learns from how recent watches ended (spin_budget.h).
  // The watch adds at most SpinBudget::kMaxNs to a caller's time-out.
  template <class Ready>
  static bool spinUntil(std::unique_lock<std::mutex>& held, Ready ready) {
    static const bool worthIt = std::thread::hardware_concurrency() > 1;
    if (!worthIt) return false;
    static SpinBudget budget;
    const int64_t watchNs = budget.next();
    if (watchNs == 0) return false;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::nanoseconds(watchNs);
    uint64_t seen = changes().load(std::memory_order_relaxed);
    held.unlock();
    for (int round = 0;; ++round) {
      cpuRelax();
      if (changes().load(std::memory_order_acquire) != seen) {
        held.lock();
        if (ready()) {
          budget.seen(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
          return true;
        }
        seen = changes().load(std::memory_order_relaxed);
        held.unlock();
      }
      if (round % 64 == 63 && std::chrono::steady_clock::now() >= end) break;
    }
    held.lock();
    budget.missed();
    return false;
  }

  static void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static int32_t& count(Semaphore& s) { return s.count_; }
  static bool& set(ManualResetEvent& e) { return e.set_; }
};

namespace {
using Lock = std::unique_lock<std::mutex>;
}  // namespace

Semaphore::Semaphore(int32_t initial, int32_t max)
    : count_(std::clamp(initial, 0, std::max(max, 0))), max_(std::max(max, 0)) {}

bool Semaphore::release() {
  {
    Lock held(SyncAccess::lock());
    if (count_ >= max_) return false;
    ++count_;
    SyncAccess::noteChange(held);
  }
  SyncAccess::changed().notify_all();
  return true;
}

bool Semaphore::tryAcquire() {
  Lock held(SyncAccess::lock());
  if (count_ == 0) return false;
  --count_;
  return true;
}

void Semaphore::acquire() { acquireFor(-1); }

bool Semaphore::acquireFor(int64_t timeoutMs) {
  Lock held(SyncAccess::lock());
  if (!SyncAccess::waitUntil(held, timeoutMs, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

int32_t Semaphore::count() const {
  Lock held(SyncAccess::lock());
  return count_;
}

ManualResetEvent::ManualResetEvent(bool initiallySet) : set_(initiallySet) {}

void ManualResetEvent::set() {
  {
    Lock held(SyncAccess::lock());
    set_ = true;
    SyncAccess::noteChange(held);
  }
  SyncAccess::changed().notify_all();
}

void ManualResetEvent::reset() {
  Lock held(SyncAccess::lock());
  set_ = false;
}

bool ManualResetEvent::isSet() const {
  Lock held(SyncAccess::lock());
  return set_;
}

void ManualResetEvent::wait() { waitFor(-1); }

bool ManualResetEvent::waitFor(int64_t timeoutMs) {
  Lock held(SyncAccess::lock());
  return SyncAccess::waitUntil(held, timeoutMs, [this] { return set_; });
}

WaitResult waitForEither(Semaphore& semaphore, ManualResetEvent& event, int64_t timeoutMs) {
  Lock held(SyncAccess::lock());
  int32_t& count = SyncAccess::count(semaphore);
  bool& set = SyncAccess::set(event);
  if (!SyncAccess::waitUntil(held, timeoutMs, [&] { return count > 0 || set; })) {
    return WaitResult::kTimeout;
  }
  if (count > 0) {
    --count;
    return WaitResult::kSemaphore;
  }
  return WaitResult::kEvent;
}

}  // namespace modhaul
