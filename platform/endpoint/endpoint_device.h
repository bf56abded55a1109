// The endpoint implementation of Device, its property collection and its
// channel. A Device owns one socket to its endpoint, and the connection over
// it once a channel or session request needs one; releasing the last
// reference to it closes the socket. A Channel keeps its Device alive and
// ends its channel (C, then Z and OnChannelClosed) when released.
#ifndef MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_DEVICE_H_
#define MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_DEVICE_H_

#include <string>

#include "platform/device_manager.h"

namespace modhaul {

// Makes a Device over a connected endpoint socket, which it takes over (one
// reference, the caller's). Null when out of memory (the socket closed).
Device* newEndpointDevice(int fd, std::string path);

// Makes a Device for an endpoint that is there but could not be connected
// to (it takes no connections): it is listed like any other, and every
// request to it fails with "<path>: <reason>". Null when out of memory.
Device* newUnreachableEndpointDevice(std::string path, std::string reason);

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_DEVICE_H_
