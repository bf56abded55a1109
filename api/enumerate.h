// The attached handhelds for the library's own use: the component's list,
// and the PINs without the caller's capacity that loaderEnumerateDevices takes.
#ifndef MODHAUL_API_ENUMERATE_H_
#define MODHAUL_API_ENUMERATE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/modhaul.h"
#include "platform/device_manager.h"

namespace modhaul {

// Reads device's properties in order, as enumeration does: the last
// "ZKPIN" goes to *pin (left alone without one) and, when `list` is not
// null, every property to *list as "name=value" texts each ended by NUL,
// the list ended by one more NUL. False on any failure of the component
// (*list then holds the empty list; *pin may have been written).
bool readProperties(Device& device, int32_t* pin, std::string* list = nullptr);

// One handheld of the component's list and what reading its properties gave.
struct ListedHandheld {
  Ref<Device> device;
  int32_t pin = 0;         // its last "ZKPIN"; 0 when it did not answer
  std::string properties;  // readProperties' list, when asked for
  bool answered = false;
};

// The Devices of `devices` in order. LOADER_BUFFER_TOO_SMALL when the
// collection holds or grows to more than `capacity`,
// LOADER_UNABLE_TO_OPEN_PORT when the component fails.
LoaderStatus listedHandhelds(DeviceCollection& devices, uint32_t capacity, std::vector<ListedHandheld>* handhelds);

// Reads the properties of every listed handheld (kHandheldsAtOnce at a
// time) into its entry: `pin` as readProperties leaves it (keeping what the
// caller put there when no "ZKPIN" comes; 0 when it did not answer), the
// list only `withList`.
void readListedHandhelds(std::vector<ListedHandheld>* handhelds, bool withList);

// The component's collection of attached handhelds and its count;
// LOADER_UNABLE_TO_OPEN_PORT when the component or the list fails.
LoaderStatus attachedDevices(Ref<DeviceCollection>* devices, int32_t* count);

// Sets *pins to the PIN of every attached handheld, in the order and read
// the way loaderEnumerateDevicesEx lists them, and *statuses to whether it
// could be read (LOADER_OK; else LOADER_UNABLE_TO_OPEN_PORT and PIN 0).
// LOADER_OK with empty lists when none is attached,
// LOADER_UNABLE_TO_OPEN_PORT when they cannot be listed. Leaves an error
// description only where the component left one.
LoaderStatus attachedPinList(std::vector<int32_t>* pins, std::vector<int32_t>* statuses);

}  // namespace modhaul

#endif  // MODHAUL_API_ENUMERATE_H_
