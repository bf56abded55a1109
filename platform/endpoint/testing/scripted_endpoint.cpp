/*
 * Runs a scripted device endpoint for tests. A constructor opens either a listening socket at a
 * path or a socket pair, then starts one thread. That thread accepts connections one after
 * another, or takes the far end of the pair, and hands each descriptor to the script through a
 * Peer. stop() and join() end the run through mutex_, stopping_ and connection_, which the thread
 * and the owner share. serveHandheld builds a handheld on top: it answers Q, O, D, C and F frames,
 * runs the password challenge loop, and pairs each 4-byte loader header with the payload message
 * it announces.
 */
#include "platform/endpoint/testing/scripted_endpoint.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/protocol.h"
#include "base/sha1.h"
#include "base/wire.h"
#include "platform/endpoint/endpoint_socket.h"

namespace modhaul::testing {

// ---- TestEndpointDirectory ---------------------------------------------------

int frozenEndpoint(const std::string& path) {
  // Builds a listener that never accepts. If any step fails, the result is -1 and no descriptor is
  // left open.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address is zero-initialised and copy() takes at most sizeof sun_path - 1 bytes, so sun_path
  // always ends in a NUL; a longer path is cut short.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 0) != 0)) {
    close(fd);
    fd = -1;
  }
  // This one connection fills the queue that listen(fd, 0) leaves. It is closed again at once, and
  // the listener never accepts it.
  const int queued = fd >= 0 ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (queued >= 0 && connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    fd = -1;
  }
  if (queued >= 0) close(queued);
  return fd;
}

// root_ and runtime_ are declared before path_, so they are built first and root_.path() is ready
// here. mkdir's result is not checked.
TestEndpointDirectory::TestEndpointDirectory() : path_(root_.path() + "/modhaul") {
  mkdir(path_.c_str(), 0700);
}

// ---- Peer --------------------------------------------------------------------

bool ScriptedEndpoint::Peer::receive(Frame* frame) {
  bool malformed = false;
  // The malformed flag is not looked at: a malformed frame, the end of the stream and a time-out
  // all give the same false.
  return receiveFrame(fd_, frame, &malformed);
}

Frame ScriptedEndpoint::Peer::expect(FrameType type) {
  Frame frame;
  if (!receive(&frame)) {
    fail(std::string("expected ") + static_cast<char>(type) + ", connection ended");
    // Giving back a frame of the expected type lets a script carry on after the recorded failure
    // instead of branching.
    return Frame{type, {}};
  }
  if (frame.type != type) {
    fail(std::string("expected ") + static_cast<char>(type) + ", got " +
         static_cast<char>(frame.type));
  }
  return frame;
}

bool ScriptedEndpoint::Peer::expectEnd() {
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    // A read of 0 means the client closed its end; data that arrives first is thrown away, and
    // EINTR just reads again.
    if (got == 0) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

bool ScriptedEndpoint::Peer::send(FrameType type, const std::vector<uint8_t>& body) {
  return sendFrame(fd_, type, body.data(), body.size());
}

bool ScriptedEndpoint::Peer::sendText(FrameType type, const std::string& text) {
  return send(type, std::vector<uint8_t>(text.begin(), text.end()));
}

bool ScriptedEndpoint::Peer::sendProperties(const std::vector<PropertyEntry>& entries) {
  std::vector<uint8_t> body;
  return encodeProperties(entries, &body) && send(FrameType::kProperties, body);
}

bool ScriptedEndpoint::Peer::sendChallenge(const Challenge& challenge) {
  std::vector<uint8_t> body(kChallengeBodySize);
  encodeChallenge(challenge, body.data());
  return send(FrameType::kChallenge, body);
}

bool ScriptedEndpoint::Peer::sendPacket(uint8_t code, const uint8_t* payload, size_t size) {
  uint8_t header[4] = {code, 0, 0, 0};
  // Header layout: code, a zero byte, then the payload size little-endian in bytes 2 and 3;
  // sendPacketFrames is given the header and payload together.
  writeLE16(header + 2, static_cast<uint32_t>(size));
  return sendPacketFrames(fd_, header, sizeof header, payload, size);
}

bool ScriptedEndpoint::Peer::sendRaw(const std::vector<uint8_t>& bytes) {
  return sendAll(fd_, bytes.data(), bytes.size());
}

// ---- ScriptedEndpoint --------------------------------------------------------

namespace {

void setTimeout(int fd, int timeoutMs) {
  // Zero or negative leaves the socket blocking for ever. Example: 1500 ms gives {1 s, 500000 µs};
  // 10000 gives {10, 0}.
  if (timeoutMs <= 0) return;
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace

ScriptedEndpoint::ScriptedEndpoint(const std::string& path, Script script,
                                   ScriptedEndpointOptions options)
    : script_(std::move(script)), options_(options) {
  std::string error;
  listener_ = listenEndpoint(path, &error);
  if (listener_ < 0) {
    fail(error);
    return;
  }
  // SO_RCVTIMEO on the listener also bounds accept4 in serve(). When it expires, serve() records
  // "accept failed" and ends.
  setTimeout(listener_, options_.timeoutMs);  // accept gives up too
  ok_ = true;
  // The thread starts last, after listener_, ok_ and options_ are set, because serve() reads them.
  thread_ = std::thread([this] { serve(options_.connections); });
}

ScriptedEndpoint::ScriptedEndpoint(Script script, ScriptedEndpointOptions options)
    : script_(std::move(script)), options_(options) {
  // Forcing one connection makes join() wait on the thread rather than take the stop() path kept
  // for kServeUntilStopped.
  options_.connections = 1;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    fail("socketpair failed");
    return;
  }
  client_ = fds[0];
  ok_ = true;
  // The far end goes by value to converse(), which closes it. client_ stays open until
  // closeDescriptors().
  thread_ = std::thread([this, far = fds[1]] { converse(far); });
}

ScriptedEndpoint::~ScriptedEndpoint() { stop(); }

void ScriptedEndpoint::serve(int connections) {
  // kServeUntilStopped is 0, so with it the loop runs until accept4 fails, which is what happens
  // once stop() shuts the listener down.
  for (int i = 0; connections == kServeUntilStopped || i < connections; ++i) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard<std::mutex> held(mutex_);
      // When stop() has shut the listener down, the failed accept is the expected way out and is
      // not reported.
      if (!stopping_) failures_.push_back("accept failed");
      return;
    }
    converse(fd);
  }
}

