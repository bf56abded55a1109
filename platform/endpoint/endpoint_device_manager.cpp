#include "platform/endpoint/endpoint_device_manager.h"

#include <unistd.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/each_in_parallel.h"
#include "platform/endpoint/endpoint_device.h"
#include "platform/endpoint/endpoint_dir.h"
#include "platform/ref_counted.h"

namespace modhaul {

namespace {

constexpr const char* kNotAcceptingReason = "takes no connections (it does not answer)";

// The endpoints that answered when the collection was made, each with its
// socket; the Device for it is made on the first GetItem and kept, so every
// GetItem of one index hands out the same Device.
class EndpointCollection final
    : public RefCounted<DeviceCollection, InterfaceId::kDeviceCollection> {
 public:
  struct Entry {
    std::string path;
    int fd = -1;              // until the Device takes it over
    Ref<Device> device;
    std::string unreachable;  // set: no socket; why the Device fails every request
  };

  explicit EndpointCollection(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  ~EndpointCollection() override {
    for (Entry& e : entries_) {
      if (e.fd >= 0) ::close(e.fd);
    }
  }

  HResult GetCount(int32_t* count) override {
    if (!count) return kPointer;
    *count = static_cast<int32_t>(entries_.size());
    return kOk;
  }

  HResult GetItem(int32_t index, Device** device) override {
    if (!device) return kPointer;
    *device = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= entries_.size()) {
      return failWith(kInvalidArg, "device index " + std::to_string(index) + " out of range");
    }
    Entry& e = entries_[static_cast<size_t>(index)];
    if (!e.device && !e.unreachable.empty()) {
      e.device = Ref<Device>::adopt(newUnreachableEndpointDevice(e.path, e.unreachable));
      if (!e.device) return kOutOfMemory;
    }
    if (!e.device) {
      if (e.fd < 0) return kOutOfMemory;  // an earlier try lost the socket
      e.device = Ref<Device>::adopt(newEndpointDevice(std::exchange(e.fd, -1), e.path));
      if (!e.device) return kOutOfMemory;
    }
    e.device->AddRef();
    *device = e.device.get();
    return kOk;
  }

 private:
  std::vector<Entry> entries_;
};

class EndpointDeviceManager final
    : public RefCounted<DeviceManagerEx, InterfaceId::kDeviceManagerEx> {
 public:
  explicit EndpointDeviceManager(std::string directory) : directory_(std::move(directory)) {}

  HResult QueryInterface(InterfaceId iid, void** out) override {
    if (out && iid == InterfaceId::kDeviceManager) {
      *out = static_cast<DeviceManager*>(this);
      AddRef();
      return kOk;
    }
    return RefCounted::QueryInterface(iid, out);
  }

  HResult GetDevices(DeviceCollection** devices) override {
    if (!devices) return kPointer;
    *devices = nullptr;
    std::string error;
    std::vector<EndpointCollection::Entry> entries;
    bool usable = false;
    if (HResult hr = checkDirectory(&usable); failed(hr)) return hr;
    if (usable) {
      std::vector<std::string> paths;
      if (!listEndpointSockets(directory_, &paths, &error)) return failWith(kFail, error);
      // Connected side by side: each frozen endpoint costs up to the
      // connect wait, which would otherwise add up.
      struct Attempt {
        Attempt() = default;
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        ~Attempt() {
          if (fd >= 0) ::close(fd);
        }
        ConnectResult result = ConnectResult::kFailed;
        int fd = -1;  // until its entry takes it
        std::string error;
      };
      std::vector<Attempt> attempts(paths.size());
      const int waitMs = answerTimeoutMs(kConnectWaitMs);
      eachInParallel(paths.size(), kHandheldsAtOnce, [&](size_t i) {
        Attempt& a = attempts[i];
        a.result = connectEndpoint(paths[i], &a.fd, &a.error, waitMs);
      });
      for (size_t i = 0; i < paths.size(); ++i) {
        Attempt& a = attempts[i];
        switch (a.result) {
          case ConnectResult::kConnected:
            entries.push_back({std::move(paths[i]), std::exchange(a.fd, -1), {}, {}});
            break;
          case ConnectResult::kNotAccepting:
            // A frozen endpoint is listed, as it is before its queue fills,
            // and fails as it does then.
            entries.push_back({std::move(paths[i]), -1, {}, kNotAcceptingReason});
            break;
          case ConnectResult::kNoResources:
            // Leaving this one out would list fewer handhelds than there are.
            // The reason names the socket and the resource ("Too many open
            // files"); callers put it after their own "cannot be listed".
            for (const EndpointCollection::Entry& e : entries) ::close(e.fd);
            return failWith(kFail, a.error);
          default:  // stale files, other users' sockets and the like are left out
            break;
        }
      }
    }
    *devices = new (std::nothrow) EndpointCollection(std::move(entries));
    return *devices ? kOk : kOutOfMemory;
  }

  // Connects to the one socket named for the PIN. Whatever keeps it from
  // answering (no such file, a stale one, another user's) gives kFalse, so
  // that the caller's listing decides as it would have without this call.
  // A frozen endpoint whose queue is full is handed out as the listing
  // would list it: a Device whose every request fails.
  HResult GetDeviceByPin(int32_t pin, Device** device) override {
    if (!device) return kPointer;
    *device = nullptr;
    bool usable = false;
    if (HResult hr = checkDirectory(&usable); failed(hr)) return hr;
    if (!usable) return kFalse;
    const std::string path = directory_ + "/" + endpointFileName(pin);
    int fd = -1;
    std::string error;
    switch (connectEndpoint(path, &fd, &error, answerTimeoutMs(kConnectWaitMs))) {
      case ConnectResult::kConnected:
        *device = newEndpointDevice(fd, path);
        break;
      case ConnectResult::kNotAccepting:  // there, frozen: it fails as a listed one does
        *device = newUnreachableEndpointDevice(path, kNotAcceptingReason);
        break;
      default:
        return kFalse;
    }
    return *device ? kOk : kOutOfMemory;
  }

 private:
  // *usable when the directory passes its checks; false (and kOk) when it
  // is missing, which means no handheld is attached.
  HResult checkDirectory(bool* usable) {
    std::string error;
    switch (checkEndpointDirectory(directory_, &error)) {
      case DirectoryState::kMissing:
        *usable = false;
        return kOk;
      case DirectoryState::kRefused:
        return failWith(kAccessDenied, error);
      case DirectoryState::kUsable:
        break;
    }
    *usable = true;
    return kOk;
  }

  const std::string directory_;
};

}  // namespace

HResult createEndpointDeviceManager(DeviceManager** manager) {
  if (!manager) return kPointer;
  *manager = nullptr;
  const std::string directory = endpointDirectory();
  std::string error;
  if (checkEndpointDirectory(directory, &error) == DirectoryState::kRefused) {
    return failWith(kAccessDenied, error);
  }
  *manager = new (std::nothrow) EndpointDeviceManager(directory);
  return *manager ? kOk : kOutOfMemory;
}

}  // namespace modhaul
