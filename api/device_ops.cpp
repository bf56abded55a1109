// Device operations that are one or two single-packet exchanges: identity,
// metrics, event log, clock, WAFs and the maintenance requests.
#include <cstring>

#include "api/exchange.h"
#include "api/guard.h"
#include "api/modhaul.h"
#include "api/session.h"
#include "base/wire.h"

using namespace modhaul;

namespace {

// The request carries one big-endian 32-bit value.
LoaderStatus requestWithValue(uint8_t code, uint32_t value) {
  // The value goes out as four big-endian bytes, so loaderSetTime(0x01020304) sends 1, 2, 3, 4 and
  // loaderRecoverFlash(-1) sends FF FF FF FF; simpleRequest turns the reply code into the status.
  uint8_t payload[4];
  writeBE32(payload, value);
  return simpleRequest(code, payload, sizeof payload);
}

// A reply payload copied into the caller's buffer as it stands.
LoaderStatus getMetrics(uint8_t code, unsigned char* buffer, uint32_t bufferSize, uint32_t* length) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  // A null buffer is allowed only with size 0, which lets a caller ask for the length alone.
  if (length == nullptr || (buffer == nullptr && bufferSize > 0)) return LOADER_INVALID_PARAMETER;
  Packet reply;
  LoaderStatus status = exchange(code, nullptr, 0, reply);
  if (status != LOADER_OK) return status;
  *length = reply.header.length;
  if (reply.header.length > bufferSize) return LOADER_BUFFER_TOO_SMALL;
  // The zero-length case skips memcpy, whose pointers must be valid even for zero bytes, so a
  // length-only call with a null buffer never passes it.
  if (reply.header.length > 0) std::memcpy(buffer, reply.payload, reply.header.length);
  return LOADER_OK;
}

// kCmdActivateWafs or kCmdDeactivateWafs with the mask; a handheld that does
// not know them (kReplyUnknownRequest) gets the older kCmdSetWafsLegacy with
// 1 (activate) or 0 (deactivate) instead.
LoaderStatus setWafs(uint8_t code, int32_t mask, uint32_t legacyValue) {
  LoaderDriver* link = sessionLink();
  if (link == nullptr) return LOADER_NOT_CONNECTED;
  // The link is prepared once for the first request and its possible fallback; the tests expect
  // one prepare for two packets.
  link->prepare();
  uint8_t payload[4];
  writeBE32(payload, static_cast<uint32_t>(mask));
  Packet reply;
  // requestOn hands back the reply without judging its code, so the unknown-request answer can be
  // told apart here before it becomes a status.
  LoaderStatus status = requestOn(*link, code, 0, payload, sizeof payload, reply);
  if (status != LOADER_OK) return status;
  // Any other reply ends the call with its mapped status; 105, for example, gives
  // LOADER_INVALID_HANDLE and no second packet.
  if (reply.header.code != kReplyUnknownRequest) return statusFromReply(reply.header.code);
  // The same four-byte payload is overwritten with 1 or 0, and the fallback's reply code becomes
  // the result (106 gives LOADER_FILESYSTEM_FULL).
  writeBE32(payload, legacyValue);
  return exchangeOn(*link, kCmdSetWafsLegacy, 0, payload, sizeof payload, reply);
}

LoaderStatus getDeviceInfo(DeviceInfo* info) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (info == nullptr) return LOADER_INVALID_PARAMETER;
  Packet reply;
  LoaderStatus status = exchange(kCmdGetDeviceInfo, nullptr, 0, reply);
  if (status != LOADER_OK) return status;
  const uint32_t n = reply.header.length;
  // The four identity words must be there; nothing beyond the reply is read.
  if (n < 16) return kMalformedReply;
  const uint8_t* p = reply.payload;
  // Value-initialised, so every optional field the reply is too short for stays 0, except
  // vendorId.
  DeviceInfo out{};
  out.hardwareId = readBE32(p);
  out.pin = readBE32(p + 4);
  out.osVersion = readBE32(p + 8);
  out.vmVersion = readBE32(p + 12);
  // -2 marks a reply too short to carry a vendor id (under 24 bytes).
  out.vendorId = -2;
  // Each optional word is read only when the reply reaches its end: a 20-byte reply sets radioId
  // alone, a 36-byte one sets every field.
  if (n >= 20) out.radioId = readBE32(p + 16);
  if (n >= 24) out.vendorId = static_cast<int32_t>(readBE32(p + 20));
  // A 28-byte reply carries only a flag: any nonzero value reads as every WAF active (0xFFFFFFFF),
  // zero as none.
  if (n >= 28) out.activeWafs = readBE32(p + 24) != 0 ? 0xFFFFFFFFu : 0;
  // From 32 bytes the eighth word is the mask itself and replaces the flag's value.
  if (n >= 32) out.activeWafs = readBE32(p + 28);
  if (n >= 36) out.trailingValue = readBE32(p + 32);
  *info = out;
  return LOADER_OK;
}

