// The answer to a handheld's password challenge: SHA-1 of the challenge's
// nonce followed by the SHA-1 digest of the password. The desktop computes
// it from the digest its caller gives; the handheld from the digest it
// stores. Neither side ever sends the digest itself.
#ifndef MODHAUL_BASE_PASSWORD_ANSWER_H_
#define MODHAUL_BASE_PASSWORD_ANSWER_H_

#include <cstddef>
#include <cstdint>

namespace modhaul {

inline constexpr size_t kPasswordNonceSize = 16;
inline constexpr size_t kPasswordDigestSize = 20;

// Writes the 20-byte answer for `nonce` and the password's `digest`.
void passwordAnswer(const uint8_t nonce[kPasswordNonceSize], const uint8_t digest[kPasswordDigestSize],
                    uint8_t answer[kPasswordDigestSize]);

}  // namespace modhaul

#endif  // MODHAUL_BASE_PASSWORD_ANSWER_H_
