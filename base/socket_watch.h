// How a thread waits for the next message on a stream socket when messages
// go back and forth, stop and wait (the link waiting for a reply, the
// handheld waiting for the next request): watch the socket for a moment
// before blocking, or block at once.
//
// Which is faster depends on where the scheduler puts the two ends, not on
// this code. With the ends on two CPUs, a blocked end lets its CPU halt, and
// on a virtual machine waking a halted CPU costs tens of microseconds per
// message; watching avoids that. With both ends on one CPU, or a peer that
// itself blocks and is cheapest to wake on the waiter's CPU, watching only
// keeps the peer waiting. So a SocketWatch tries both and keeps the one
// whose waits were shorter:
//   - waits are counted in rounds of kRound, and the last round's mean wait
//     is kept (each wait counted as at most kClipNs, so that a peer busy for
//     a long while does not decide);
//   - after trialEvery rounds, a round of kTrialRound waits runs the other
//     mode. When its mean beats the kept mean by a tenth, the other mode
//     becomes the current one and trials come every kTrialEvery rounds
//     again; otherwise the rounds between trials double, up to
//     kTrialEveryMost, since a trial of the worse mode costs its waits.
// Watching starts as the current mode.
// One SocketWatch serves one stream of waits, used by one thread at a time.
#ifndef MODHAUL_BASE_SOCKET_WATCH_H_
#define MODHAUL_BASE_SOCKET_WATCH_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace modhaul {

class SocketWatch {
 public:
  // The longest watch; after it the wait blocks. Long enough to cover the
  // handheld committing a module to an in-memory store (100 to 135 µs), so
  // that the reply to a module's last piece costs no wake-up either.
  static constexpr int64_t kWatchNs = 200'000;
  // A watch that has not seen its message after this long lets other
  // threads of its CPU run between looks (the peer may be one of them).
  static constexpr int64_t kYieldAfterNs = 3'000;
  static constexpr int kRound = 32;
  static constexpr int kTrialRound = 16;
  static constexpr int kTrialEvery = 4;
  static constexpr int kTrialEveryMost = 64;
  static constexpr int64_t kClipNs = 400'000;

  // Whether the next wait watches before it blocks.
  bool watching() const { return trial_ ? !watch_ : watch_; }

  // The wait ended after waitedNs (watch and block together).
  void done(int64_t waitedNs);

 private:
  bool watch_ = true;   // the current mode
  bool trial_ = false;  // this round runs the other mode
  int waits_ = 0;       // in this round
  int64_t sumNs_ = 0;   // of this round's waits, clipped
  int rounds_ = 0;      // since the last trial
  int trialEvery_ = kTrialEvery;  // rounds between trials
  int64_t meanNs_[2] = {0, 0};    // the last round's mean wait, per mode [block, watch]
};

// recv(2) on a stream socket, waiting as `watch` chooses: data and errors are
// those of a plain blocking recv, only the way of waiting differs. EINTR is
// returned to the caller like recv's.
ssize_t recvWatched(int fd, void* buffer, size_t size, SocketWatch* watch);

}  // namespace modhaul

#endif  // MODHAUL_BASE_SOCKET_WATCH_H_
