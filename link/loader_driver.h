// LoaderDriver: the abstract link through which every device operation
// reaches the handheld. The fifteen virtual operations keep their slot
// order. A transport supplies open, close, sendRaw, receiveRaw, prepare,
// reservedHook, setSpeed and the two reserved queries; the packet
// operations (readSync, handshake, receivePacket, sendControl, sendPacket,
// sendCommand) are built only on sendRaw, receiveRaw and prepare.
#ifndef MODHAUL_LINK_LOADER_DRIVER_H_
#define MODHAUL_LINK_LOADER_DRIVER_H_

#include <cstdint>

#include "base/protocol.h"

namespace modhaul {

// 4 bytes on the wire in both directions; length is little-endian there.
struct PacketHeader {
  uint8_t code;
  uint8_t subcode;
  uint16_t length;  // host order here; encoded/decoded by the packet operations
};

// The 4 wire bytes of a packet header.
void encodePacketHeader(const PacketHeader& header, uint8_t raw[4]);

class LoaderDriver {
 public:
  virtual bool open(int32_t pin, int32_t bufferSize) = 0;                  // 0
  virtual void close(bool finish) = 0;                                     // 1
  virtual bool readSync();                                                 // 2
  virtual bool handshake();                                                // 3
  virtual bool sendRaw(const uint8_t* bytes, int32_t count) = 0;           // 4
  virtual bool receiveRaw(uint8_t* buffer, int32_t count) = 0;             // 5
  virtual void prepare() = 0;                                              // 6
  virtual void reservedHook(int32_t value) = 0;                            // 7
  virtual bool setSpeed(int32_t speed) = 0;                                // 8
  virtual bool reservedQueryA() = 0;                                       // 9
  virtual bool reservedQueryB() = 0;                                       // 10
  // Reads one packet: header, then exactly header->length payload bytes.
  // A length above maxLength sends the control packet {kCmdControl,
  // kControlRefuse, 0} and fails without reading the payload.
  virtual bool receivePacket(PacketHeader* header, uint8_t* payload, int32_t maxLength);  // 11
  // Sends the header {0, subcode, 0}. Never drops queued messages: stale
  // messages are dropped only where an operation starts (prepare).
  virtual bool sendControl(int32_t subcode);                               // 12
  // Header and payload go out as two channel messages; the payload only
  // when given and header.length > 0.
  virtual bool sendPacket(const PacketHeader& header, const uint8_t* payload);  // 13
  virtual bool sendCommand(uint8_t code, uint8_t subcode);                 // 14

 protected:
  ~LoaderDriver() = default;  // lifetime is the concrete link's business
};

}  // namespace modhaul

#endif  // MODHAUL_LINK_LOADER_DRIVER_H_
