#include "platform/endpoint/endpoint_device_manager.h"

#include <unistd.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/endpoint/endpoint_device.h"
#include "platform/endpoint/endpoint_dir.h"
#include "platform/ref_counted.h"

namespace modhaul {

namespace {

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

class EndpointDeviceManager final : public RefCounted<DeviceManager, InterfaceId::kDeviceManager> {
 public:
  explicit EndpointDeviceManager(std::string directory) : directory_(std::move(directory)) {}

  HResult GetDevices(DeviceCollection** devices) override {
    if (!devices) return kPointer;
    *devices = nullptr;
    std::string error;
    std::vector<EndpointCollection::Entry> entries;
    switch (checkEndpointDirectory(directory_, &error)) {
      case DirectoryState::kMissing:
        break;
      case DirectoryState::kRefused:
        return failWith(kAccessDenied, error);
      case DirectoryState::kUsable: {
        std::vector<std::string> paths;
        if (!listEndpointSockets(directory_, &paths, &error)) return failWith(kFail, error);
        for (std::string& path : paths) {
          int fd = -1;
          switch (connectEndpoint(path, &fd, &error)) {
            case ConnectResult::kConnected:
              entries.push_back({std::move(path), fd, {}});
              break;
            case ConnectResult::kNoResources:
              // Leaving this one out would list fewer handhelds than there are.
              for (const EndpointCollection::Entry& e : entries) ::close(e.fd);
              return failWith(kFail, "cannot list the handhelds: " + error);
            default:  // stale files, other users' sockets and the like are left out
              break;
          }
        }
        break;
      }
    }
    *devices = new (std::nothrow) EndpointCollection(std::move(entries));
    return *devices ? kOk : kOutOfMemory;
  }

 private:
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
