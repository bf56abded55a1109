// SHA-1 (FIPS 180) over a whole buffer at once.
#ifndef MODHAUL_BASE_SHA1_H_
#define MODHAUL_BASE_SHA1_H_

#include <cstdint>

namespace modhaul {

// Writes the first min(outLength, 20) digest bytes of data[0..length) to
// out and returns that number. Keeps no state and allocates nothing.
// A negative length digests nothing; a negative outLength writes nothing.
// Uses the CPU's SHA instructions when it has them.
int32_t sha1Digest(const uint8_t* data, int32_t length, uint8_t* out, int32_t outLength);

// The same digest on the portable path only (tests and benchmarks compare
// the two paths).
int32_t sha1DigestPortable(const uint8_t* data, int32_t length, uint8_t* out, int32_t outLength);

// True when sha1Digest runs on the CPU's SHA instructions.
bool sha1HasAcceleratedPath();

}  // namespace modhaul

#endif  // MODHAUL_BASE_SHA1_H_