LoaderStatus getEventLogSize(int32_t* count) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (count == nullptr) return LOADER_INVALID_PARAMETER;
  Packet reply;
  LoaderStatus status = exchange(kCmdGetEventLogSize, nullptr, 0, reply);
  if (status != LOADER_OK) return status;
  // A reply under 4 bytes is refused as malformed; the tests see that status as LOADER_TIMEOUT.
  if (reply.header.length < 4) return kMalformedReply;
  *count = static_cast<int32_t>(readBE32(reply.payload));
  return LOADER_OK;
}

LoaderStatus getEventLogEntry(int32_t index, char* buffer, uint32_t bufferSize) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (buffer == nullptr && bufferSize > 0) return LOADER_INVALID_PARAMETER;
  // The index travels as two bytes: 0x0102 sends 1, 2.
  const HandlePayload payload(index);
  Packet reply;
  LoaderStatus status = exchange(kCmdGetEventLogEntry, payload.bytes, sizeof payload.bytes, reply);
  if (status != LOADER_OK) return status;
  if (reply.header.length < 2) return kMalformedReply;
  // The entry starts with a big-endian 16-bit text length; the text follows it without a
  // terminator.
  const uint32_t textLength = readBE16(reply.payload);
  // An entry longer than what arrived, or than the caller's buffer, is
  // refused like a reply that did not fit (kMalformedReply, not
  // LOADER_BUFFER_TOO_SMALL).
  if (textLength > reply.header.length - 2u || textLength >= bufferSize) return kMalformedReply;
  // The check above keeps a byte for the terminator: "abcd" fits a 5-byte buffer, "abcde" does
  // not. With a null buffer the size is 0, so every entry is refused before this copy.
  std::memcpy(buffer, reply.payload + 2, textLength);
  buffer[textLength] = '\0';
  return LOADER_OK;
}

LoaderStatus debugMode(int32_t enable) {
  // Any nonzero enable is sent as 1, so 7 and 1 behave alike.
  const uint8_t payload[1] = {static_cast<uint8_t>(enable != 0 ? 1 : 0)};
  return simpleRequest(kCmdDebugMode, payload, sizeof payload);
}

LoaderStatus forcePendingUpdates(char* buffer, uint32_t bufferSize) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (buffer == nullptr && bufferSize > 0) return LOADER_INVALID_PARAMETER;
  // The request carries two zero bytes; the tests expect exactly that payload.
  const uint8_t payload[2] = {0, 0};
  Packet reply;
  LoaderStatus status = exchange(kCmdForcePendingUpdates, payload, sizeof payload, reply);
  if (status != LOADER_OK) return status;
  // copyReplyText copies the answer with a terminator; the tests show a 4-character answer refused
  // by a 4-byte buffer as LOADER_BUFFER_TOO_SMALL.
  status = copyReplyText(reply, buffer, bufferSize);
  if (status != LOADER_OK) return status;
  // A non-empty answer names the updates the handheld refused.
  return reply.header.length > 0 ? LOADER_MODULE_REJECTED : LOADER_OK;
}

LoaderStatus supportsHotSwap() {
  // Like forcePendingUpdates it sends two zero bytes; the answer is the reply code alone, 100
  // giving LOADER_OK.
  const uint8_t payload[2] = {0, 0};
  return simpleRequest(kCmdSupportsHotSwap, payload, sizeof payload);
}

