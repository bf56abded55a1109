/*
 * Creates device managers through a replaceable factory and keeps the process-wide answer
 * time-out. The factory is copied under its lock and then called without it, so a slow factory
 * holds no other caller back; an empty factory falls back to the endpoint implementation.
 */
#include "platform/device_manager.h"

#include <atomic>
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

std::atomic<int32_t> g_answerTimeoutMs{0};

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

void setAnswerTimeoutMs(int32_t milliseconds) {
  // Negative values are stored as 0, so -5 and 0 alike let each component keep its own bound.
  g_answerTimeoutMs.store(milliseconds > 0 ? milliseconds : 0, std::memory_order_relaxed);
}

int32_t answerTimeoutMs(int32_t componentDefault) {
  const int32_t set = g_answerTimeoutMs.load(std::memory_order_relaxed);
  return set > 0 ? set : componentDefault;
}

void setDeviceManagerFactoryForTesting(DeviceManagerFactory f) {
  std::lock_guard<std::mutex> held(factoryLock());
  factory() = std::move(f);
}

}  // namespace modhaul
