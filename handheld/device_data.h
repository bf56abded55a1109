// The device's self-descriptions that the desktop downloads: device
// information, OS and boot ROM metrics, the NV store image, the VM dump and
// what the screens show. Each is built from the current device state.
#ifndef MODHAUL_HANDHELD_DEVICE_DATA_H_
#define MODHAUL_HANDHELD_DEVICE_DATA_H_

#include <cstdint>

#include "handheld/device.h"
#include "handheld/screen.h"

namespace modhaul::handheld {

constexpr uint32_t kHardwareId = 0x4D480102;
constexpr uint32_t kOsVersion = 0x04020100;
constexpr uint32_t kVmVersion = 0x04020032;
constexpr uint32_t kRadioId = 0x00010002;
constexpr int32_t kVendorId = 100;
constexpr uint32_t kPlatformVersion = 0x02030001;
constexpr size_t kDeviceInfoSize = 36;
constexpr size_t kNvStoreSize = 4096;

// 36 bytes, big-endian words: hardware id, PIN, OS version, VM version,
// radio id, vendor id, radio on (1 when any WAF is active), active WAF mask,
// platform version.
Bytes deviceInfo(Device& device);

// u32 flash capacity KiB, u32 flash used KiB, u16 modules, u16 groups,
// u16 event log entries, u16 persistent-store records (big-endian).
Bytes osMetrics(Device& device);
Bytes bootromMetrics();

// "NVST", format 1, PIN, WAF mask, VM debug flag, clock offset, OTASL state,
// then a fixed fill up to 4096 bytes.
Bytes nvStoreImage(Device& device);

// A VM dump: a header whose length and module-count words are left zero
// and filled in by two fix-up records of the trailer, the list of modules as
// text, then the trailer ("FXUP" records and the "NULL" end mark).
Bytes vmDump(Device& device);

// Title "PIN <hex>" and the names of the installed modules.
ScreenContent screenContent(Device& device);

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_DEVICE_DATA_H_
