#include "link/loader_driver.h"

#include "base/wire.h"

namespace modhaul {

void encodePacketHeader(const PacketHeader& header, uint8_t raw[4]) {
  raw[0] = header.code;
  raw[1] = header.subcode;
  writeLE16(raw + 2, header.length);
}

bool LoaderDriver::readSync() {
  uint8_t byte = 0;
  return receiveRaw(&byte, 1) && byte == 1;
}

bool LoaderDriver::handshake() {
  uint8_t buffer[kPacketBufferSize];
  PacketHeader header{};
  if (!sendCommand(kCmdHandshake, 0)) return false;
  return receivePacket(&header, buffer, kMaxPayload) && header.code == kReplyHandshake;
}

bool LoaderDriver::receivePacket(PacketHeader* header, uint8_t* payload, int32_t maxLength) {
  uint8_t raw[4];
  if (!receiveRaw(raw, 4)) return false;
  header->code = raw[0];
  header->subcode = raw[1];
  header->length = readLE16(raw + 2);
  const int32_t n = header->length;
  if (n > maxLength) {
    sendControl(kControlRefuse);
    return false;
  }
  if (n > 0 && !receiveRaw(payload, n)) return false;
  return true;
}

// No prepare here: the control packet is sent in the middle of a reply,
// and dropping queued messages would lose packets the handheld already sent
// (for example the 'd' that follows an unexpected code in the same write).
bool LoaderDriver::sendControl(int32_t subcode) {
  return sendPacket(PacketHeader{kCmdControl, static_cast<uint8_t>(subcode), 0}, nullptr);
}

bool LoaderDriver::sendPacket(const PacketHeader& header, const uint8_t* payload) {
  uint8_t raw[4];
  encodePacketHeader(header, raw);
  if (!sendRaw(raw, 4)) return false;
  if (payload != nullptr && header.length > 0) return sendRaw(payload, header.length);
  return true;
}

bool LoaderDriver::sendCommand(uint8_t code, uint8_t subcode) {
  return sendPacket(PacketHeader{code, subcode, 0}, nullptr);
}

}  // namespace modhaul