void ScriptedEndpoint::converse(int fd) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    // If stop() has already run, this descriptor would never be shut down, so it is closed without
    // running the script.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connection_ = fd;
  }
  setTimeout(fd, options_.timeoutMs);
  // A peer of another user is recorded as a failure, but the script still runs.
  if (!peerIsCurrentUser(fd, true)) fail("peer of another user");
  Peer peer(fd, this);
  // The script may block in a read; stop() ends that by shutting down connection_, which is why
  // connection_ is recorded under the lock above.
  script_(peer);
  {
    // stop() shuts the descriptor down under the lock: it is never one that
    // was closed and handed out again.
    std::lock_guard<std::mutex> held(mutex_);
    connection_ = -1;
  }
  ::close(fd);
}

void ScriptedEndpoint::join() {
  // A serve-until-stopped endpoint's thread never ends by itself, so joining without stopping
  // would hang.
  if (options_.connections == kServeUntilStopped) return stop();
  if (thread_.joinable()) thread_.join();
  closeDescriptors();
}

void ScriptedEndpoint::stop() {
  {
    std::lock_guard<std::mutex> held(mutex_);
    stopping_ = true;
    // shutdown, not close, wakes the thread's blocked accept or read. The descriptors stay valid
    // until the thread has finished with them.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
  }
  // Only after the join are listener_ and client_ closed, so the thread never uses a closed
  // descriptor.
  if (thread_.joinable()) thread_.join();
  closeDescriptors();
}

void ScriptedEndpoint::closeDescriptors() {
  // exchange sets each to -1, so a second call, as when the destructor follows stop(), closes
  // nothing twice.
  if (listener_ >= 0) ::close(std::exchange(listener_, -1));
  if (client_ >= 0) ::close(std::exchange(client_, -1));
}

std::vector<std::string> ScriptedEndpoint::failures() {
  std::lock_guard<std::mutex> held(mutex_);
  // A copy taken under the lock, so the caller can read it while the thread still appends.
  return failures_;
}

void ScriptedEndpoint::fail(const std::string& what) {
  std::lock_guard<std::mutex> held(mutex_);
  failures_.push_back(what);
}

// ---- The scripted handheld -----------------------------------------------------

