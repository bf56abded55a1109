// SHA-1 (FIPS 180) over a whole buffer at once.
#ifndef MODHAUL_LINK_SHA1_H_
#define MODHAUL_LINK_SHA1_H_

#include <cstdint>

namespace modhaul {

// Writes the first min(outLength, 20) digest bytes of data[0..length) to
// out and returns that number. Keeps no state and allocates nothing.
int32_t sha1Digest(const uint8_t* data, int32_t length, uint8_t* out, int32_t outLength);

}  // namespace modhaul

#endif  // MODHAUL_LINK_SHA1_H_
