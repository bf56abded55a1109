/*
 * Checks the password conversion against sha1Digest called directly, and checks the prompt path
 * through a recording prompt. digestOf runs the code under test, while sha1Of hashes the same
 * bytes independently for comparison.
 */
#include "link/password.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "base/sha1.h"

namespace modhaul {
namespace {

using Digest = std::array<uint8_t, kPasswordDigestSize>;

Digest digestOf(const std::string& text) {
  Digest d{};
  passwordDigestFromText(text.c_str(), d.data());
  return d;
}

Digest sha1Of(const std::string& text) {
  Digest d{};
  sha1Digest(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()),
             d.data(), static_cast<int32_t>(kPasswordDigestSize));
  return d;
}

const std::string kHex = "00112233445566778899aabbccddeeff0a1b2c3d";
const Digest kHexBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                          0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x0a, 0x1b, 0x2c, 0x3d};

TEST(PasswordDigest, DigestTextIsDecodedInEitherCase) {
  EXPECT_EQ(digestOf("SHA#" + kHex), kHexBytes);
  std::string upper = kHex;
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(digestOf("SHA#" + upper), kHexBytes);
}

TEST(PasswordDigest, NonHexDigitCountsAsZero) {
  // "g" in the high half of byte 0 and "z" in the low half of byte 19.
  std::string text = "SHA#g0" + kHex.substr(2, 36) + "3z";
  Digest expected = kHexBytes;
  expected[0] = 0x00;
  expected[19] = 0x30;
  EXPECT_EQ(digestOf(text), expected);
  // Not hexadecimal at all: still decoded, never hashed.
  EXPECT_EQ(digestOf("SHA#" + std::string(40, '?')), Digest{});
}

TEST(PasswordDigest, OtherTextsAreHashedAsTheyStand) {
  // Each case misses either the 44-byte length or the exact "SHA#" prefix, so each must equal
  // plain SHA-1 of its bytes.
  const std::string cases[] = {
      "",                               // the standard digest of the empty message
      "secret",
      "SHA#" + kHex.substr(0, 39),      // 43 characters
      "SHA#" + kHex + "0",              // 45 characters
      "sha#" + kHex,                    // prefix in lower case
      "SHA " + kHex,                    // 44 characters, wrong prefix
      "Secret With Spaces And Ümlauts",  // bytes as they are, no case change
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(digestOf(text), sha1Of(text));
  }
  const Digest empty = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                        0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
  // Comparing against fixed bytes checks the hash itself, not only agreement between the two
  // hashing paths.
  EXPECT_EQ(digestOf(""), empty);
}

// The static fields hold the last numbers the prompt received and the answer it gives. They are
// shared across tests, so each test sets answer first.
struct PromptLog {
  static inline int32_t max = 0;
  static inline int32_t left = 0;
  static inline const char* answer = nullptr;
  static const char* prompt(int32_t m, int32_t l) {
    max = m;
    left = l;
    return answer;
  }
};

TEST(PasswordAnswer, PassesBothNumbersAndWritesTheDigest) {
  PromptLog::answer = "secret";
  Digest d{};
  ASSERT_TRUE(answerPasswordRequest(&PromptLog::prompt, 10, 7, d.data()));
  EXPECT_EQ(PromptLog::max, 10);
  EXPECT_EQ(PromptLog::left, 7);
  EXPECT_EQ(d, sha1Of("secret"));
}

TEST(PasswordAnswer, GivingUpLeavesTheBufferUntouched) {
  PromptLog::answer = nullptr;
  Digest d;
  // Filling the buffer with 0xA5 makes any write visible. Both the null answer and the missing
  // prompt must leave it as it was.
  d.fill(0xA5);
  EXPECT_FALSE(answerPasswordRequest(&PromptLog::prompt, -1, 3, d.data()));
  EXPECT_FALSE(answerPasswordRequest(nullptr, -1, 3, d.data()));
  Digest untouched;
  untouched.fill(0xA5);
  EXPECT_EQ(d, untouched);
}

}  // namespace
}  // namespace modhaul
