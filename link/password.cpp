/*
 * Turns a password text into the 20-byte digest. A 44-byte text with the "SHA#" prefix is decoded
 * from hex; every other text is hashed with sha1Digest. answerPasswordRequest asks the prompt and
 * feeds its answer through the same conversion.
 */
#include "link/password.h"

#include <cstring>
#include <limits>

#include "base/sha1.h"

namespace modhaul {
namespace {

constexpr char kDigestPrefix[] = "SHA#";
constexpr size_t kDigestPrefixLength = 4;
constexpr size_t kDigestTextLength = kDigestPrefixLength + 2 * kPasswordDigestSize;  // 44

uint8_t hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  // A non-hex character gives 0 rather than rejecting the text, so decoding always fills all 20
  // bytes.
  return 0;
}

}  // namespace

void passwordDigestFromText(const char* text, uint8_t digest[kPasswordDigestSize]) {
  size_t n = std::strlen(text);
  // A text of the wrong length or prefix falls through to hashing.
  if (n == kDigestTextLength && std::memcmp(text, kDigestPrefix, kDigestPrefixLength) == 0) {
    const char* hex = text + kDigestPrefixLength;
    for (size_t i = 0; i < kPasswordDigestSize; ++i) {
      // High digit first: "3d" gives 16*3 + 13 = 61 = 0x3d.
      digest[i] = static_cast<uint8_t>(16 * hexValue(hex[2 * i]) + hexValue(hex[2 * i + 1]));
    }
    return;
  }
  // sha1Digest counts in int32; no password comes near that, but a longer
  // text must not wrap into a negative length.
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    n = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  }
  sha1Digest(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(n), digest,
             static_cast<int32_t>(kPasswordDigestSize));
}

bool answerPasswordRequest(PasswordPrompt prompt, int32_t maxAttempts, int32_t attemptsLeft,
                           uint8_t digest[kPasswordDigestSize]) {
  if (prompt == nullptr) return false;
  const char* answer = prompt(maxAttempts, attemptsLeft);
  if (answer == nullptr) return false;
  passwordDigestFromText(answer, digest);
  return true;
}

}  // namespace modhaul
