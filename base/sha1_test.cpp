/*
 * Checks both SHA-1 paths against known digests, checks that they agree on every length up to 300
 * bytes, and checks how outLength and a negative length are handled. Each digest goes through
 * digestHex, which fills a 20-byte buffer and renders it as hex. The parameterized suite runs the
 * same vectors on both functions.
 */
#include "base/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace modhaul {
namespace {

using DigestFunction = int32_t (*)(const uint8_t*, int32_t, uint8_t*, int32_t);

// Each byte becomes two lowercase hex digits; the three-byte buffer also holds the terminator that
// snprintf writes.
std::string hex(const uint8_t* bytes, int n) {
  std::string s;
  char two[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    s += two;
  }
  return s;
}

std::string digestHex(DigestFunction digest, const std::string& message) {
  uint8_t out[20] = {};
  EXPECT_EQ(20, digest(reinterpret_cast<const uint8_t*>(message.data()),
                       static_cast<int32_t>(message.size()), out, 20));
  return hex(out, 20);
}

struct Vector {
  std::string message;
  const char* digest;
};

// FIPS 180 examples and messages at the block-padding boundaries.
const std::vector<Vector>& vectors() {
  // Lengths 55, 56 and 64 sit at padding edges: 55 bytes plus the 0x80 byte and the 8-byte length
  // fill one 64-byte block exactly, 56 bytes need a second block, and 64 bytes fill a block before
  // padding starts; the million-byte message runs through many blocks.
  static const std::vector<Vector> v = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
  };
  return v;
}

class Sha1PathTest : public ::testing::TestWithParam<DigestFunction> {};

TEST_P(Sha1PathTest, StandardVectors) {
  for (const Vector& v : vectors()) {
    EXPECT_EQ(v.digest, digestHex(GetParam(), v.message)) << "length " << v.message.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha1PathTest, ::testing::Values(&sha1Digest, &sha1DigestPortable));

// Every length across several block boundaries gives the same digest on
// both paths (the accelerated one is exercised when the CPU has it).
TEST(Sha1Test, PathsAgreeOnEveryLengthUpTo300) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (int32_t n = 0; n <= 300; ++n) {
    uint8_t a[20], b[20];
    sha1Digest(data.data(), n, a, 20);
    sha1DigestPortable(data.data(), n, b, 20);
    ASSERT_EQ(hex(a, 20), hex(b, 20)) << "length " << n;
  }
}

TEST(Sha1Test, OutLengthLimitsBytesWritten) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  struct Case {
    int32_t outLength;
    int32_t written;
  };
  // An outLength above 20 still writes only 20 bytes, and a negative outLength writes none.
  for (Case c : {Case{20, 20}, Case{8, 8}, Case{0, 0}, Case{32, 20}, Case{-1, 0}}) {
    uint8_t out[32];
    // The filler shows any byte written beyond the returned count.
    std::fill(std::begin(out), std::end(out), 0xEE);
    EXPECT_EQ(c.written, sha1Digest(abc, 3, out, c.outLength)) << c.outLength;
    EXPECT_EQ(std::string("a9993e364706816aba3e25717850c26c9cd0d89d").substr(0, 2 * c.written),
              hex(out, c.written));
    for (int i = c.written; i < 32; ++i) EXPECT_EQ(0xEE, out[i]) << "byte " << i << " overwritten";
  }
}

TEST(Sha1Test, NegativeLengthDigestsNothing) {
  uint8_t out[20];
  // Null data is accepted here because a negative length reads nothing, so the result is the
  // empty-message digest.
  sha1Digest(nullptr, -5, out, 20);
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", hex(out, 20));
}

}  // namespace
}  // namespace modhaul
