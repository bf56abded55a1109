// The socket watch keeps the way of waiting whose waits were shorter, tries
// the other one less often while it keeps losing, and reads what a plain
// blocking recv would.
#include "base/socket_watch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace modhaul {
namespace {

struct Tally {
  int watched = 0;
  int blocked = 0;
  bool watchingAtEnd = true;
};

// Runs `waits` waits whose lengths come from `waitNs(watching, i)`.
Tally drive(int waits, const std::function<int64_t(bool, int)>& waitNs) {
  SocketWatch watch;
  Tally tally;
  for (int i = 0; i < waits; ++i) {
    const bool watching = watch.watching();
    (watching ? tally.watched : tally.blocked)++;
    watch.done(waitNs(watching, i));
  }
  tally.watchingAtEnd = watch.watching();
  return tally;
}

TEST(SocketWatchTest, KeepsTheShorterWayOfWaiting) {
  struct Case {
    const char* what;
    int64_t watchNs, blockNs;
    bool watchingAtEnd;
  } cases[] = {
      {"watching pays (peer on another CPU, halted CPUs slow to wake)", 5'000, 60'000, true},
      {"blocking pays (peer on this CPU)", 40'000, 6'000, false},
      {"a tie keeps watching", 10'000, 10'000, true},
      {"a gain under a tenth keeps watching", 10'000, 9'500, true},
  };
  for (const Case& c : cases) {
    const Tally t = drive(20'000, [&](bool watching, int) { return watching ? c.watchNs : c.blockNs; });
    EXPECT_EQ(t.watchingAtEnd, c.watchingAtEnd) << c.what;
    // Whichever mode is worse runs only in trials, and those thin out.
    const int worse = c.watchingAtEnd ? t.blocked : t.watched;
    EXPECT_LT(worse, 20'000 / 50) << c.what;
  }
}

TEST(SocketWatchTest, TrialsThinOutWhileTheyLoseAndComeBackAfterASwitch) {
  // Watching wins: the first trials come after kTrialEvery rounds, then
  // twice as far apart each time, up to kTrialEveryMost rounds.
  std::vector<int> trialStarts;
  SocketWatch watch;
  bool inTrial = false;
  for (int i = 0; i < 40'000; ++i) {
    const bool watching = watch.watching();
    if (!watching && !inTrial) trialStarts.push_back(i);
    inTrial = !watching;
    watch.done(watching ? 5'000 : 60'000);
  }
  ASSERT_GE(trialStarts.size(), 6u);
  const int round = SocketWatch::kRound, trial = SocketWatch::kTrialRound;
  EXPECT_EQ(trialStarts[0], SocketWatch::kTrialEvery * round);
  EXPECT_EQ(trialStarts[1] - trialStarts[0], trial + 2 * SocketWatch::kTrialEvery * round);
  EXPECT_EQ(trialStarts[2] - trialStarts[1], trial + 4 * SocketWatch::kTrialEvery * round);
  const int widest = trial + SocketWatch::kTrialEveryMost * round;
  EXPECT_EQ(trialStarts.back() - trialStarts[trialStarts.size() - 2], widest);

  // Blocking starts to win: the next trial switches to it, and it stays
  // the way of waiting until the next trial, kTrialEvery rounds later.
  int waits = 0;
  while (watch.watching()) {
    watch.done(60'000);
    ASSERT_LE(++waits, widest) << "no trial came";
  }
  for (int i = 0; i < trial; ++i) watch.done(5'000);
  for (int i = 0; i < SocketWatch::kTrialEvery * round; ++i) {
    ASSERT_FALSE(watch.watching()) << "wait " << i << " after the trial";
    watch.done(5'000);
  }
  EXPECT_TRUE(watch.watching()) << "the next trial watches";
}

TEST(SocketWatchTest, APeerBusyForLongDoesNotDecide) {
  // Watching is faster on every wait but one in a round, which takes 50 ms
  // (a store commit, a slow disk). Unclipped, that round's mean would lose
  // to blocking; clipped at kClipNs, it does not.
  const Tally t = drive(20'000, [](bool watching, int i) -> int64_t {
    if (watching && i % SocketWatch::kRound == 7) return 50'000'000;
    return watching ? 5'000 : 20'000;
  });
  EXPECT_TRUE(t.watchingAtEnd);
}

// recvWatched reads what a plain blocking recv would, whichever way it waits:
// data already there, data that comes during the watch, data that comes only
// after the watch ran out, and the end of the stream.
TEST(RecvWatchedTest, ReadsWhatABlockingRecvWould) {
  struct Case {
    const char* what;
    int delayUs;  // -1: close the other end instead of writing
  } cases[] = {{"already there", 0},
               {"during the watch", 5},
               {"after the watch ran out", 30'000},
               {"end of stream", -1}};
  for (bool watching : {true, false}) {
    for (const Case& c : cases) {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      SocketWatch watch;
      // A watch that lost every wait to blocking blocks at once.
      while (watch.watching() != watching) watch.done(watch.watching() ? 100'000 : 1'000);
      std::thread peer([&] {
        if (c.delayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(c.delayUs));
        if (c.delayUs < 0) {
          close(fds[1]);
          fds[1] = -1;
        } else {
          EXPECT_EQ(write(fds[1], "abc", 3), 3);
        }
      });
      if (c.delayUs == 0) peer.join();
      char buffer[8] = {};
      const ssize_t got = recvWatched(fds[0], buffer, sizeof buffer, &watch);
      if (c.delayUs != 0) peer.join();
      if (c.delayUs < 0) {
        EXPECT_EQ(got, 0) << c.what << " watching " << watching;
      } else {
        ASSERT_EQ(got, 3) << c.what << " watching " << watching;
        EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0) << c.what;
      }
      close(fds[0]);
      if (fds[1] >= 0) close(fds[1]);
    }
  }
}

}  // namespace
}  // namespace modhaul
