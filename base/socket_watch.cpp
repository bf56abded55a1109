/*
 * Waits for socket data either by polling with a non-blocking recv for up to kWatchNs or by a
 * blocking recv, as watching() chooses, then passes the whole wait to done(). done() sums clipped
 * waits per round, keeps each normal round's mean for the current mode, and after a trial round
 * either switches modes or spaces trials further apart.
 */
#include "base/socket_watch.h"

#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace modhaul {

void SocketWatch::done(int64_t waitedNs) {
  sumNs_ += waitedNs < kClipNs ? waitedNs : kClipNs;
  const int roundWaits = trial_ ? kTrialRound : kRound;
  if (++waits_ < roundWaits) return;
  const int64_t mean = sumNs_ / roundWaits;
  waits_ = 0;
  sumNs_ = 0;
  if (!trial_) {
    meanNs_[watch_] = mean;
    if (++rounds_ >= trialEvery_) {
      rounds_ = 0;
      trial_ = true;
    }
    return;
  }
  trial_ = false;
  // A trial wins only below nine tenths of the kept mean: with a kept mean of 10000 and a trial of
  // 9500, 95000 < 90000 is false, so the mode stays.
  if (mean * 10 < meanNs_[watch_] * 9) {
    watch_ = !watch_;
    meanNs_[watch_] = mean;
    trialEvery_ = kTrialEvery;
  } else if (trialEvery_ < kTrialEveryMost) {
    trialEvery_ *= 2;
  }
}

ssize_t recvWatched(int fd, void* buffer, size_t size, SocketWatch* watch) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto elapsedNs = [start] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  };
  ssize_t got = -1;
  bool watched = false;
  if (watch->watching()) {
    for (;;) {
      got = ::recv(fd, buffer, size, MSG_DONTWAIT);
      if (got >= 0) {
        watched = true;
        break;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return got;  // EINTR and errors go to the caller
      const int64_t elapsed = elapsedNs();
      if (elapsed >= SocketWatch::kWatchNs) break;
      // The peer may have been woken on this CPU: let it run.
      if (elapsed >= SocketWatch::kYieldAfterNs) sched_yield();
    }
  }
  if (!watched) {
    got = ::recv(fd, buffer, size, 0);
    if (got < 0) return got;
  }
  watch->done(elapsedNs());
  return got;
}

}  // namespace modhaul
