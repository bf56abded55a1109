// loaderGetDeviceDetails, loaderListDeviceDetails, loaderCheckDevices and
// loaderWaitForDevice: what a front end needs to choose a handheld, wait for
// one, and say why a connect found none. None of them needs (or touches) a
// connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "api/enumerate.h"
#include "api/guard.h"
#include "api/modhaul.h"
#include "api/session.h"
#include "base/each_in_parallel.h"
#include "link/desktop_loader_driver_usb.h"
#include "link/device_properties.h"
#include "platform/device_manager.h"
#include "platform/device_watch.h"
#include "platform/sync.h"

using namespace modhaul;

namespace {

// The sink of a probing channel: takes no data and refuses any password
// challenge, which the handheld answers without using up an attempt.
class ProbeSink final : public IChannelEventsEx {
 public:
  HResult QueryInterface(InterfaceId iid, void** out) override {
    if (out == nullptr) return kPointer;
    if (iid == InterfaceId::kUnknown || iid == InterfaceId::kChannelEvents ||
        iid == InterfaceId::kChannelEventsEx) {
      *out = static_cast<IChannelEventsEx*>(this);
      AddRef();
      return kOk;
    }
    *out = nullptr;
    return kNoInterface;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs_); }
  uint32_t Release() override {
    const int32_t left = --refs_;
    if (left == 0) delete this;
    return static_cast<uint32_t>(left);
  }
  HResult OnNotice() override { return kOk; }
  HResult OnPasswordRequest(int32_t, uint8_t*) override { return kFail; }
  HResult OnDataAvailable() override { return kOk; }
  HResult OnChannelClosed() override {
    closed_.set();
    return kOk;
  }
  HResult OnPasswordRequestEx(int32_t, int32_t, uint8_t*) override { return kFail; }
  HResult OnNoticeEx(int32_t) override { return kOk; }

  // Whether the endpoint confirmed the channel's end within `timeoutMs`.
  bool waitClosed(int64_t timeoutMs) { return closed_.waitFor(timeoutMs); }

 private:
  std::atomic<int32_t> refs_{0};
  ManualResetEvent closed_;
};

// How long a probe waits for the endpoint to confirm that the channel it
// opened is closed again.
constexpr int64_t kProbeCloseWaitMs = 1000;

// Opens the loader channel and closes it again at once.
int32_t probeChannel(Device& device) {
  Ref<ProbeSink> sink(new (std::nothrow) ProbeSink);
  if (!sink) return LOADER_CHANNEL_UNKNOWN;
  Ref<Channel> channel;
  HResult hr = device.OpenChannel(kLoaderChannelName, sink.get(), channel.put());
  std::string why = errorDescription();
  clearErrorDescription();
  if (succeeded(hr)) {
    // Released, the channel closes; the close is confirmed before the probe
    // returns, so that a connect right after it does not find the channel
    // still held by the probe.
    channel.reset();
    sink->waitClosed(kProbeCloseWaitMs);
    return LOADER_CHANNEL_FREE;
  }
  return why.find("channel busy") != std::string::npos ? LOADER_CHANNEL_BUSY : LOADER_CHANNEL_UNKNOWN;
}

LoaderStatus deviceDetails(int32_t index, char* buffer, uint32_t bufferSize, int32_t* channelState) {
  Ref<DeviceCollection> devices;
  int32_t count = 0;
  if (LoaderStatus status = attachedDevices(&devices, &count); status != LOADER_OK) return status;
  if (index >= count) return LOADER_INVALID_HANDLE;
  Ref<Device> device;
  std::string list;
  int32_t pin = 0;
  if (failed(devices->GetItem(index, device.put())) || !device || !readProperties(*device.get(), &pin, &list)) {
    return LOADER_UNABLE_TO_OPEN_PORT;
  }
  if (list.size() > bufferSize) return LOADER_BUFFER_TOO_SMALL;
  std::memcpy(buffer, list.data(), list.size());
  *channelState = probeChannel(*device.get());
  return LOADER_OK;
}

LoaderStatus walkDeviceDetails(DeviceDetailsCallback report, void* context) {
  Ref<DeviceCollection> devices;
  int32_t count = 0;
  if (LoaderStatus status = attachedDevices(&devices, &count); status != LOADER_OK) return status;
  if (count <= 0) return LOADER_UNABLE_TO_OPEN_PORT;
  std::vector<ListedHandheld> handhelds;
  if (LoaderStatus status = listedHandhelds(*devices.get(), UINT32_MAX, &handhelds); status != LOADER_OK) {
    return status;
  }
  // From here each Device lives only as long as it is needed: a probed one
  // holds a connection (a socket, a descriptor to wake its thread, the
  // thread), and held all at once, those of a large fleet would run past
  // the process's limits and make later probes fail.
  devices.reset();
  readListedHandhelds(&handhelds, true);
  // Probed side by side too, all before the first report: a report that
  // connected would make later probes find its channel busy. One that did
  // not answer its property query is not asked again.
  std::vector<int32_t> channels(handhelds.size(), LOADER_CHANNEL_UNKNOWN);
  eachInParallel(handhelds.size(), kHandheldsAtOnce, [&](size_t i) {
    if (handhelds[i].answered) channels[i] = probeChannel(*handhelds[i].device.get());
    handhelds[i].device.reset();
  });
  clearErrorDescription();
  for (size_t i = 0; i < handhelds.size(); ++i) {
    if (sessionLink() != nullptr) return LOADER_ALREADY_CONNECTED;
    const ListedHandheld& h = handhelds[i];
    if (report(context, static_cast<int32_t>(i), h.pin, h.properties.c_str(), channels[i]) != 0) {
      return LOADER_CANCELLED;
    }
  }
  return LOADER_OK;
}

