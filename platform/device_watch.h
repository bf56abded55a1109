// Waiting for the set of attached handhelds to change, without polling. On
// this platform a handheld comes and goes as a socket in the endpoint
// directory, so the watch follows that directory (and its parent, for the
// directory's own creation) with inotify.
#ifndef MODHAUL_PLATFORM_DEVICE_WATCH_H_
#define MODHAUL_PLATFORM_DEVICE_WATCH_H_

namespace modhaul {

class DeviceWatch {
 public:
  // Starts watching at once, so that a change between a caller's look at
  // the handhelds and its wait() is not missed.
  DeviceWatch();
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // False when the platform offers no way to watch (then wait() sleeps out
  // its time).
  bool watching() const { return fd_ >= 0; }

  // Blocks until something in the endpoint directory may have changed, or
  // timeoutMs has passed (negative: no limit). True on a change: a short
  // settling time follows the first event, so that a socket that was just
  // created has begun to listen. False on time-out.
  bool wait(int timeoutMs);

 private:
  void addWatches();

  int fd_ = -1;
};

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_DEVICE_WATCH_H_