LoaderStatus purgeOTASLStream(const char* streamName) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (streamName == nullptr) return LOADER_INVALID_PARAMETER;
  // The length counts the terminator, which is sent too: "ab" goes out as 'a', 'b', 0.
  const size_t n = std::strlen(streamName) + 1;
  // Bounding the length by kMaxPayload keeps name and terminator inside one packet's payload
  // before the 16-bit cast below.
  if (n > static_cast<size_t>(kMaxPayload)) return LOADER_INVALID_PARAMETER;
  return simpleRequest(kCmdPurgeOtaslStream, reinterpret_cast<const uint8_t*>(streamName),
                       static_cast<uint16_t>(n));
}

}  // namespace

extern "C" LoaderStatus loaderGetDeviceInfo(DeviceInfo* info) {
  return sessionGuarded([&] { return getDeviceInfo(info); });
}

extern "C" LoaderStatus loaderGetOSMetrics(unsigned char* buffer, uint32_t bufferSize, uint32_t* length) {
  return sessionGuarded([&] { return getMetrics(kCmdGetOSMetrics, buffer, bufferSize, length); });
}

extern "C" LoaderStatus loaderGetBootromMetrics(unsigned char* buffer, uint32_t bufferSize, uint32_t* length) {
  return sessionGuarded([&] { return getMetrics(kCmdGetBootromMetrics, buffer, bufferSize, length); });
}

extern "C" LoaderStatus loaderGetEventLogSize(int32_t* count) {
  return sessionGuarded([&] { return getEventLogSize(count); });
}

extern "C" LoaderStatus loaderGetEventLogEntry(int32_t index, char* buffer, uint32_t bufferSize) {
  return sessionGuarded([&] { return getEventLogEntry(index, buffer, bufferSize); });
}

extern "C" LoaderStatus loaderClearEventLog(void) {
  return sessionGuarded([] { return simpleRequest(kCmdClearEventLog); });
}

// A negative time is sent as its two's-complement bytes.
extern "C" LoaderStatus loaderSetTime(int32_t time) {
  return sessionGuarded([&] { return requestWithValue(kCmdSetTime, static_cast<uint32_t>(time)); });
}

// 1 is the legacy value used if the handheld answers the mask request with kReplyUnknownRequest;
// deactivation uses 0.
extern "C" LoaderStatus loaderActivateWAFs(int32_t mask) {
  return sessionGuarded([&] { return setWafs(kCmdActivateWafs, mask, 1); });
}

extern "C" LoaderStatus loaderDeactivateWAFs(int32_t mask) {
  return sessionGuarded([&] { return setWafs(kCmdDeactivateWafs, mask, 0); });
}

extern "C" LoaderStatus loaderResetToFactory(void) {
  return sessionGuarded([] { return simpleRequest(kCmdResetToFactory); });
}

extern "C" LoaderStatus loaderDebugMode(int32_t enable) { return sessionGuarded([&] { return debugMode(enable); }); }

extern "C" LoaderStatus loaderRecoverFlash(int32_t value) {
  return sessionGuarded([&] { return requestWithValue(kCmdRecoverFlash, static_cast<uint32_t>(value)); });
}

extern "C" LoaderStatus loaderLogStackTraces(void) {
  return sessionGuarded([] { return simpleRequest(kCmdLogStackTraces); });
}

extern "C" LoaderStatus loaderDeletePersistentStore(void) {
  return sessionGuarded([] { return simpleRequest(kCmdDeletePersistentStore); });
}

extern "C" LoaderStatus loaderForcePendingUpdates(char* buffer, uint32_t bufferSize) {
  return sessionGuarded([&] { return forcePendingUpdates(buffer, bufferSize); });
}

extern "C" LoaderStatus loaderSupportsHotSwap(void) { return sessionGuarded([] { return supportsHotSwap(); }); }

extern "C" LoaderStatus loaderPurgeOTASLStream(const char* streamName) {
  return sessionGuarded([&] { return purgeOTASLStream(streamName); });
}

extern "C" LoaderStatus loaderSetOTASLState(int32_t state) {
  return sessionGuarded([&] { return requestWithValue(kCmdSetOtaslState, static_cast<uint32_t>(state)); });
}
