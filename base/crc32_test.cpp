/*
 * Checks both CRC-32 paths: the usual checksums, the raw register with no inversion inside,
 * lengths of zero or below, agreement with a bit-at-a-time reference at every length and
 * alignment, and resuming across split runs.
 */
#include "base/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace modhaul {
namespace {

uint32_t crcOf(const std::string& s) {
  // Starting the register at all ones and complementing the result gives the usual CRC-32, so
  // "123456789" comes out as 0xCBF43926.
  return ~crc32Update(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(s.size()));
}

// Bit at a time, straight from the polynomial: an independent reference.
uint32_t bitwiseCrc(uint32_t crc, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Each byte is XORed into the low end and shifted out one bit at a time, folding in the
    // polynomial when the dropped bit is 1; no tables are shared with the code under test.
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

TEST(Crc32Test, KnownChecksums) {
  struct Case {
    std::string data;
    uint32_t crc;
  };
  // The empty string gives 0: the register stays 0xFFFFFFFF and its complement is 0.
  for (const Case& c : {Case{"", 0x00000000}, Case{"abc", 0x352441C2}, Case{"123456789", 0xCBF43926},
                        Case{"The quick brown fox jumps over the lazy dog", 0x414FA339}}) {
    EXPECT_EQ(c.crc, crcOf(c.data)) << c.data;
  }
}

TEST(Crc32Test, NoInversionInside) {
  // The group image checksum uses the raw register: the complement of the usual CRC.
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(~0xCBF43926u, crc32Update(0xFFFFFFFF, digits, 9));
}

TEST(Crc32Test, EmptyOrNegativeLengthLeavesCrcUnchanged) {
  const uint8_t byte = 0x55;
  EXPECT_EQ(0x12345678u, crc32Update(0x12345678, &byte, 0));
  EXPECT_EQ(0x12345678u, crc32Update(0x12345678, &byte, -7));
  // With a length of 0 the buffer is never read, so a null pointer is allowed.
  EXPECT_EQ(0x12345678u, crc32Update(0x12345678, nullptr, 0));
}

using CrcFunction = uint32_t (*)(uint32_t, const uint8_t*, int32_t);

class Crc32PathTest : public ::testing::TestWithParam<CrcFunction> {};

// Every length and start alignment around the 8-, 16- and 64-byte strides
// agrees with the bitwise reference, from any starting register.
TEST_P(Crc32PathTest, MatchesBitwiseReferenceAtEveryLengthAndAlignment) {
  std::vector<uint8_t> data(600);
  // The i >> 7 term shifts the pattern every 128 bytes, so the 256-byte cycle of i * 37 does not
  // repeat exactly.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11 + (i >> 7));
  for (uint32_t start : {0xFFFFFFFFu, 0u, 0x12345678u}) {
    for (size_t offset = 0; offset < 16; ++offset) {
      // Lengths below 64 stay on the table path; longer ones reach the folding path with every
      // remainder modulo 16, and offsets 0 to 15 move the 16-byte loads across every alignment.
      for (size_t n = 0; n + offset <= 300; ++n) {
        ASSERT_EQ(bitwiseCrc(start, data.data() + offset, n),
                  GetParam()(start, data.data() + offset, static_cast<int32_t>(n)))
            << "offset " << offset << " length " << n;
      }
    }
  }
  // For 600 bytes, 592 are folded (the first 64, eight 64-byte strides, one 16-byte step) and the
  // last 8 go through the tables.
  EXPECT_EQ(bitwiseCrc(0xFFFFFFFF, data.data(), 600), GetParam()(0xFFFFFFFF, data.data(), 600));
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc32PathTest, ::testing::Values(&crc32Update, &crc32UpdatePortable));

TEST(Crc32Test, SplitRunsAgree) {
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  const uint32_t whole = crc32Update(0xFFFFFFFF, data.data(), 200);
  for (int32_t split = 0; split <= 200; split += 13) {
    // Resuming from a partial register must give the whole run's result; splits from 0 to 195
    // leave runs both below and above 64 bytes.
    EXPECT_EQ(whole, crc32Update(crc32Update(0xFFFFFFFF, data.data(), split), data.data() + split, 200 - split));
  }
}

}  // namespace
}  // namespace modhaul
