/*
 * Unit tests for the frame codec. They cover the encoded byte layout, the size limits, and
 * FrameReader decoding frames fed byte by byte or through space()/advance(). Other tests check
 * rejection of bad headers and the errors it then keeps, body-size rules per type, and round trips
 * of property and challenge bodies, including truncated input and oversized texts.
 */
#include "platform/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace modhaul {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a bare header from any length and type byte, including values encodeFrame would never
// produce, such as 0 or 0xFFFFFFFF.
Bytes header(uint32_t length, uint8_t type) {
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24), type};
}

TEST(FrameTest, EncodeWritesLittleEndianLengthTypeAndBody) {
  Bytes out;
  const Bytes body = {1, 2, 3};
  ASSERT_TRUE(encodeFrame(FrameType::kData, body.data(), body.size(), &out));
  EXPECT_EQ(out, (Bytes{4, 0, 0, 0, 'D', 1, 2, 3}));
  ASSERT_TRUE(encodeFrame(FrameType::kQuery, nullptr, 0, &out));  // appends
  EXPECT_EQ(out.size(), 8u + 5u);
  EXPECT_EQ(Bytes(out.begin() + 8, out.end()), (Bytes{1, 0, 0, 0, 'Q'}));
}

TEST(FrameTest, EncodeRefusesOversizedBody) {
  Bytes out;
  const Bytes big(kMaxFrameBody + 1);
  EXPECT_FALSE(encodeFrame(FrameType::kData, big.data(), big.size(), &out));
  EXPECT_TRUE(out.empty());
  const Bytes largest(kMaxFrameBody);
  EXPECT_TRUE(encodeFrame(FrameType::kProperties, largest.data(), largest.size(), &out));
  EXPECT_EQ(out.size(), kFrameHeaderSize + kMaxFrameBody);
}

TEST(FrameReaderTest, DecodesEveryTypeFedByteByByte) {
  const FrameType types[] = {FrameType::kQuery,   FrameType::kProperties, FrameType::kOpen,
                             FrameType::kChallenge, FrameType::kAnswer,   FrameType::kGiveUp,
                             FrameType::kOpened,  FrameType::kRefused,    FrameType::kData,
                             FrameType::kClose,   FrameType::kClosed,     FrameType::kFinish,
                             FrameType::kFinished};
  Bytes stream;
  for (FrameType t : types) {
    // Body length is the type's value mod 5: 'Q' (81) gets 1 byte and 'K' (75) none. The reader
    // checks only length and type, not frameBodySizeIsValid, so such sizes decode.
    const Bytes body(static_cast<size_t>(t) % 5, static_cast<uint8_t>(t));
    encodeFrame(t, body.data(), body.size(), &stream);
  }
  FrameReader reader;
  std::vector<Frame> frames;
  for (uint8_t byte : stream) {
    ASSERT_EQ(reader.feed(&byte, 1), 1u);
    if (reader.status() == FrameReader::Status::kFrame) frames.push_back(reader.take());
    // After each byte, either the frame was taken, which resets the status, or more is needed; any
    // error status stops the test here.
    ASSERT_EQ(reader.status(), FrameReader::Status::kNeedMore);
  }
  ASSERT_EQ(frames.size(), std::size(types));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].type, types[i]);
    EXPECT_EQ(frames[i].body, Bytes(static_cast<size_t>(types[i]) % 5, static_cast<uint8_t>(types[i])));
  }
}

TEST(FrameReaderTest, SpaceNeverReachesPastTheCurrentFrame) {
  Bytes stream;
  const Bytes a = {9, 9, 9}, b = {7};
  encodeFrame(FrameType::kData, a.data(), a.size(), &stream);
  encodeFrame(FrameType::kData, b.data(), b.size(), &stream);
  FrameReader reader;
  size_t at = 0;
  std::vector<Bytes> bodies;
  while (at < stream.size()) {
    // Copying only spaceSize() bytes splits the stream at each frame boundary. ASSERT_GT checks
    // spaceSize() is never 0 while more input remains.
    const size_t n = std::min(reader.spaceSize(), stream.size() - at);
    ASSERT_GT(n, 0u);
    std::copy_n(stream.begin() + static_cast<long>(at), n, reader.space());
    at += n;
    if (reader.advance(n) == FrameReader::Status::kFrame) bodies.push_back(reader.take().body);
  }
  EXPECT_EQ(bodies, (std::vector<Bytes>{a, b}));
}

