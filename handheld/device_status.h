// The status bytes the handheld's loader answers with (a reply's code).
#ifndef MODHAUL_HANDHELD_DEVICE_STATUS_H_
#define MODHAUL_HANDHELD_DEVICE_STATUS_H_

#include <cstdint>

namespace modhaul::handheld {

enum Status : uint8_t {
  StatusOk = 100,                // 'd': success / last packet
  StatusHandshake = 101,         // 'e'
  StatusRejected = 104,          // 'h': module or group image refused
  StatusInvalidHandle = 105,     // 'i': no such module, group or stream
  StatusFull = 106,              // 'j': flash capacity exceeded
  StatusInUse = 107,             // 'k': module in use, not forced
  StatusIncompatible = 109,      // 'm'
  StatusMore = 110,              // 'n': another packet follows
  StatusInternal = 112,          // 'p': the handheld failed internally
  StatusUnknownRequest = 113,    // 'q'
  StatusExcluded = 114,          // 'r': module excluded by IT policy
  StatusRequired = 115,          // 's': module required by IT policy
  StatusPending = 117,           // 'u': change waits for the next reset
  StatusFinish = 120,            // 'x': answer to 141, finish the session
  StatusInvalidParameter = 121,  // 'y': malformed or out-of-range request
};

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_DEVICE_STATUS_H_
