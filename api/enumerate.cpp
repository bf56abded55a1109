// loaderEnumerateDevices: the PINs of the attached handhelds, straight from
// the device manager component; needs no connection and leaves an open one
// alone. Failures are reported only by the result, never as text.
#include <cstring>
#include <vector>

#include "api/enumerate.h"
#include "api/guard.h"
#include "api/modhaul.h"
#include "base/each_in_parallel.h"
#include "link/device_properties.h"
#include "platform/device_manager.h"

using namespace modhaul;

namespace {

// Walks every handheld, storing the last "ZKPIN" of handheld i in pins[i].
// Without `statuses`, a handheld without one keeps the caller's entry and a
// handheld whose properties cannot be read fails the walk. With it, pins[i]
// starts at 0 and such a handheld gets LOADER_UNABLE_TO_OPEN_PORT in
// statuses[i] (the others LOADER_OK) and the walk goes on. A collection
// that grows past `capacity` during the walk stops it with
// LOADER_BUFFER_TOO_SMALL before anything is written out of bounds.
LoaderStatus walkDevices(DeviceCollection& devices, int32_t* pins, int32_t* statuses, uint32_t capacity) {
  std::vector<ListedHandheld> handhelds;
  if (LoaderStatus status = listedHandhelds(devices, capacity, &handhelds); status != LOADER_OK) return status;
  for (size_t i = 0; i < handhelds.size(); ++i) handhelds[i].pin = statuses == nullptr ? pins[i] : 0;
  readListedHandhelds(&handhelds, false);
  for (size_t i = 0; i < handhelds.size(); ++i) {
    const ListedHandheld& h = handhelds[i];
    if (statuses == nullptr && !h.answered) return LOADER_UNABLE_TO_OPEN_PORT;
    pins[i] = h.pin;
    if (statuses != nullptr) statuses[i] = h.answered ? LOADER_OK : LOADER_UNABLE_TO_OPEN_PORT;
  }
  return LOADER_OK;
}

LoaderStatus enumerateDevices(int32_t* pins, int32_t* statuses, uint32_t capacity, int32_t* count) {
  Ref<DeviceCollection> devices;
  int32_t attached = 0;
  if (LoaderStatus status = attachedDevices(&devices, &attached); status != LOADER_OK) return status;
  if (attached == 0) return LOADER_UNABLE_TO_OPEN_PORT;
  if (failed(devices->GetCount(&attached))) return LOADER_UNABLE_TO_OPEN_PORT;
  if (static_cast<uint32_t>(attached) > capacity) return LOADER_BUFFER_TOO_SMALL;
  if (failed(devices->GetCount(&attached))) return LOADER_UNABLE_TO_OPEN_PORT;
  *count = attached;
  return walkDevices(*devices.get(), pins, statuses, capacity);
}

// Nowhere to put the answer: refused before the component is touched.
// Failures are reported by the result alone, never left as a description.
// With `tolerant`, statuses are asked for and must have room too.
LoaderStatus listDevices(int32_t* pins, int32_t* statuses, bool tolerant, uint32_t capacity, int32_t* count) {
  if (count == nullptr || (capacity > 0 && (pins == nullptr || (tolerant && statuses == nullptr)))) {
    return LOADER_INVALID_PARAMETER;
  }
  const LoaderStatus status = guarded([&] { return enumerateDevices(pins, statuses, capacity, count); });
  clearErrorDescription();
  return status;
}

}  // namespace

namespace modhaul {

bool readProperties(Device& device, int32_t* pin, std::string* list) {
  char name[kPropertyTextSize];
  char value[kPropertyTextSize];
  if (list != nullptr) list->clear();
  Ref<DevicePropertyCollection> properties;
  bool read = succeeded(device.GetProperties(properties.put())) && properties;
  int32_t propertyCount = 0;
  for (int32_t j = 0; read; ++j) {
    read = succeeded(properties->GetCount(&propertyCount));
    if (!read || j >= propertyCount) break;
    read = succeeded(readDeviceProperty(*properties.get(), j, name, value));
    if (!read) break;
    if (std::strcmp(name, kPinPropertyName) == 0) *pin = readDecimal(value);
    if (list == nullptr) continue;
    *list += name;
    *list += '=';
    *list += value;
    *list += '\0';
  }
  if (list != nullptr) {
    if (!read) list->clear();
    *list += '\0';
  }
  return read;
}

LoaderStatus listedHandhelds(DeviceCollection& devices, uint32_t capacity, std::vector<ListedHandheld>* handhelds) {
  handhelds->clear();
  int32_t count = 0;
  for (int32_t i = 0;; ++i) {
    if (failed(devices.GetCount(&count))) return LOADER_UNABLE_TO_OPEN_PORT;
    if (i >= count) return LOADER_OK;
    if (static_cast<uint32_t>(i) >= capacity) return LOADER_BUFFER_TOO_SMALL;
    ListedHandheld& h = handhelds->emplace_back();
    if (failed(devices.GetItem(i, h.device.put())) || !h.device) return LOADER_UNABLE_TO_OPEN_PORT;
  }
}

void readListedHandhelds(std::vector<ListedHandheld>* handhelds, bool withList) {
  eachInParallel(handhelds->size(), kHandheldsAtOnce, [&](size_t i) {
    ListedHandheld& h = (*handhelds)[i];
    h.answered = readProperties(*h.device.get(), &h.pin, withList ? &h.properties : nullptr);
    if (!h.answered) h.pin = 0;
  });
}

LoaderStatus attachedDevices(Ref<DeviceCollection>* devices, int32_t* count) {
  initializeObjectRuntime();
  Ref<DeviceManager> manager;
  if (failed(createDeviceManager(manager.put())) || !manager) return LOADER_UNABLE_TO_OPEN_PORT;
  if (failed(manager->GetDevices(devices->put())) || !*devices) return LOADER_UNABLE_TO_OPEN_PORT;
  if (failed((*devices)->GetCount(count))) return LOADER_UNABLE_TO_OPEN_PORT;
  return LOADER_OK;
}

LoaderStatus attachedPinList(std::vector<int32_t>* pins, std::vector<int32_t>* statuses) {
  pins->clear();
  statuses->clear();
  Ref<DeviceCollection> devices;
  int32_t count = 0;
  if (LoaderStatus status = attachedDevices(&devices, &count); status != LOADER_OK) return status;
  pins->assign(static_cast<size_t>(count > 0 ? count : 0), 0);
  statuses->assign(pins->size(), LOADER_OK);
  LoaderStatus status =
      walkDevices(*devices.get(), pins->data(), statuses->data(), static_cast<uint32_t>(pins->size()));
  if (status != LOADER_OK) {
    pins->clear();
    statuses->clear();
  }
  return status;
}

}  // namespace modhaul

extern "C" LoaderStatus loaderEnumerateDevices(int32_t* pins, uint32_t capacity, int32_t* count) {
  return guarded([&] { return listDevices(pins, nullptr, false, capacity, count); });
}

extern "C" LoaderStatus loaderEnumerateDevicesEx(int32_t* pins, int32_t* statuses, uint32_t capacity,
                                                 int32_t* count) {
  return guarded([&] { return listDevices(pins, statuses, true, capacity, count); });
}
