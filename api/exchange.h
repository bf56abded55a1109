// The single-packet exchange shared by the device operations, and the map
// from a reply code to a LoaderStatus.
#ifndef MODHAUL_API_EXCHANGE_H_
#define MODHAUL_API_EXCHANGE_H_

#include <cstdint>

#include "api/modhaul.h"
#include "link/loader_driver.h"

namespace modhaul {

// A reply that arrived but breaks its request's shape (too short, a length
// past what was received, an unexpected code inside a list, a download that
// never ends or passes its limit) gets the status of a reply that never
// came: callers cannot tell the two apart, and the message says "timeout".
constexpr LoaderStatus kMalformedReply = LOADER_TIMEOUT;

// Maps a reply's code byte (the device's status) to a LoaderStatus.
LoaderStatus statusFromReply(uint8_t code);

// One packet as received: header and up to kMaxPayload payload bytes.
struct Packet {
  PacketHeader header{};
  uint8_t payload[kPacketBufferSize];
};

// Sends request {code, subcode, length} with its payload on `link` and reads
// one reply (maximum kMaxPayload) into `reply`. Does not call prepare.
// Returns LOADER_OK when a reply arrived (its code still to be judged), else
// LOADER_TIMEOUT.
LoaderStatus requestOn(LoaderDriver& link, uint8_t code, uint8_t subcode, const uint8_t* payload,
                       uint16_t length, Packet& reply);

// requestOn followed by the judgement of the reply: LOADER_OK when its code
// is kReplyDone, else LOADER_TIMEOUT (no reply) or statusFromReply of the
// code. No prepare.
LoaderStatus exchangeOn(LoaderDriver& link, uint8_t code, uint8_t subcode, const uint8_t* payload,
                        uint16_t length, Packet& reply);

// The whole single-packet exchange: no link gives LOADER_NOT_CONNECTED;
// prepare; request; reply. Returns LOADER_OK with the reply in `reply` when
// its code is kReplyDone, else the status (LOADER_TIMEOUT when none arrived,
// statusFromReply of any other code).
LoaderStatus exchange(uint8_t code, const uint8_t* payload, uint16_t length, Packet& reply);

// exchange() for operations that go on over the same link: stores the
// link in *link when there is one.
LoaderStatus exchange(uint8_t code, const uint8_t* payload, uint16_t length, Packet& reply, LoaderDriver** link);

// Requests that name one handle (or index) carry its low 16 bits, big-endian.
struct HandlePayload {
  explicit HandlePayload(int32_t handle);
  uint8_t bytes[2];
};

// Copies a reply's payload into a caller's buffer and adds a NUL:
// LOADER_BUFFER_TOO_SMALL when payload and NUL do not fit in bufferSize.
LoaderStatus copyReplyText(const Packet& reply, char* buffer, uint32_t bufferSize);

// For operations without a result payload: the status of the reply.
LoaderStatus simpleRequest(uint8_t code, const uint8_t* payload = nullptr, uint16_t length = 0);

}  // namespace modhaul

#endif  // MODHAUL_API_EXCHANGE_H_
