// The input side of a connection to a device endpoint: a buffer of bytes
// read from the socket and the frames cut from them. Whoever holds the
// connection's read token uses it (the reader thread, or a caller reading
// its own replies); it does no locking of its own, and only one thread may
// use it at a time.
#ifndef MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_INPUT_H_
#define MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/socket_watch.h"
#include "platform/frame.h"

namespace modhaul {

class EndpointInput {
 public:
  // Bytes taken from the socket in one read.
  static constexpr size_t kInputSize = 64 * 1024;

  // Reads from `fd` (not owned: the connection closes it). Null when the
  // buffer cannot be had.
  static std::unique_ptr<EndpointInput> create(int fd);

  // What one read from the socket came to.
  enum class Fill {
    kRead,     // bytes arrived: frames may be cut from them
    kNothing,  // nothing waiting (only without `wait`)
    kEnded,    // the endpoint closed the connection, or the read failed
    kTimedOut, // with `wait`: the socket's receive time-out ran out first
  };
  // Reads the socket once into the buffer, waiting for data with `wait`
  // (for at most the socket's receive time-out, SO_RCVTIMEO, when it has
  // one). Only when every buffered byte is taken (hasBytes() false). With
  // kEnded, *reason says why.
  Fill fill(bool wait, std::string* reason);

  // Buffered bytes are not yet taken.
  bool hasBytes() const { return at_ < end_; }

  // What cutting the next frame came to.
  enum class Next {
    kFrame,      // *frame holds it
    kNeedMore,   // the buffer is used up inside or before a frame
    kBadFrame,   // a length out of range or an unknown type: *error says
                 // which; the rest of the buffer is dropped
  };
  // Takes buffered bytes until a frame is whole.
  Next next(Frame* frame, std::string* error);

  // When the next frame is a data frame wholly in the buffer and none of it
  // is taken yet: true, with its body (valid until the next fill) and size.
  bool peekData(const uint8_t** body, size_t* size) const;
  // Takes the data frame peekData showed.
  void skipData(size_t size) { at_ += kFrameHeaderSize + size; }

 private:
  EndpointInput(int fd, std::unique_ptr<uint8_t[]> buffer) : fd_(fd), buffer_(std::move(buffer)) {}

  const int fd_;
  const std::unique_ptr<uint8_t[]> buffer_;
  size_t at_ = 0;   // [at_, end_) is not yet taken
  size_t end_ = 0;
  FrameReader frames_;  // the frame being assembled
  SocketWatch replyWatch_;  // how a caller waits for its reply
};

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_INPUT_H_
