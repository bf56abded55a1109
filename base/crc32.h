// CRC-32 with the reflected polynomial 0xEDB88320 (the checksum of ZIP).
#ifndef MODHAUL_BASE_CRC32_H_
#define MODHAUL_BASE_CRC32_H_

#include <cstdint>

namespace modhaul {

// Runs `crc` over data[0..length) and returns it; a length of 0 or less
// returns `crc` unchanged. No inversion is applied inside: the usual CRC-32
// of a buffer is ~crc32Update(0xFFFFFFFF, data, length).
// Uses carry-less multiplication when the CPU has it.
uint32_t crc32Update(uint32_t crc, const uint8_t* data, int32_t length);

// The same on the table path only (tests and benchmarks compare the two).
uint32_t crc32UpdatePortable(uint32_t crc, const uint8_t* data, int32_t length);

}  // namespace modhaul

#endif  // MODHAUL_BASE_CRC32_H_
