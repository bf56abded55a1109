// Hand-over primitives between the device manager's threads and the caller:
// a counting semaphore with a maximum count, a manual-reset event, and a wait
// on either. All of them share one process-wide lock and condition, which
// keeps the wait on two objects simple; they are meant for low-rate
// signalling, not as general locks. On a machine with more than one core a
// waiter first watches for a change for up to 50 µs, which spares it a sleep
// and a wake-up when the signal comes soon; that watch may add as much to a
// time-out. How long it watches is learned from recent waits, and watching
// stops while it does not pay (base/spin_budget.h).
#ifndef MODHAUL_PLATFORM_SYNC_H_
#define MODHAUL_PLATFORM_SYNC_H_

#include <cstdint>

namespace modhaul {

class Semaphore {
 public:
  // count starts at initial (clamped to max); releases beyond max are lost.
  explicit Semaphore(int32_t initial = 0, int32_t max = 2);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one count; false when the count was already at its maximum (the
  // release is lost).
  bool release();
  // Takes one count when there is one; never blocks.
  bool tryAcquire();
  // Blocks until a count can be taken.
  void acquire();
  // As acquire, giving up after timeoutMs milliseconds; false on time-out.
  bool acquireFor(int64_t timeoutMs);
  int32_t count() const;

 private:
  friend class SyncAccess;
  int32_t count_;
  const int32_t max_;
};

class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initiallySet = false);
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void set();
  void reset();
  bool isSet() const;
  // Blocks until set; the event stays set.
  void wait();
  // False on time-out.
  bool waitFor(int64_t timeoutMs);

 private:
  friend class SyncAccess;
  bool set_;
};

enum class WaitResult {
  kSemaphore,  // one count of the semaphore was taken
  kEvent,      // the event is set (and stays set)
  kTimeout,
};

// Waits until the semaphore has a count or the event is set. When both are
// ready the semaphore wins and one of its counts is taken. timeoutMs < 0
// (or one too large to count) waits without a time-out, as it does in the
// other timed waits.
WaitResult waitForEither(Semaphore& semaphore, ManualResetEvent& event, int64_t timeoutMs = -1);

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_SYNC_H_