TEST(FrameReaderTest, RejectsBadLengthsAndUnknownTypes) {
  struct Case {
    const char* name;
    Bytes bytes;
    FrameReader::Status expected;
  };
  const Case cases[] = {
      {"length 0", header(0, 'D'), FrameReader::Status::kBadLength},
      {"length 65538", header(65538, 'D'), FrameReader::Status::kBadLength},
      {"length 0xFFFFFFFF", header(0xFFFFFFFFu, 'D'), FrameReader::Status::kBadLength},
      {"unknown type", header(1, 'W'), FrameReader::Status::kUnknownType},
      {"type 0", header(3, 0), FrameReader::Status::kUnknownType},
      {"length 65537 accepted", header(65537, 'D'), FrameReader::Status::kNeedMore},
      {"length 1 is a whole frame", header(1, 'Y'), FrameReader::Status::kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    reader.feed(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(reader.status(), c.expected);
    if (c.expected == FrameReader::Status::kBadLength ||
        c.expected == FrameReader::Status::kUnknownType) {
      // A failed reader offers no space and consumes nothing more, so a caller's loop cannot push
      // it past the error.
      EXPECT_EQ(reader.spaceSize(), 0u);  // stays failed
      const uint8_t more = 0;
      EXPECT_EQ(reader.feed(&more, 1), 0u);
    }
  }
}

TEST(FrameTest, BodySizeRules) {
  struct Case {
    FrameType type;
    size_t size;
    bool valid;
  };
  const Case cases[] = {
      {FrameType::kQuery, 0, true},           {FrameType::kQuery, 1, false},
      {FrameType::kOpened, 0, true},          {FrameType::kClosed, 2, false},
      {FrameType::kFinished, 0, true},        {FrameType::kChallenge, 24, true},
      {FrameType::kChallenge, 23, false},     {FrameType::kAnswer, 20, true},
      {FrameType::kAnswer, 21, false},        {FrameType::kData, 0, false},
      {FrameType::kData, 1, true},            {FrameType::kData, 65536, true},
      {FrameType::kData, 65537, false},       {FrameType::kRefused, 0, true},
      {FrameType::kProperties, 0, true},      {FrameType::kOpen, 11, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frameBodySizeIsValid(c.type, c.size), c.valid)
        << static_cast<char>(c.type) << " size " << c.size;
  }
}

TEST(PropertiesTest, RoundTripAndWireLayout) {
  const std::vector<PropertyEntry> entries = {{"ZKPIN", "42"}, {"Model", ""}, {"", "x"}};
  Bytes body;
  ASSERT_TRUE(encodeProperties(entries, &body));
  // The first 11 bytes are the first entry: length 5, "ZKPIN", length 2, "42".
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 11),
            (Bytes{5, 0, 'Z', 'K', 'P', 'I', 'N', 2, 0, '4', '2'}));
  std::vector<PropertyEntry> parsed;
  ASSERT_TRUE(parseProperties(body.data(), body.size(), &parsed));
  ASSERT_EQ(parsed.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parsed[i].name, entries[i].name);
    EXPECT_EQ(parsed[i].value, entries[i].value);
  }
  // A null pointer with size 0 is accepted, because the parse loop never runs.
  ASSERT_TRUE(parseProperties(nullptr, 0, &parsed));
  EXPECT_TRUE(parsed.empty());
}

TEST(PropertiesTest, TruncatedEntriesAreRejected) {
  const Bytes cases[] = {
      {5},                          // half a length
      {5, 0, 'Z', 'K'},             // name cut short
      {1, 0, 'A'},                  // no value length
      {1, 0, 'A', 3, 0, 'x'},       // value cut short
  };
  for (const Bytes& body : cases) {
    std::vector<PropertyEntry> parsed;
    EXPECT_FALSE(parseProperties(body.data(), body.size(), &parsed)) << body.size();
  }
  // The first entry ("A", "b") parses, and the trailing 9 is half a length, so the parse fails
  // with one entry kept.
  Bytes partial = {1, 0, 'A', 1, 0, 'b', 9};
  std::vector<PropertyEntry> parsed;
  EXPECT_FALSE(parseProperties(partial.data(), partial.size(), &parsed));
  ASSERT_EQ(parsed.size(), 1u);  // entries before the bad one are kept
}

TEST(PropertiesTest, OversizedTextsAreRefused) {
  Bytes body;
  EXPECT_FALSE(encodeProperties({{std::string(65536, 'n'), "v"}}, &body));
  // Each text fits in 16 bits, but the total is 4 + 1 + 65534 = 65539, above kMaxFrameBody
  // (65536).
  EXPECT_FALSE(encodeProperties({{"a", std::string(65534, 'v')}}, &body));  // body > 65536
}

TEST(ChallengeTest, RoundTripWithNegativeMaximum) {
  Challenge c;
  c.maxAttempts = -1;
  c.attemptsLeft = 7;
  for (size_t i = 0; i < kNonceSize; ++i) c.nonce[i] = static_cast<uint8_t>(i * 11);
  uint8_t body[kChallengeBodySize];
  encodeChallenge(c, body);
  // Signed -1 encodes as all-ones bytes and 7 as 7, 0, 0, 0, both little-endian.
  EXPECT_EQ(Bytes(body, body + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}));
  Challenge back;
  ASSERT_TRUE(parseChallenge(body, sizeof body, &back));
  EXPECT_EQ(back.maxAttempts, -1);
  EXPECT_EQ(back.attemptsLeft, 7);
  EXPECT_EQ(Bytes(back.nonce, back.nonce + kNonceSize), Bytes(c.nonce, c.nonce + kNonceSize));
  // One byte short of kChallengeBodySize is refused, because parseChallenge requires the exact
  // size.
  EXPECT_FALSE(parseChallenge(body, sizeof body - 1, &back));
}

}  // namespace
}  // namespace modhaul
