// Unix stream sockets of device endpoints: connecting and listening, peer
// credential checks, and writes that never raise SIGPIPE.
#ifndef MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_SOCKET_H_
#define MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_SOCKET_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/frame.h"

namespace modhaul {

enum class ConnectResult {
  kConnected,
  kRefused,     // nobody listens there: a stale file
  kWrongPeer,   // the peer runs as another user; the socket was closed
  kNoResources, // this process or the system is out of descriptors or memory:
                // says nothing about the endpoint
  kNotAccepting,  // a listener is there but took no connection in time: its
                  // queue is full (a frozen endpoint)
  kFailed,      // any other error (path too long, no such file, ...)
};

// How long a connect waits for an endpoint that takes no connections (the
// device manager's unless setAnswerTimeoutMs says otherwise). A stopped
// endpoint's queue fills with the connections made to it, closed or not;
// after that, a connect without a limit would wait for ever.
constexpr int kConnectWaitMs = 15000;

// Connects to the endpoint socket at path (close-on-exec) and checks that
// the peer runs as the current user, waiting at most waitMs for a listener
// whose queue is full. *fd is set only on kConnected; *error says what went
// wrong otherwise.
ConnectResult connectEndpoint(const std::string& path, int* fd, std::string* error,
                              int waitMs = kConnectWaitMs);

// Binds and listens on path (close-on-exec). A socket file already at path
// that nobody answers is removed first; a live one, or any other kind of
// file, makes it fail. Returns the listening descriptor or -1 with *error.
int listenEndpoint(const std::string& path, std::string* error);

// Whether the peer of a connected socket runs as the current user (or, with
// allowRoot, as root). False too when the credentials cannot be read.
bool peerIsCurrentUser(int fd, bool allowRoot);

// Writes all of data with MSG_NOSIGNAL, retrying on EINTR and short writes.
// False when the peer is gone or another error occurs (errno kept).
bool sendAll(int fd, const uint8_t* data, size_t size);

// Writes one frame (header and body in one call where possible), as sendAll.
// False as well when the body is longer than kMaxFrameBody.
bool sendFrame(int fd, FrameType type, const uint8_t* body, size_t size);

// Writes a loader packet as its channel messages: a data frame with the
// header and, when payloadSize > 0, a second data frame with the payload,
// both in one call where possible so the peer gets them in one read.
bool sendPacketFrames(int fd, const uint8_t* header, size_t headerSize, const uint8_t* payload,
                      size_t payloadSize);

// Why the connection ended, after a read that returned `got` (0 or -1 with
// errno set).
std::string readEndText(ssize_t got);

// Reads one whole frame, blocking. False on end of stream, a read error, or
// a malformed frame (*malformed then set true).
bool receiveFrame(int fd, Frame* frame, bool* malformed);

enum class ReceiveResult {
  kFrame,
  kEnded,      // end of stream or a read error
  kTimedOut,   // no whole frame within the time
  kMalformed,  // a length out of range or an unknown type
};

// Reads one whole frame and not a byte more, waiting at most timeoutMs for
// all of it (negative: no limit). *error says why on anything but kFrame,
// in the words the endpoint connection uses for the same ends.
ReceiveResult receiveFrameWithin(int fd, int timeoutMs, Frame* frame, std::string* error);

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_SOCKET_H_
