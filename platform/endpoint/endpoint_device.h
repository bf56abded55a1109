// The endpoint implementation of Device, its property collection and its
// channel. A Device owns one connection; releasing the last reference to it
// closes the socket. A Channel keeps its Device alive and ends its channel
// (C, then Z and OnChannelClosed) when released.
#ifndef MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_DEVICE_H_
#define MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_DEVICE_H_

#include <memory>

#include "platform/device_manager.h"
#include "platform/endpoint/endpoint_connection.h"

namespace modhaul {

// Makes a Device over a started connection (one reference, the caller's).
Device* newEndpointDevice(std::shared_ptr<EndpointConnection> connection);

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_DEVICE_H_
