/*
 * Builds, from the device state at the moment of each call, the byte images the desktop downloads:
 * the device information words, OS metrics taken from the store's byte and record counts, a fixed
 * boot ROM block, an NV store image padded to kNvStoreSize, a VM dump whose header words are
 * filled in by trailing fix-up records, and the screen title and lines. Every multi-byte field is
 * written big-endian through appendBE32 and appendBE16, and nothing is kept between calls.
 */
#include "handheld/device_data.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "handheld/payload.h"
#include "base/wire.h"

namespace modhaul::handheld {

namespace {

void appendText(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// Caps a count at 0xFFFF so that it fits a u16 field: 70000 modules report 65535, where a plain
// cast would wrap the count to 4464.
uint16_t clamp16(int64_t n) { return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n); }

// A fix-up record: the 4 bytes at `target` are replaced by `value` as stored.
void appendFixup(Bytes& out, uint32_t target, const uint8_t value[4]) {
  appendText(out, "FXUP");
  // The length word covers the target and the value, so each record takes 4 + 4 + 4 + 4 = 16
  // bytes.
  appendBE32(out, 8);
  appendBE32(out, target);
  out.insert(out.end(), value, value + 4);
}

}  // namespace

Bytes deviceInfo(Device& device) {
  Bytes out;
  uint32_t wafs = device.wafMask();
  appendBE32(out, kHardwareId);
  appendBE32(out, static_cast<uint32_t>(device.config().pin));
  appendBE32(out, kOsVersion);
  appendBE32(out, kVmVersion);
  appendBE32(out, kRadioId);
  appendBE32(out, static_cast<uint32_t>(kVendorId));
  // The radio-on word is 1 whenever any WAF bit is set; the mask itself follows it.
  appendBE32(out, wafs != 0 ? 1 : 0);
  appendBE32(out, wafs);
  appendBE32(out, kPlatformVersion);
  return out;
}

Bytes osMetrics(Device& device) {
  Store& store = device.store();
  Bytes out;
  int64_t used = store.moduleBytes() + store.groupBytes() + store.streamBytes();
  appendBE32(out, static_cast<uint32_t>(device.config().flashCapacity / 1024));
  // Used bytes are rounded up to whole KiB, so 1 byte reports 1 and 1025 bytes report 2, while the
  // capacity above is rounded down.
  appendBE32(out, static_cast<uint32_t>((used + 1023) / 1024));
  appendBE16(out, clamp16(static_cast<int64_t>(store.moduleHandles().size())));
  appendBE16(out, clamp16(static_cast<int64_t>(store.groupHandles().size())));
  appendBE16(out, clamp16(store.eventCount()));
  appendBE16(out, clamp16(store.persistentRecordCount()));
  return out;
}

Bytes bootromMetrics() { return Bytes{0x01, 0x02, 0x00, 0x05, 0x00, 0x00, 0x10, 0x00}; }

Bytes nvStoreImage(Device& device) {
  Bytes out;
  appendText(out, "NVST");
  appendBE32(out, 1);
  appendBE32(out, static_cast<uint32_t>(device.config().pin));
  appendBE32(out, device.wafMask());
  appendBE32(out, device.vmDebug() ? 1 : 0);
  int64_t offset = device.clockOffsetMs();
  // The 64-bit offset goes out as a high word then a low word; casting through uint64_t keeps the
  // two's-complement bits of a negative offset.
  appendBE32(out, static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32));
  appendBE32(out, static_cast<uint32_t>(offset));
  appendBE32(out, device.otaslState());
  // The header is 32 bytes, and the fill starts at the current size, so the image always ends at
  // exactly kNvStoreSize; each fill byte is its position times 7, truncated to 8 bits.
  for (size_t i = out.size(); i < kNvStoreSize; ++i) out.push_back(static_cast<uint8_t>(i * 7));
  return out;
}

Bytes vmDump(Device& device) {
  // Header: "VMDUMP\0\0", u32 length placeholder (8), u32 module count
  // placeholder (12); both stay zero until the desktop applies the fix-ups.
  Bytes out;
  appendText(out, "VMDUMP");
  out.push_back(0);
  out.push_back(0);
  appendBE32(out, 0);
  appendBE32(out, 0);
  char line[256];
  std::vector<uint16_t> handles = device.moduleHandles();
  for (uint16_t handle : handles) {
    auto record = device.module(handle, false);
    // snprintf cuts a line that would exceed the 256-byte buffer, so a very long name or version
    // loses its tail and its newline.
    std::snprintf(line, sizeof line, "module %u %s %s\n", static_cast<unsigned>(handle),
                  record->name.c_str(), record->version.c_str());
    appendText(out, line);
  }
  // Heap area: enough bytes that the dump takes several packets.
  for (int i = 0; i < 6000; ++i) out.push_back(static_cast<uint8_t>(i * 13 + 1));
  uint8_t length[4];
  uint8_t count[4];
  // The length is taken before the trailer is appended, so it counts the header, the module lines
  // and the heap fill but not the 40 trailer bytes.
  writeBE32(length, static_cast<uint32_t>(out.size()));
  writeBE32(count, static_cast<uint32_t>(handles.size()));
  appendFixup(out, 12, count);   // applied second (40 bytes before the end)
  appendFixup(out, 8, length);   // applied first (24 bytes before the end)
  // The 8-byte end mark puts the two 16-byte FXUP records at 24 and 40 bytes before the end, where
  // the desktop looks for them.
  appendText(out, "NULL");
  appendBE32(out, 0);
  return out;
}

ScreenContent screenContent(Device& device) {
  ScreenContent content;
  char title[32];
  // PRIx32 gives lowercase hex padded to 8 digits: PIN 0x2100ABCD becomes "PIN 2100abcd".
  std::snprintf(title, sizeof title, "PIN %08" PRIx32, static_cast<uint32_t>(device.config().pin));
  content.title = title;
  for (uint16_t handle : device.moduleHandles()) {
    auto record = device.module(handle, false);
    content.lines.push_back(record->name);
  }
  // With no modules installed, the screen still shows one line.
  if (content.lines.empty()) content.lines.push_back("NO APPLICATIONS");
  return content;
}

}  // namespace modhaul::handheld
