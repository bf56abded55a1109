// Reading a handheld's properties the way open and enumeration both do:
// the name and the value (converted to text) as 8-bit text in zero-filled
// 256-byte buffers, and the PIN's value text read as a decimal number.
#ifndef MODHAUL_LINK_DEVICE_PROPERTIES_H_
#define MODHAUL_LINK_DEVICE_PROPERTIES_H_

#include <cstdint>

#include "platform/device_manager.h"

namespace modhaul {

// The property that carries a handheld's PIN (compared case-sensitively).
inline constexpr char kPinPropertyName[] = "ZKPIN";

// Size of the name and value buffers; longer texts are cut to 255 bytes.
constexpr int kPropertyTextSize = 256;

// Reads property `index` of `properties` into name and value. A failing
// component call, a missing property, or a value that cannot become text
// gives that failure's result (kPointer for a missing reference).
HResult readDeviceProperty(DevicePropertyCollection& properties, int32_t index,
                           char name[kPropertyTextSize], char value[kPropertyTextSize]);

// Optional leading white space, optional sign, digits up to the first
// non-digit; no digits gives 0; values beyond int32 become the nearest limit.
int32_t readDecimal(const char* text);

// Reads device's properties in order until one named "ZKPIN" reads as pin
// (*matches then true; untouched otherwise). The result is the first
// component failure, if any.
HResult propertiesMatchPin(Device& device, int32_t pin, bool* matches);

// The handheld that `manager` reaches by `pin` without listing the others
// (DeviceManagerEx::GetDeviceByPin), when its "ZKPIN" reads as pin: kOk and
// *device. kFalse with *device empty when the manager offers no such lookup,
// has no handheld under that name, or that one reports another PIN. A
// component failure comes back as it came, the error description set;
// *silent (when given) then tells whether it came from the handheld found
// under that name, whose properties could not be read (one that does not
// answer), rather than from the lookup itself.
HResult deviceNamedForPin(DeviceManager& manager, int32_t pin, Ref<Device>* device, bool* silent = nullptr);

}  // namespace modhaul

#endif  // MODHAUL_LINK_DEVICE_PROPERTIES_H_
