// The device manager over device endpoints: each attached handheld is a Unix
// stream socket in the per-user endpoint directory (endpoint_dir.h), spoken
// to in frames (frame.h). createDeviceManager makes this one by default.
#ifndef MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_DEVICE_MANAGER_H_
#define MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_DEVICE_MANAGER_H_

#include "platform/device_manager.h"

namespace modhaul {

// Checks the endpoint directory and makes the manager. A directory with the
// wrong owner or mode, or a symlink, gives kAccessDenied with an error
// description naming the path; a missing one is fine (no handheld).
HResult createEndpointDeviceManager(DeviceManager** manager);

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_DEVICE_MANAGER_H_
