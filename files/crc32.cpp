#include "files/crc32.h"

#include <array>
#include <cstddef>

namespace modhaul {
namespace {

// Slicing-by-8 tables: tables[0] is the standard reflected table of
// 0xEDB88320; tables[k][n] is the CRC of byte n followed by k zero bytes,
// so eight bytes are folded in with eight independent lookups.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}

constexpr Tables tables = makeTables();
static_assert(tables[0][1] == 0x77073096u && tables[0][255] == 0x2D02EF8Du);

inline uint32_t loadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

uint32_t crc32Update(uint32_t crc, const uint8_t* data, int32_t length) {
  if (length <= 0) return crc;
  size_t n = static_cast<size_t>(length);
  while (n >= 8) {
    const uint32_t lo = loadLE32(data) ^ crc;
    const uint32_t hi = loadLE32(data + 4);
    crc = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^
          tables[4][lo >> 24] ^ tables[3][hi & 0xFF] ^ tables[2][(hi >> 8) & 0xFF] ^
          tables[1][(hi >> 16) & 0xFF] ^ tables[0][hi >> 24];
    data += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ tables[0][(crc ^ *data++) & 0xFF];
  return crc;
}

}  // namespace modhaul
