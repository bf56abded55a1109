#include "platform/device_manager.h"

#include <mutex>

#include "platform/endpoint/endpoint_device_manager.h"

namespace modhaul {

namespace {

std::mutex& factoryLock() {
  static std::mutex m;
  return m;
}

DeviceManagerFactory& factory() {
  static DeviceManagerFactory f;
  return f;
}

}  // namespace

HResult createDeviceManager(DeviceManager** manager) {
  if (!manager) return kPointer;
  *manager = nullptr;
  DeviceManagerFactory make;
  {
    std::lock_guard<std::mutex> held(factoryLock());
    make = factory();
  }
  return make ? make(manager) : createEndpointDeviceManager(manager);
}

void setDeviceManagerFactoryForTesting(DeviceManagerFactory f) {
  std::lock_guard<std::mutex> held(factoryLock());
  factory() = std::move(f);
}

}  // namespace modhaul
