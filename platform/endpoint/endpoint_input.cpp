/*
 * Reads bytes from an endpoint socket into a fixed buffer and cuts frames from them. fill replaces
 * the buffer with one read and resets the cursor. next feeds the untaken bytes to the frame reader
 * until a frame is whole. peekData hands out a whole data frame straight from the buffer, and
 * skipData then moves the cursor past it.
 */
#include "platform/endpoint/endpoint_input.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/socket_watch.h"
#include "base/wire.h"
#include "platform/endpoint/endpoint_socket.h"

namespace modhaul {

std::unique_ptr<EndpointInput> EndpointInput::create(int fd) {
  // The nothrow forms return null instead of throwing, so a failed allocation becomes a null
  // result.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kInputSize]);
  if (!buffer) return nullptr;
  return std::unique_ptr<EndpointInput>(new (std::nothrow) EndpointInput(fd, std::move(buffer)));
}

EndpointInput::Fill EndpointInput::fill(bool wait, std::string* reason) {
  // One read takes whatever has arrived, often several frames.
  ssize_t got;
  do {
    // A caller waiting for its reply may watch the socket a moment first.
    got = wait ? recvWatched(fd_, buffer_.get(), kInputSize, &replyWatch_)
               : ::recv(fd_, buffer_.get(), kInputSize, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  // Without wait this means nothing is queued; with wait it means the receive time-out ran out.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait ? Fill::kTimedOut : Fill::kNothing;
  // Zero bytes (the peer closed) and any other failure both end the input, with readEndText giving
  // the reason.
  if (got <= 0) {
    *reason = readEndText(got);
    return Fill::kEnded;
  }
  at_ = 0;
  end_ = static_cast<size_t>(got);
  return Fill::kRead;
}

EndpointInput::Next EndpointInput::next(Frame* frame, std::string* error) {
  while (at_ < end_) {
    at_ += frames_.feed(buffer_.get() + at_, end_ - at_);
    switch (frames_.status()) {
      case FrameReader::Status::kNeedMore:
        break;
      case FrameReader::Status::kFrame:
        *frame = frames_.take();
        return Next::kFrame;
      case FrameReader::Status::kBadLength:
      case FrameReader::Status::kUnknownType:
        // After a bad length or type the frame boundaries are lost, so every remaining buffered
        // byte is discarded.
        at_ = end_;
        *error = frameErrorText(frames_.status());
        return Next::kBadFrame;
    }
  }
  return Next::kNeedMore;
}

bool EndpointInput::peekData(const uint8_t** body, size_t* size) const {
  const uint8_t* at = buffer_.get() + at_;
  const size_t left = end_ - at_;
  // A frame the reader has partly consumed, a partial header, or a type other than data cannot be
  // peeked; the type is byte 4, after the 4-byte length.
  if (!frames_.atFrameStart() || left < kFrameHeaderSize || at[4] != static_cast<uint8_t>(FrameType::kData)) {
    return false;
  }
  const uint32_t length = readLE32(at);
  // The length counts the type byte, so a body "abc" has length 4 and needs 3 bytes after the
  // header; lengths below 2 are left to next.
  if (length < 2 || length > kMaxFrameLength || left - kFrameHeaderSize < length - 1) return false;
  *body = at + kFrameHeaderSize;
  *size = length - 1;
  return true;
}

}  // namespace modhaul
