/*
 * Creates, connects and listens on Unix stream sockets for endpoints, checks peer credentials, and
 * sends and receives frames. connectEndpoint and listenEndpoint both build the address with
 * makeAddress and dial through connectTo, whose bounded wait lets the listener probe an existing
 * socket file to tell a live endpoint from a stale one. The send functions share sendVectors,
 * which writes iovec lists with MSG_NOSIGNAL and resumes after short writes. receiveFrameWithin
 * drives a FrameReader to one whole frame under an optional deadline; receiveFrame is its
 * unbounded form.
 */
#include "platform/endpoint/endpoint_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/high_descriptor.h"

namespace modhaul {

namespace {

bool makeAddress(const std::string& path, sockaddr_un* address, std::string* error) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that memset left: a sun_path of N bytes
  // takes at most N-1 path bytes.
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    *error = "endpoint path too long: " + path;
    return false;
  }
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

int newSocket(std::string* error) {
  const int fd = highDescriptor(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) *error = std::string("cannot create a socket: ") + std::strerror(errno);
  return fd;
}

// Sets the socket's send time-out, which bounds a connect's wait, to what
// is left until `deadline`; EAGAIN, as a connect that waited it out, when
// nothing is.
int limitWait(int fd, std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so a remaining 0.4 microseconds still sets a 1-microsecond wait instead of failing
  // at once.
  const auto left =
      std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) {
    errno = EAGAIN;
    return -1;
  }
  timeval wait{};
  // For example, 2,500,000 microseconds left gives tv_sec 2 and tv_usec 500000.
  wait.tv_sec = static_cast<time_t>(left / 1000000);
  wait.tv_usec = static_cast<suseconds_t>(left % 1000000);
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

// A connect to a listener whose queue is full waits at most waitMs (the
// send time-out bounds it; 0 sets no limit), then fails with EAGAIN; the
// limit is lifted again on the connected socket. A signal cuts the
// wait short, and the connect is tried again for the rest of the waitMs
// only: a caller's periodic signal (a timer, a profiler) would otherwise
// restart the whole wait each time, and the connect never end.
int connectTo(const sockaddr_un& address, int waitMs) {
  std::string ignored;
  const int fd = newSocket(&ignored);
  if (fd < 0) return -1;
  // Taken once before the loop, so each retry after EINTR gets only the time still left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const timeval none{};
  int rc;
  do {
    // With waitMs 0 no time-out is set and connect may block without limit.
    rc = waitMs > 0 ? limitWait(fd, deadline) : 0;
    if (rc == 0) rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  // SO_SNDTIMEO also bounds later sends on this socket, so the connected socket gets blocking
  // sends back.
  if (rc == 0) rc = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  if (rc != 0) {
    // close may change errno, and connectEndpoint classifies the failure by it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

ConnectResult connectEndpoint(const std::string& path, int* fd, std::string* error, int waitMs) {
  sockaddr_un address;
  if (!makeAddress(path, &address, error)) return ConnectResult::kFailed;
  const int s = connectTo(address, waitMs);
  if (s < 0) {
    const int saved = errno;
    *error = "cannot connect to " + path + ": " + std::strerror(saved);
    switch (saved) {
      case ECONNREFUSED:
        return ConnectResult::kRefused;
      // Both limitWait's expired deadline and a connect whose send time-out ran out end here.
      case EAGAIN:
        *error = "endpoint " + path + " takes no connections (it does not answer)";
        return ConnectResult::kNotAccepting;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        return ConnectResult::kNoResources;
      default:
        return ConnectResult::kFailed;
    }
  }
  // allowRoot is false here, so an endpoint run by root is refused as well.
  if (!peerIsCurrentUser(s, false)) {
    ::close(s);
    *error = "endpoint " + path + " is served by another user";
    return ConnectResult::kWrongPeer;
  }
  *fd = s;
  return ConnectResult::kConnected;
}

int listenEndpoint(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!makeAddress(path, &address, error)) return -1;
  struct stat st;
  // lstat does not follow a symlink, so a link at path is not a socket and makes the call fail.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return -1;
    }
    // A listener that takes no connections (a frozen endpoint) is live too.
    const int live = connectTo(address, kConnectWaitMs);
    // ECONNREFUSED or any other connect failure except EAGAIN counts the file as stale and leads
    // to its removal.
    if (live >= 0 || errno == EAGAIN) {
      if (live >= 0) ::close(live);
      *error = "another endpoint already listens at " + path;
      return -1;
    }
    // ENOENT is tolerated: the file may vanish between lstat and unlink.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove stale endpoint " + path + ": " + std::strerror(errno);
      return -1;
    }
  }
  const int fd = newSocket(error);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0) {
    *error = "cannot listen at " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool peerIsCurrentUser(int fd, bool allowRoot) {
  ucred credentials;
  socklen_t size = sizeof credentials;
  // A short credentials structure is treated like a failed read.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return false;
  }
  // Compared with the effective user id, the one the process acts as.
  return credentials.uid == geteuid() || (allowRoot && credentials.uid == 0);
}

