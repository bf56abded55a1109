/*
 * Polls within the budget that next() grants. A hit reports its elapsed time through seen(); a
 * watch that runs out reports missed() and falls through to a blocking recv, as does a zero
 * budget.
 */
#include "base/spin_budget.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace modhaul {

ssize_t recvWatched(int fd, void* buffer, size_t size, SpinBudget* budget) {
  const int64_t watchNs = budget->next();
  if (watchNs > 0) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, size, MSG_DONTWAIT);
      const int64_t elapsedNs =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      if (got >= 0) {
        budget->seen(elapsedNs);
        return got;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return got;  // EINTR and errors go to the caller
      if (elapsedNs >= watchNs) {
        budget->missed();
        break;
      }
    }
  }
  return ::recv(fd, buffer, size, 0);
}

}  // namespace modhaul
