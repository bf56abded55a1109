/*
 * Turns device reply codes into LoaderStatus values and runs one request and reply on a link.
 * exchange takes the session's link, calls prepare on it and hands off to exchangeOn. exchangeOn
 * sends through requestOn, which reports only whether any reply arrived, and then maps that
 * reply's code with statusFromReply. The remaining helpers build a handle payload, copy a reply's
 * payload out as text, and send a request whose reply is not needed.
 */
#include "api/exchange.h"

#include <cstring>

#include "api/session.h"
#include "base/wire.h"

namespace modhaul {

// Two in-use codes both give LOADER_MODULE_IN_USE. Any code not listed here, including ones the
// device may add later, falls to LOADER_UNKNOWN_DEVICE_STATUS.
LoaderStatus statusFromReply(uint8_t code) {
  switch (code) {
    case kReplyDone: return LOADER_OK;
    case kReplyRejected: return LOADER_MODULE_REJECTED;
    case kReplyInvalidHandle: return LOADER_INVALID_HANDLE;
    case kReplyFull: return LOADER_FILESYSTEM_FULL;
    case kReplyInUse:
    case kReplyInUseForced: return LOADER_MODULE_IN_USE;
    case kReplyIncompatible: return LOADER_INCOMPATIBLE_FILE;
    case kReplyBadSignature: return LOADER_INVALID_SIGNATURE;
    case kReplyInternal: return LOADER_OUT_OF_MEMORY;
    case kReplyUnknownRequest: return LOADER_UNKNOWN_REQUEST;
    case kReplyExcluded: return LOADER_EXCLUDED_BY_POLICY;
    case kReplyRequired: return LOADER_REQUIRED_BY_POLICY;
    case kReplyPending: return LOADER_PENDING;
    case kReplyVmNotRunning: return LOADER_VM_NOT_RUNNING;
    case kReplyPatchMismatch: return LOADER_PATCH_MISMATCH;
    case kReplyInvalidParameter: return LOADER_INVALID_PARAMETER;
    default: return LOADER_UNKNOWN_DEVICE_STATUS;
  }
}

// Gives LOADER_OK whenever any reply arrives, whatever its code, so callers that need the device's
// verdict read reply.header.code themselves.
LoaderStatus requestOn(LoaderDriver& link, uint8_t code, uint8_t subcode, const uint8_t* payload,
                       uint16_t length, Packet& reply) {
  // A failed send shows up as a missing reply.
  link.sendPacket(PacketHeader{code, subcode, length}, payload);
  if (!link.receivePacket(&reply.header, reply.payload, kMaxPayload)) return LOADER_TIMEOUT;
  return LOADER_OK;
}

LoaderStatus exchangeOn(LoaderDriver& link, uint8_t code, uint8_t subcode, const uint8_t* payload,
                        uint16_t length, Packet& reply) {
  LoaderStatus status = requestOn(link, code, subcode, payload, length, reply);
  if (status != LOADER_OK) return status;
  return statusFromReply(reply.header.code);
}

LoaderStatus exchange(uint8_t code, const uint8_t* payload, uint16_t length, Packet& reply) {
  LoaderDriver* link = nullptr;
  return exchange(code, payload, length, reply, &link);
}

// *link is set even when it is null, so a caller can send follow-up packets on the same link
// without looking it up again.
LoaderStatus exchange(uint8_t code, const uint8_t* payload, uint16_t length, Packet& reply, LoaderDriver** link) {
  *link = sessionLink();
  if (*link == nullptr) return LOADER_NOT_CONNECTED;
  (*link)->prepare();
  return exchangeOn(**link, code, 0, payload, length, reply);
}

// Writes only the low 16 bits of handle, big-endian, into bytes.
HandlePayload::HandlePayload(int32_t handle) { writeBE16(bytes, static_cast<uint32_t>(handle)); }

// Needs room for the payload plus a NUL. A 10-byte reply needs bufferSize 11, and with less the
// buffer is left untouched.
LoaderStatus copyReplyText(const Packet& reply, char* buffer, uint32_t bufferSize) {
  const uint32_t n = reply.header.length;
  if (n + 1 > bufferSize) return LOADER_BUFFER_TOO_SMALL;
  std::memcpy(buffer, reply.payload, n);
  buffer[n] = '\0';
  return LOADER_OK;
}

// The reply is thrown away; only the mapped status is returned.
LoaderStatus simpleRequest(uint8_t code, const uint8_t* payload, uint16_t length) {
  Packet reply;
  return exchange(code, payload, length, reply);
}

}  // namespace modhaul
