// Frames of the device endpoint protocol. Every byte on an endpoint socket,
// in both directions, belongs to a frame:
//   u32 length (little-endian; bytes that follow: type + body, 1..65537)
//   u8  type
//   body (length - 1 bytes)
// Integers in bodies are little-endian; texts are UTF-8 without terminator.
#ifndef MODHAUL_PLATFORM_FRAME_H_
#define MODHAUL_PLATFORM_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/password_answer.h"

namespace modhaul {

enum class FrameType : uint8_t {
  kQuery = 'Q',       // client: ask for the properties (empty)
  kProperties = 'q',  // endpoint: properties body
  kOpen = 'O',        // client: channel name
  kChallenge = 'K',   // endpoint: i32 max attempts, i32 attempts left, 16-byte nonce
  kAnswer = 'A',      // client: 20 bytes SHA-1(nonce || password digest)
  kGiveUp = 'X',      // client: challenge given up (empty)
  kOpened = 'Y',      // endpoint: channel open (empty)
  kRefused = 'N',     // endpoint: reason text
  kData = 'D',        // both: one channel message, 1..65536 bytes
  kClose = 'C',       // client: close the channel (empty)
  kClosed = 'Z',      // endpoint: channel closed (empty)
  kFinish = 'F',      // client: finish the device session (empty)
  kFinished = 'f',    // endpoint: answer to F (empty)
};

inline constexpr size_t kFrameHeaderSize = 5;  // length + type
inline constexpr uint32_t kMaxFrameLength = 65537;
inline constexpr size_t kMaxFrameBody = kMaxFrameLength - 1;
inline constexpr size_t kMaxChannelMessage = 65536;
inline constexpr size_t kNonceSize = kPasswordNonceSize;
inline constexpr size_t kChallengeBodySize = 8 + kNonceSize;
inline constexpr size_t kAnswerBodySize = kPasswordDigestSize;

bool isKnownFrameType(uint8_t type);

// Whether a body of `size` bytes is well formed for `type`: empty for the
// signal frames, 24 bytes for K, 20 for A, 1..65536 for D, any size up to
// the limit for q, O and N. A known type is assumed.
bool frameBodySizeIsValid(FrameType type, size_t size);

// Writes the 5-byte header of a frame with a body of bodySize bytes.
// bodySize must be at most kMaxFrameBody.
void encodeFrameHeader(FrameType type, size_t bodySize, uint8_t* header);

// Appends a whole frame to out. Returns false (out unchanged) when the body
// is longer than kMaxFrameBody.
bool encodeFrame(FrameType type, const uint8_t* body, size_t bodySize, std::vector<uint8_t>* out);

struct Frame {
  FrameType type = FrameType::kData;
  std::vector<uint8_t> body;
};

// Incremental frame decoder that lets the caller read straight into the
// frame: ask space() for where the next bytes go, read at most that many
// there, and report them with advance(). Bytes already in memory can be
// handed over with feed(). After kFrame, take() the frame before going on;
// after an error the reader stays failed (the connection is to be closed).
class FrameReader {
 public:
  enum class Status {
    kNeedMore,     // the frame is not complete yet
    kFrame,        // a complete frame is ready for take()
    kBadLength,    // length 0 or above 65537
    kUnknownType,  // type byte not in FrameType
  };

  // Where the next bytes are to be written, and how many at most (never 0
  // while the status is kNeedMore). Never reads past the current frame.
  uint8_t* space();
  size_t spaceSize() const;
  // n bytes were written at space(); n <= spaceSize().
  Status advance(size_t n);
  // Copies bytes in until a frame is complete or an error occurs; returns
  // how many bytes it consumed. Check status() afterwards.
  size_t feed(const uint8_t* data, size_t size);

  Status status() const { return status_; }
  // No byte of the next frame has been taken yet.
  bool atFrameStart() const { return status_ == Status::kNeedMore && headerGot_ == 0; }
  // Hands out the completed frame and starts on the next.
  Frame take();

 private:
  Status status_ = Status::kNeedMore;
  uint8_t header_[kFrameHeaderSize] = {};
  size_t headerGot_ = 0;
  Frame frame_;
  size_t bodyGot_ = 0;
};

// What a failed reader status means, for error descriptions.
const char* frameErrorText(FrameReader::Status status);

// ---- Bodies ------------------------------------------------------------

struct PropertyEntry {
  std::string name;   // UTF-8
  std::string value;  // UTF-8
};

// Each entry: u16 name length, name, u16 value length, value. Returns false
// when a name or value is longer than 65535 bytes or the whole body would
// exceed kMaxFrameBody.
bool encodeProperties(const std::vector<PropertyEntry>& entries, std::vector<uint8_t>* body);
// False on a truncated entry; *entries then holds the entries before it.
bool parseProperties(const uint8_t* body, size_t size, std::vector<PropertyEntry>* entries);

struct Challenge {
  int32_t maxAttempts = -1;  // -1: not told
  int32_t attemptsLeft = 0;
  uint8_t nonce[kNonceSize] = {};
};

void encodeChallenge(const Challenge& challenge, uint8_t body[kChallengeBodySize]);
// False unless size is kChallengeBodySize.
bool parseChallenge(const uint8_t* body, size_t size, Challenge* challenge);

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_FRAME_H_
