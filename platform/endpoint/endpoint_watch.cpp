// DeviceWatch over inotify: the endpoint directory D for sockets that
// appear, and D's parent for D itself appearing.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/high_descriptor.h"
#include "platform/device_watch.h"
#include "platform/endpoint/endpoint_dir.h"

namespace modhaul {
namespace {

// After the first event: how long later events are gathered before the
// caller looks again (a socket file exists a moment before it listens).
constexpr int kSettleMs = 50;

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads whatever events are queued; they only say "look again".
void drain(int fd) {
  alignas(inotify_event) char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

// poll() for up to timeoutMs (negative: no limit); true when fd is readable.
bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int n = poll(&p, 1, wait);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

DeviceWatch::DeviceWatch() {
  fd_ = highDescriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd_ >= 0) addWatches();
}

DeviceWatch::~DeviceWatch() {
  if (fd_ >= 0) close(fd_);
}

void DeviceWatch::addWatches() {
  const std::string dir = endpointDirectory();
  // Adding a watch that exists already only renews it.
  inotify_add_watch(fd_, parentOf(dir).c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR);
  inotify_add_watch(fd_, dir.c_str(),
                    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW);
}

bool DeviceWatch::wait(int timeoutMs) {
  if (fd_ < 0) {
    // No inotify: looks again every half second until the time-out.
    constexpr int kFallbackMs = 500;
    poll(nullptr, 0, timeoutMs >= 0 && timeoutMs < kFallbackMs ? timeoutMs : kFallbackMs);
    return timeoutMs < 0 || timeoutMs > kFallbackMs;
  }
  if (!readable(fd_, timeoutMs)) return false;
  do {
    drain(fd_);
  } while (readable(fd_, kSettleMs));
  // D may have been created meanwhile.
  addWatches();
  return true;
}

}  // namespace modhaul
