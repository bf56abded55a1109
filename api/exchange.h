// The single-packet exchange shared by the device operations, and the map
// from a reply code to a LoaderStatus.
#ifndef MODHAUL_API_EXCHANGE_H_
#define MODHAUL_API_EXCHANGE_H_

#include <cstdint>

#include "api/modhaul.h"
#include "link/loader_driver.h"

namespace modhaul {

// Maps a reply's code byte (the device's status) to a LoaderStatus.
LoaderStatus statusFromReply(uint8_t code);

// One packet as received: header and up to kMaxPayload payload bytes.
struct Packet {
  PacketHeader header{};
  uint8_t payload[kPacketBufferSize];
};

// Sends request {code, subcode, length} with its payload on `link` and reads
// one reply (maximum 2040) into `reply`. Does not call prepare. Returns 0
// when a reply arrived (its code still to be judged), else 5.
LoaderStatus requestOn(LoaderDriver& link, uint8_t code, uint8_t subcode, const uint8_t* payload,
                       uint16_t length, Packet& reply);

// requestOn followed by the judgement of the reply: 0 when its code is 'd',
// else 5 (no reply) or statusFromReply of the code. No prepare.
LoaderStatus exchangeOn(LoaderDriver& link, uint8_t code, uint8_t subcode, const uint8_t* payload,
                        uint16_t length, Packet& reply);

// The whole single-packet exchange: no link gives 1; prepare; request;
// reply. Returns 0 with the reply in `reply` when its code is 'd', else the
// status (5 when none arrived, statusFromReply of any other code).
LoaderStatus exchange(uint8_t code, const uint8_t* payload, uint16_t length, Packet& reply);

// exchange() for operations that go on over the same link: stores the
// link in *link when there is one.
LoaderStatus exchange(uint8_t code, const uint8_t* payload, uint16_t length, Packet& reply, LoaderDriver** link);

// Requests that name one handle (or index) carry its low 16 bits, big-endian.
struct HandlePayload {
  explicit HandlePayload(int32_t handle);
  uint8_t bytes[2];
};

// Copies a reply's payload into a caller's buffer and adds a NUL: 11 when
// payload and NUL do not fit in bufferSize.
LoaderStatus copyReplyText(const Packet& reply, char* buffer, uint32_t bufferSize);

// For operations without a result payload: the status of the reply.
LoaderStatus simpleRequest(uint8_t code, const uint8_t* payload = nullptr, uint16_t length = 0);

}  // namespace modhaul

#endif  // MODHAUL_API_EXCHANGE_H_
