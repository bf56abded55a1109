// Feeds arbitrary bytes to the endpoint frame reader, as a hostile peer
// would send them, in chunks of varying size through both ways of filling
// it (feed, and space/advance), and parses every frame body the client
// reads: properties and challenges. Whatever arrives, the reader must stop
// at a bad frame, never read or write outside its buffers, and hand out
// only frames whose length fits the limits; the property parser must give
// back exactly what re-encodes to the body it accepted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/frame.h"

using namespace modhaul;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void parseBody(const Frame& frame) {
  check(frame.body.size() <= kMaxFrameBody);
  std::vector<PropertyEntry> entries;
  if (parseProperties(frame.body.data(), frame.body.size(), &entries)) {
    std::vector<uint8_t> again;
    check(encodeProperties(entries, &again));
    check(again == frame.body);
  }
  Challenge challenge;
  const bool parsed = parseChallenge(frame.body.data(), frame.body.size(), &challenge);
  check(parsed == (frame.body.size() == kChallengeBodySize));
  if (parsed) {
    uint8_t body[kChallengeBodySize];
    encodeChallenge(challenge, body);
    check(std::memcmp(body, frame.body.data(), kChallengeBodySize) == 0);
  }
  if (isKnownFrameType(static_cast<uint8_t>(frame.type))) {
    frameBodySizeIsValid(frame.type, frame.body.size());
  }
}

// Reads every frame out of data, `chunk` bytes at a time (0: all at once);
// returns the frames and the reader's final status.
std::vector<Frame> readAll(const uint8_t* data, size_t size, size_t chunk, bool useFeed,
                           FrameReader::Status* last) {
  FrameReader reader;
  std::vector<Frame> frames;
  size_t at = 0;
  while (at < size && reader.status() == FrameReader::Status::kNeedMore) {
    const size_t offer = std::min(size - at, chunk == 0 ? size : chunk);
    if (useFeed) {
      const size_t used = reader.feed(data + at, offer);
      check(used <= offer);
      at += used;
    } else {
      const size_t room = reader.spaceSize();
      check(room > 0 && reader.space() != nullptr);
      const size_t n = std::min(room, offer);
      std::memcpy(reader.space(), data + at, n);
      at += n;
      reader.advance(n);
    }
    if (reader.status() == FrameReader::Status::kFrame) frames.push_back(reader.take());
  }
  *last = reader.status();
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 17;  // 0: whole input in one go
  ++data;
  --size;

  FrameReader::Status fedStatus;
  FrameReader::Status stepStatus;
  const std::vector<Frame> fed = readAll(data, size, chunk, true, &fedStatus);
  const std::vector<Frame> stepped = readAll(data, size, chunk == 0 ? 1 : chunk, false, &stepStatus);
  // How the bytes are handed over must not change what is read.
  check(fedStatus == stepStatus && fed.size() == stepped.size());
  for (size_t i = 0; i < fed.size(); ++i) {
    check(fed[i].type == stepped[i].type && fed[i].body == stepped[i].body);
    check(isKnownFrameType(static_cast<uint8_t>(fed[i].type)));
    parseBody(fed[i]);
    // A frame read re-encodes to the bytes it came from.
    std::vector<uint8_t> encoded;
    check(encodeFrame(fed[i].type, fed[i].body.data(), fed[i].body.size(), &encoded));
    FrameReader again;
    check(again.feed(encoded.data(), encoded.size()) == encoded.size());
    check(again.status() == FrameReader::Status::kFrame && again.take().body == fed[i].body);
  }
  // The whole input as one body, as a q frame's body arrives.
  std::vector<PropertyEntry> entries;
  parseProperties(data, size, &entries);
  return 0;
}