namespace {

// Sends the iovecs in order, resuming after short writes.
bool sendVectors(int fd, iovec* parts, int count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      // Retries with the same parts; nothing was written.
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(sent);
    // Skips every part sent in full. With parts of 8 and 100 bytes and 20 sent, the first is
    // dropped (12 left), then the second starts 12 bytes in with 88 left. Zero-length parts are
    // skipped as well.
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

bool sendAll(int fd, const uint8_t* data, size_t size) {
  iovec part{const_cast<uint8_t*>(data), size};
  // An empty buffer gives a count of 0: no system call, and true.
  return sendVectors(fd, &part, size > 0 ? 1 : 0);
}

bool sendFrame(int fd, FrameType type, const uint8_t* body, size_t size) {
  // Checked before anything is written, so an oversized body sends nothing.
  if (size > kMaxFrameBody) {
    errno = EMSGSIZE;
    return false;
  }
  uint8_t header[kFrameHeaderSize];
  encodeFrameHeader(type, size, header);
  iovec parts[2] = {{header, sizeof header}, {const_cast<uint8_t*>(body), size}};
  // An empty body sends the header alone.
  return sendVectors(fd, parts, size > 0 ? 2 : 1);
}

bool sendPacketFrames(int fd, const uint8_t* header, size_t headerSize, const uint8_t* payload,
                      size_t payloadSize) {
  // An empty header is refused; an empty payload still sends the header frame.
  if (headerSize == 0 || headerSize > kMaxFrameBody || payloadSize > kMaxFrameBody) {
    errno = EMSGSIZE;
    return false;
  }
  uint8_t headerFrame[kFrameHeaderSize];
  uint8_t payloadFrame[kFrameHeaderSize];
  encodeFrameHeader(FrameType::kData, headerSize, headerFrame);
  encodeFrameHeader(FrameType::kData, payloadSize, payloadFrame);
  iovec parts[4] = {{headerFrame, sizeof headerFrame},
                    {const_cast<uint8_t*>(header), headerSize},
                    {payloadFrame, sizeof payloadFrame},
                    {const_cast<uint8_t*>(payload), payloadSize}};
  return sendVectors(fd, parts, payloadSize > 0 ? 4 : 2);
}

std::string readEndText(ssize_t got) {
  // got 0 is the peer's orderly close; otherwise errno from the failed read, so this must run
  // before anything else changes errno.
  return got == 0 ? std::string("the handheld closed the connection")
                  : std::string("cannot read from the endpoint: ") + std::strerror(errno);
}

bool receiveFrame(int fd, Frame* frame, bool* malformed) {
  std::string error;
  // A negative time-out waits without limit; the error text is dropped.
  const ReceiveResult result = receiveFrameWithin(fd, -1, frame, &error);
  *malformed = result == ReceiveResult::kMalformed;
  return result == ReceiveResult::kFrame;
}

ReceiveResult receiveFrameWithin(int fd, int timeoutMs, Frame* frame, std::string* error) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  FrameReader reader;
  while (reader.status() == FrameReader::Status::kNeedMore) {
    if (timeoutMs >= 0) {
      // Rounded up, so 0.3 ms left still polls for 1 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd watched{fd, POLLIN, 0};
      const int ready = left > 0 ? poll(&watched, 1, static_cast<int>(left)) : 0;
      // Loops to recompute what is left of the deadline.
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        *error = "no answer in time";
        return ReceiveResult::kTimedOut;
      }
    }
    // The reader never asks for bytes past the current frame.
    const ssize_t got = read(fd, reader.space(), reader.spaceSize());
    if (got < 0 && errno == EINTR) continue;
    // 0 means the peer closed the stream; a negative value is a read error other than EINTR.
    if (got <= 0) {
      *error = readEndText(got);
      return ReceiveResult::kEnded;
    }
    reader.advance(static_cast<size_t>(got));
  }
  // The loop ends on kFrame or on an error status from the reader.
  if (reader.status() != FrameReader::Status::kFrame) {
    *error = frameErrorText(reader.status());
    return ReceiveResult::kMalformed;
  }
  *frame = reader.take();
  return ReceiveResult::kFrame;
}

}  // namespace modhaul