// What a look for a handheld found.
enum class Presence {
  kAnswers,     // one with the PIN asked for (any for 0) answers now
  kAbsent,      // none does (yet)
  kUnlistable,  // the platform refuses to list handhelds at all (an unsafe
                // device directory): waiting would not change that
};

// Looks for a handheld with `pin` (any for 0), however many are attached;
// one that does not answer hides no other. The one the component names for
// `pin` is asked first. When it is there but does not answer, a connect by
// that PIN fails on it without looking further, so the look ends there
// too: walking every handheld would ask it again, each time costing the
// answer time (15 s, or what loaderSetReplyTimeout set).
Presence lookFor(int32_t pin) {
  if (pin != 0) {
    Ref<DeviceManager> manager;
    Ref<Device> device;
    bool silent = false;
    const bool named = succeeded(createDeviceManager(manager.put())) && manager &&
                       deviceNamedForPin(*manager.get(), pin, &device, &silent) == kOk;
    clearErrorDescription();
    if (named) return Presence::kAnswers;
    if (silent) return Presence::kAbsent;
  }
  std::vector<int32_t> pins;
  std::vector<int32_t> statuses;
  const LoaderStatus status = attachedPinList(&pins, &statuses);
  clearErrorDescription();
  if (status != LOADER_OK) return Presence::kUnlistable;
  for (size_t i = 0; i < pins.size(); ++i) {
    if (statuses[i] == LOADER_OK && (pin == 0 || pins[i] == pin)) return Presence::kAnswers;
  }
  return Presence::kAbsent;
}

LoaderStatus waitForDevice(int32_t pin, int32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  // Watching starts before the first look, so nothing slips in between.
  DeviceWatch watch;
  for (;;) {
    const Presence presence = lookFor(pin);
    if (presence == Presence::kAnswers) return LOADER_OK;
    if (presence == Presence::kUnlistable) return LOADER_UNABLE_TO_OPEN_PORT;
    int left = -1;
    if (timeoutMs >= 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (ms <= 0) return LOADER_TIMEOUT;
      left = static_cast<int>(ms);
    }
    if (!watch.wait(left) && timeoutMs >= 0 && Clock::now() >= deadline) {
      return lookFor(pin) == Presence::kAnswers ? LOADER_OK : LOADER_TIMEOUT;
    }
  }
}

LoaderStatus getDeviceDetails(int32_t index, char* properties, uint32_t bufferSize, int32_t* channelState) {
  if (index < 0 || properties == nullptr || channelState == nullptr) return LOADER_INVALID_PARAMETER;
  // Probing the channel while this process holds it would report it busy.
  if (sessionLink() != nullptr) return LOADER_ALREADY_CONNECTED;
  *channelState = LOADER_CHANNEL_UNKNOWN;
  LoaderStatus status = deviceDetails(index, properties, bufferSize, channelState);
  clearErrorDescription();
  return status;
}

LoaderStatus listDeviceDetails(DeviceDetailsCallback report, void* context) {
  if (report == nullptr) return LOADER_INVALID_PARAMETER;
  if (sessionLink() != nullptr) return LOADER_ALREADY_CONNECTED;
  LoaderStatus status = walkDeviceDetails(report, context);
  clearErrorDescription();
  return status;
}

LoaderStatus waitForDeviceClean(int32_t pin, int32_t timeoutMs) {
  LoaderStatus status = waitForDevice(pin, timeoutMs);
  clearErrorDescription();
  return status;
}

LoaderStatus checkDevices(char* description, uint32_t bufferSize) {
  Ref<DeviceCollection> devices;
  int32_t count = 0;
  LoaderStatus status = attachedDevices(&devices, &count);
  std::string why = status != LOADER_OK ? errorDescription() : std::string();
  clearErrorDescription();
  if (status != LOADER_OK && description != nullptr && bufferSize > 0) {
    size_t n = why.size() < bufferSize - 1 ? why.size() : bufferSize - 1;
    std::memcpy(description, why.data(), n);
    description[n] = '\0';
  }
  return status;
}

}  // namespace

extern "C" LoaderStatus loaderGetDeviceDetails(int32_t index, char* properties, uint32_t bufferSize,
                                               int32_t* channelState) {
  return guarded([&] { return getDeviceDetails(index, properties, bufferSize, channelState); });
}

extern "C" LoaderStatus loaderListDeviceDetails(DeviceDetailsCallback report, void* context) {
  return guarded([&] { return listDeviceDetails(report, context); });
}

extern "C" LoaderStatus loaderWaitForDevice(int32_t pin, int32_t timeoutMs) {
  return guarded([&] { return waitForDeviceClean(pin, timeoutMs); });
}

extern "C" LoaderStatus loaderCheckDevices(char* description, uint32_t bufferSize) {
  return guarded([&] { return checkDevices(description, bufferSize); });
}
