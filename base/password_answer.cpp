/*
 * Builds the 36-byte input, nonce then digest, on the stack and hashes it with SHA-1 into the
 * caller's 20-byte answer.
 */
#include "base/password_answer.h"

#include <cstring>

#include "base/sha1.h"

namespace modhaul {

void passwordAnswer(const uint8_t nonce[kPasswordNonceSize], const uint8_t digest[kPasswordDigestSize],
                    uint8_t answer[kPasswordDigestSize]) {
  uint8_t input[kPasswordNonceSize + kPasswordDigestSize];
  std::memcpy(input, nonce, kPasswordNonceSize);
  std::memcpy(input + kPasswordNonceSize, digest, kPasswordDigestSize);
  sha1Digest(input, sizeof input, answer, static_cast<int32_t>(kPasswordDigestSize));
}

}  // namespace modhaul
