#include "platform/sync.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

  // Waits on the shared condition until ready() holds; timeoutMs < 0 waits
  // without a time-out. Returns ready()'s final value.
  template <class Ready>
  static bool waitUntil(std::unique_lock<std::mutex>& held, int64_t timeoutMs, Ready ready) {
    // Beyond about 30 years the clock arithmetic could overflow; such a
    // wait is a wait without a time-out.
    constexpr int64_t kForever = int64_t{1} << 40;
    if (timeoutMs < 0 || timeoutMs >= kForever) {
      changed().wait(held, ready);
      return true;
    }
    return changed().wait_for(held, std::chrono::milliseconds(timeoutMs), ready);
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