namespace {

// Challenges until the answer is right: true, or false after N (the desktop
// gave up, or the last attempt failed) or the connection's end.
bool passwordAccepted(ScriptedEndpoint::Peer& peer, const HandheldScript& script) {
  // The digest is worked out once; each attempt hashes it with a fresh nonce.
  const Sha1Digest digest = passwordDigestOf(script.password);
  for (int32_t left = 3; left > 0; --left) {
    Challenge challenge;
    challenge.maxAttempts = 3;
    challenge.attemptsLeft = left;
    // The nonce differs per attempt but is fixed: with left = 3, bytes are 3, 10, 17, …; with left
    // = 2, bytes are 2, 9, 16, ….
    for (size_t i = 0; i < kNonceSize; ++i) challenge.nonce[i] = static_cast<uint8_t>(i * 7 + left);
    peer.sendChallenge(challenge);
    Frame answer;
    if (!peer.receive(&answer)) return false;
    // Answers are read here rather than by serveHandheld's loop, so onFrame is called here to keep
    // seeing every frame.
    if (script.onFrame) script.onFrame(answer);
    // Any frame other than an answer, such as X, ends the challenge with "password refused".
    if (answer.type != FrameType::kAnswer) {
      peer.sendText(FrameType::kRefused, "password refused");
      return false;
    }
    // A right answer returns without a reply; the caller then opens the channel.
    if (answer.body == expectedAnswer(challenge, digest)) return true;
  }
  // Reached only after three wrong answers; a lost connection returns earlier without sending
  // anything.
  peer.sendText(FrameType::kRefused, "device erased");
  return false;
}

}  // namespace

void serveHandheld(ScriptedEndpoint::Peer& peer, const HandheldScript& script) {
  Frame frame;
  LoaderRequest request;
  // A loader request spans one or two D frames, so request and this flag live across loop
  // iterations.
  bool awaitingPayload = false;  // request holds a header whose payload is to come
  while (peer.receive(&frame)) {
    if (script.onFrame) script.onFrame(frame);
    switch (frame.type) {
      case FrameType::kQuery:
        if (script.onQuery) {
          script.onQuery(peer);
        } else {
          peer.sendProperties(script.properties);
        }
        break;
      case FrameType::kOpen: {
        const std::string name(frame.body.begin(), frame.body.end());
        if (script.onOpen) {
          script.onOpen(peer, name);
        } else if (script.password.empty() || passwordAccepted(peer, script)) {
          openChannel(peer);
        }
        break;
      }
      case FrameType::kData:
        if (awaitingPayload) {
          // The next D frame becomes the payload whatever its length; its size is not compared
          // with the size the header announced.
          request.payload = std::move(frame.body);
          awaitingPayload = false;
        } else {
          // Returning ends the connection: converse() then closes the descriptor.
          if (frame.body.size() != 4) {
            peer.fail("a loader header of " + std::to_string(frame.body.size()) + " bytes");
            return;
          }
          request.code = frame.body[0];
          request.subcode = frame.body[1];
          request.payload.clear();
          // Bytes 2–3 hold the payload size. With a header {c, s, 3, 0}, the request is answered
          // only after the next D frame; with {c, s, 0, 0}, it is answered at once.
          awaitingPayload = readLE16(frame.body.data() + 2) > 0;
          if (awaitingPayload) break;
        }
        if (script.onRequest) {
          script.onRequest(peer, request);
        } else {
          agreeTo(peer, request);
        }
        break;
      case FrameType::kClose:
        peer.send(FrameType::kClosed);
        break;
      case FrameType::kFinish:
        peer.send(FrameType::kFinished);
        break;
      default:
        break;
    }
  }
}

ScriptedEndpoint::Script handheldScript(HandheldScript script) {
  // The HandheldScript is moved into the closure once, and every connection is served from that
  // same copy.
  return [script = std::move(script)](ScriptedEndpoint::Peer& peer) { serveHandheld(peer, script); };
}

bool openChannel(ScriptedEndpoint::Peer& peer) {
  // && means the sync byte is not sent when sending Y already failed.
  return peer.send(FrameType::kOpened) && peer.send(FrameType::kData, {1});
}

bool agreeTo(ScriptedEndpoint::Peer& peer, const LoaderRequest& request) {
  // A bare packet: code only, no payload, so its size field is 0.
  return peer.sendPacket(request.code == kCmdHandshake ? kReplyHandshake : kReplyDone);
}

Sha1Digest passwordDigestOf(const std::string& password) {
  Sha1Digest digest{};
  // The SHA-1 of the password's bytes, written into the 20-byte digest; an empty password hashes
  // zero bytes.
  sha1Digest(reinterpret_cast<const uint8_t*>(password.data()),
             static_cast<int32_t>(password.size()), digest.data(), 20);
  return digest;
}

std::vector<uint8_t> expectedAnswer(const Challenge& challenge, const Sha1Digest& digest) {
  // Input is the nonce followed by the digest, kNonceSize + 20 bytes; its SHA-1 is the 20-byte
  // answer an A frame must carry.
  std::vector<uint8_t> input(challenge.nonce, challenge.nonce + kNonceSize);
  input.insert(input.end(), digest.begin(), digest.end());
  std::vector<uint8_t> answer(20);
  sha1Digest(input.data(), static_cast<int32_t>(input.size()), answer.data(), 20);
  return answer;
}

}  // namespace modhaul::testing
