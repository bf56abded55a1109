/*
 * Reads a handheld's properties through the device manager component and checks whether the
 * handheld carries a given PIN. readDeviceProperty fetches one property and copies its name and
 * value into fixed buffers through copyText. propertiesMatchPin walks the properties with it and
 * parses each "ZKPIN" value with readDecimal. deviceNamedForPin asks the extended manager for the
 * handheld under a PIN and hands it out only after propertiesMatchPin confirms that PIN.
 */
#include "link/device_properties.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>

namespace modhaul {
namespace {

// Zero-fills first, so the copy is always terminated. A 300-byte narrow text keeps its first 255
// bytes, and byte 255 stays 0.
void copyText(const WideString& wide, char out[kPropertyTextSize]) {
  std::memset(out, 0, kPropertyTextSize);
  const std::string narrow = toNarrow(wide);
  std::memcpy(out, narrow.data(), std::min(narrow.size(), size_t{kPropertyTextSize - 1}));
}

}  // namespace

HResult readDeviceProperty(DevicePropertyCollection& properties, int32_t index,
                           char name[kPropertyTextSize], char value[kPropertyTextSize]) {
  Ref<DeviceProperty> property;
  HResult hr = properties.GetItem(Variant(index), property.put());
  if (failed(hr)) return hr;
  if (!property) return kPointer;

  WideString text;
  hr = property->GetName(&text);
  if (failed(hr)) return hr;
  // The name is copied before `text` is reused below for a non-text value.
  copyText(text, name);

  Variant raw;
  hr = property->GetValue(&raw);
  if (failed(hr)) return hr;
  // Text values are copied directly. Any other kind goes through toText, and a conversion failure
  // is returned with `value` left as it was.
  if (raw.kind() == Variant::Kind::kText) {
    copyText(raw.asText(), value);
    return kOk;
  }
  hr = raw.toText(&text);
  if (failed(hr)) return hr;
  copyText(text, value);
  return kOk;
}

int32_t readDecimal(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulate the magnitude, stopping once it is past every int32.
  constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (; std::isdigit(*p); ++p) {
    if (magnitude <= limit) magnitude = magnitude * 10 + (*p - '0');
  }
  if (negative) return magnitude >= limit ? std::numeric_limits<int32_t>::min()
                                          : static_cast<int32_t>(-magnitude);
  return magnitude >= limit ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(magnitude);
}

HResult propertiesMatchPin(Device& device, int32_t pin, bool* matches) {
  char name[kPropertyTextSize];
  char value[kPropertyTextSize];
  Ref<DevicePropertyCollection> properties;
  HResult hr = device.GetProperties(properties.put());
  if (failed(hr)) return hr;
  if (!properties) return kPointer;
  int32_t count = 0;
  // GetCount is asked again on every pass. A failing GetCount ends the loop and is returned below;
  // a count of 0 returns its success with *matches untouched.
  for (int32_t j = 0; succeeded(hr = properties->GetCount(&count)) && j < count; ++j) {
    hr = readDeviceProperty(*properties.get(), j, name, value);
    if (failed(hr)) return hr;
    if (std::strcmp(name, kPinPropertyName) == 0 && readDecimal(value) == pin) {
      *matches = true;
      return kOk;
    }
  }
  return hr;
}

HResult deviceNamedForPin(DeviceManager& manager, int32_t pin, Ref<Device>* device, bool* silent) {
  device->reset();
  if (silent != nullptr) *silent = false;
  void* ex = nullptr;
  // Without the extended interface there is no lookup by PIN. That outcome is kFalse, not a
  // failure, so the error description is cleared.
  if (failed(manager.QueryInterface(InterfaceId::kDeviceManagerEx, &ex)) || !ex) {
    clearErrorDescription();
    return kFalse;
  }
  // adopt takes over the reference QueryInterface handed out, so no second AddRef is taken.
  Ref<DeviceManagerEx> managerEx = Ref<DeviceManagerEx>::adopt(static_cast<DeviceManagerEx*>(ex));
  Ref<Device> named;
  HResult hr = managerEx->GetDeviceByPin(pin, named.put());
  // kFalse from the lookup means no handheld under that PIN; it passes through with *device still
  // empty.
  if (failed(hr) || hr == kFalse) return hr;
  if (!named) return kPointer;
  bool matches = false;
  hr = propertiesMatchPin(*named.get(), pin, &matches);
  if (failed(hr)) {
    // Only here is *silent set, which separates a handheld whose properties cannot be read from a
    // failing lookup.
    if (silent != nullptr) *silent = true;
    return hr;
  }
  if (!matches) return kFalse;
  *device = std::move(named);
  return kOk;
}

}  // namespace modhaul
