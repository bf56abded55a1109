// Building reply payloads: big-endian integers appended to byte buffers.
#ifndef MODHAUL_HANDHELD_PAYLOAD_H_
#define MODHAUL_HANDHELD_PAYLOAD_H_

#include <cstdint>
#include <vector>

#include "base/wire.h"

namespace modhaul::handheld {

using Bytes = std::vector<uint8_t>;

// Appends value as two big-endian bytes, written by writeBE16 into a local buffer first: 0x1234
// adds 0x12 then 0x34.
inline void appendBE16(Bytes& out, uint32_t value) {
  uint8_t b[2];
  writeBE16(b, value);
  out.insert(out.end(), b, b + 2);
}

// As appendBE16 with four bytes: 0x01020304 appends 01 02 03 04.
inline void appendBE32(Bytes& out, uint32_t value) {
  uint8_t b[4];
  writeBE32(b, value);
  out.insert(out.end(), b, b + 4);
}

// A new payload holding just one 16-bit field, as in a handle reply.
inline Bytes be16(uint32_t value) {
  Bytes out;
  appendBE16(out, value);
  return out;
}

// A new payload holding one 32-bit field, as in the size that opens a download.
inline Bytes be32(uint32_t value) {
  Bytes out;
  appendBE32(out, value);
  return out;
}

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_PAYLOAD_H_
