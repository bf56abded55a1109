// The answer to a handheld's password request: the caller's password text
// becomes the 20-byte PasswordDigest the device manager component sends on.
// The link keeps no password and no attempt count.
#ifndef MODHAUL_LINK_PASSWORD_H_
#define MODHAUL_LINK_PASSWORD_H_

#include <cstdint>

#include "base/password_answer.h"

namespace modhaul {

// Same shape as the exported PasswordCallback: (maximum attempts or -1,
// attempts left) -> password text, or null to give up. The text stays the
// caller's and is read at once.
using PasswordPrompt = const char* (*)(int32_t maxAttempts, int32_t attemptsLeft);

// A text of exactly 44 bytes starting with "SHA#" (case-sensitive) is the
// digest itself: 40 hex digits, high digit first, letters in either case,
// any other character counting as 0. Any other text is hashed with SHA-1
// as it stands, without its terminator.
void passwordDigestFromText(const char* text, uint8_t digest[kPasswordDigestSize]);

// Asks `prompt` and writes the digest of its answer. Returns false, with
// `digest` untouched, when the prompt gives up (null answer) or there is no
// prompt at all.
bool answerPasswordRequest(PasswordPrompt prompt, int32_t maxAttempts, int32_t attemptsLeft,
                           uint8_t digest[kPasswordDigestSize]);

}  // namespace modhaul

#endif  // MODHAUL_LINK_PASSWORD_H_
