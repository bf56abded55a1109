#include "api/exchange.h"

#include <cstring>

#include "api/session.h"
#include "link/wire.h"

namespace modhaul {

LoaderStatus statusFromReply(uint8_t code) {
  switch (code) {
    case 100: return LOADER_OK;
    case 104: return LOADER_MODULE_REJECTED;
    case 105: return LOADER_INVALID_HANDLE;
    case 106: return LOADER_FILESYSTEM_FULL;
    case 107:
    case 108: return LOADER_MODULE_IN_USE;
    case 109: return LOADER_INCOMPATIBLE_FILE;
    case 111: return LOADER_INVALID_SIGNATURE;
    case 112: return LOADER_OUT_OF_MEMORY;
    case 113: return LOADER_UNKNOWN_REQUEST;
    case 114: return LOADER_EXCLUDED_BY_POLICY;
    case 115: return LOADER_REQUIRED_BY_POLICY;
    case 117: return LOADER_PENDING;
    case 118: return LOADER_VM_NOT_RUNNING;
    case 119: return LOADER_PATCH_MISMATCH;
    case 121: return LOADER_INVALID_PARAMETER;
    default: return LOADER_UNKNOWN_DEVICE_STATUS;
  }
}

LoaderStatus requestOn(LoaderDriver& link, uint8_t code, uint8_t subcode, const uint8_t* payload,
                       uint16_t length, Packet& reply) {
  // A failed send shows up as a missing reply.
  link.sendPacket(PacketHeader{code, subcode, length}, payload);
  if (!link.receivePacket(&reply.header, reply.payload, MaxPayload)) return LOADER_TIMEOUT;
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

LoaderStatus exchange(uint8_t code, const uint8_t* payload, uint16_t length, Packet& reply, LoaderDriver** link) {
  *link = sessionLink();
  if (*link == nullptr) return LOADER_NOT_CONNECTED;
  (*link)->prepare();
  return exchangeOn(**link, code, 0, payload, length, reply);
}

HandlePayload::HandlePayload(int32_t handle) { writeBE16(bytes, static_cast<uint32_t>(handle)); }

LoaderStatus copyReplyText(const Packet& reply, char* buffer, uint32_t bufferSize) {
  const uint32_t n = reply.header.length;
  if (n + 1 > bufferSize) return LOADER_BUFFER_TOO_SMALL;
  std::memcpy(buffer, reply.payload, n);
  buffer[n] = '\0';
  return LOADER_OK;
}

LoaderStatus simpleRequest(uint8_t code, const uint8_t* payload, uint16_t length) {
  Packet reply;
  return exchange(code, payload, length, reply);
}

}  // namespace modhaul
