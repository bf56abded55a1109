/*
 * Encodes and decodes the frames of the endpoint protocol. encodeFrame writes a 5-byte header, the
 * little-endian length counting the type byte, followed by the body. FrameReader is a state
 * machine that fills header_ first and then frame_.body, checking length and type when the header
 * completes. It stays in a failed status until it is rebuilt, and take() resets it for the next
 * frame. The property and challenge functions convert frame bodies to and from structs.
 */
#include "platform/frame.h"

#include <algorithm>
#include <cstring>

#include "base/wire.h"

namespace modhaul {

const char* frameErrorText(FrameReader::Status status) {
  // Only the two error statuses have texts; kNeedMore and kFrame fall through to "no frame error".
  switch (status) {
    case FrameReader::Status::kBadLength:
      return "frame length out of range";
    case FrameReader::Status::kUnknownType:
      return "unknown frame type";
    case FrameReader::Status::kNeedMore:
    case FrameReader::Status::kFrame:
      break;
  }
  return "no frame error";
}

bool isKnownFrameType(uint8_t type) {
  // FrameType has a fixed uint8_t base, so every byte converts to it; bytes that match no
  // enumerator take the false path.
  switch (static_cast<FrameType>(type)) {
    case FrameType::kQuery:
    case FrameType::kProperties:
    case FrameType::kOpen:
    case FrameType::kChallenge:
    case FrameType::kAnswer:
    case FrameType::kGiveUp:
    case FrameType::kOpened:
    case FrameType::kRefused:
    case FrameType::kData:
    case FrameType::kClose:
    case FrameType::kClosed:
    case FrameType::kFinish:
    case FrameType::kFinished:
      return true;
  }
  return false;
}

bool frameBodySizeIsValid(FrameType type, size_t size) {
  // The overall limit comes first, so a D body of kMaxChannelMessage (65536) passes it as well,
  // being exactly kMaxFrameBody.
  if (size > kMaxFrameBody) return false;
  switch (type) {
    case FrameType::kChallenge:
      return size == kChallengeBodySize;
    case FrameType::kAnswer:
      return size == kAnswerBodySize;
    case FrameType::kData:
      return size >= 1 && size <= kMaxChannelMessage;
    case FrameType::kProperties:
    case FrameType::kOpen:
    case FrameType::kRefused:
      return true;
    case FrameType::kQuery:
    case FrameType::kGiveUp:
    case FrameType::kOpened:
    case FrameType::kClose:
    case FrameType::kClosed:
    case FrameType::kFinish:
    case FrameType::kFinished:
      return size == 0;
  }
  return false;
}

void encodeFrameHeader(FrameType type, size_t bodySize, uint8_t* header) {
  // The length counts the type byte: a body of 3 bytes gives length 4, and an empty body gives 1.
  writeLE32(header, static_cast<uint32_t>(bodySize + 1));
  header[4] = static_cast<uint8_t>(type);
}

bool encodeFrame(FrameType type, const uint8_t* body, size_t bodySize, std::vector<uint8_t>* out) {
  // The check comes before resize, so out is unchanged on failure.
  if (bodySize > kMaxFrameBody) return false;
  const size_t start = out->size();
  out->resize(start + kFrameHeaderSize + bodySize);
  encodeFrameHeader(type, bodySize, out->data() + start);
  // Skipping memcpy for an empty body lets callers pass a null body.
  if (bodySize > 0) std::memcpy(out->data() + start + kFrameHeaderSize, body, bodySize);
  return true;
}

// ---- FrameReader -------------------------------------------------------

uint8_t* FrameReader::space() {
  if (status_ != Status::kNeedMore) return nullptr;
  // Header bytes are taken before any body byte. The header is asked for only up to its 5 bytes,
  // so no read reaches into the next frame.
  if (headerGot_ < kFrameHeaderSize) return header_ + headerGot_;
  return frame_.body.data() + bodyGot_;
}

size_t FrameReader::spaceSize() const {
  if (status_ != Status::kNeedMore) return 0;
  if (headerGot_ < kFrameHeaderSize) return kFrameHeaderSize - headerGot_;
  return frame_.body.size() - bodyGot_;
}

FrameReader::Status FrameReader::advance(size_t n) {
  if (status_ != Status::kNeedMore) return status_;
  if (headerGot_ < kFrameHeaderSize) {
    headerGot_ += std::min(n, kFrameHeaderSize - headerGot_);
    if (headerGot_ < kFrameHeaderSize) return status_;
    const uint32_t length = readLE32(header_);
    // Length counts type plus body, so 0 cannot even hold the type; 65538 and up would make the
    // body exceed kMaxFrameBody.
    if (length == 0 || length > kMaxFrameLength) return status_ = Status::kBadLength;
    if (!isKnownFrameType(header_[4])) return status_ = Status::kUnknownType;
    frame_.type = static_cast<FrameType>(header_[4]);
    // Length 1 gives an empty body: bodyGot_ already equals its size, so the check below completes
    // the frame with the header alone.
    frame_.body.resize(length - 1);
    bodyGot_ = 0;
  } else {
    // The body is filled only up to its resized size, so bytes past the frame are never counted.
    bodyGot_ += std::min(n, frame_.body.size() - bodyGot_);
  }
  // Reached both on header completion and on body bytes; while the body is short, the status stays
  // kNeedMore.
  if (bodyGot_ == frame_.body.size()) status_ = Status::kFrame;
  return status_;
}

size_t FrameReader::feed(const uint8_t* data, size_t size) {
  size_t used = 0;
  while (status_ == Status::kNeedMore && used < size) {
    // spaceSize() stops each copy at the header or body boundary, so feed never consumes bytes of
    // the next frame; the caller resubmits the rest after take().
    const size_t n = std::min(spaceSize(), size - used);
    std::memcpy(space(), data + used, n);
    used += n;
    advance(n);
  }
  return used;
}

Frame FrameReader::take() {
  Frame out = std::move(frame_);
  // The moved-from frame_ is reset explicitly so the next header's resize starts from an empty
  // body.
  frame_ = Frame{};
  headerGot_ = 0;
  bodyGot_ = 0;
  status_ = Status::kNeedMore;
  return out;
}

// ---- Bodies ------------------------------------------------------------

bool encodeProperties(const std::vector<PropertyEntry>& entries, std::vector<uint8_t>* body) {
  size_t total = 0;
  for (const PropertyEntry& e : entries) {
    // The first pass only validates and adds up sizes, so *body is left untouched when it returns
    // false.
    if (e.name.size() > 0xFFFF || e.value.size() > 0xFFFF) return false;
    // Each entry costs two 2-byte lengths plus its texts: {"ZKPIN", "42"} is 4 + 5 + 2 = 11 bytes.
    total += 4 + e.name.size() + e.value.size();
  }
  if (total > kMaxFrameBody) return false;
  body->clear();
  body->reserve(total);
  const auto putText = [body](const std::string& text) {
    uint8_t length[2];
    writeLE16(length, static_cast<uint32_t>(text.size()));
    body->insert(body->end(), length, length + 2);
    body->insert(body->end(), text.begin(), text.end());
  };
  for (const PropertyEntry& e : entries) {
    putText(e.name);
    putText(e.value);
  }
  return true;
}

bool parseProperties(const uint8_t* body, size_t size, std::vector<PropertyEntry>* entries) {
  entries->clear();
  size_t at = 0;
  const auto getText = [&](std::string* text) {
    // Since at never passes size, size - at cannot wrap; fewer than 2 bytes left means a cut-off
    // length.
    if (size - at < 2) return false;
    const size_t length = readLE16(body + at);
    at += 2;
    if (size - at < length) return false;
    text->assign(reinterpret_cast<const char*>(body + at), length);
    at += length;
    return true;
  };
  // An empty body adds no entry and returns true; a truncated entry returns false after the
  // entries before it were pushed.
  while (at < size) {
    PropertyEntry e;
    if (!getText(&e.name) || !getText(&e.value)) return false;
    entries->push_back(std::move(e));
  }
  return true;
}

void encodeChallenge(const Challenge& challenge, uint8_t body[kChallengeBodySize]) {
  // Signed counts go out as their two's-complement bits, so -1 becomes FF FF FF FF.
  writeLE32(body, static_cast<uint32_t>(challenge.maxAttempts));
  writeLE32(body + 4, static_cast<uint32_t>(challenge.attemptsLeft));
  std::memcpy(body + 8, challenge.nonce, kNonceSize);
}

bool parseChallenge(const uint8_t* body, size_t size, Challenge* challenge) {
  // The size must match exactly; the layout has no optional fields.
  if (size != kChallengeBodySize) return false;
  challenge->maxAttempts = static_cast<int32_t>(readLE32(body));
  challenge->attemptsLeft = static_cast<int32_t>(readLE32(body + 4));
  std::memcpy(challenge->nonce, body + 8, kNonceSize);
  return true;
}

}  // namespace modhaul
