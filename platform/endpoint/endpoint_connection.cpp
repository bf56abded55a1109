// The connection's life and its reader thread: starting and stopping,
// reading the socket, acting on the endpoint's frames and raising the
// channel's notifications. What callers' threads do is in
// endpoint_connection_calls.cpp.
#include "platform/endpoint/endpoint_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/high_descriptor.h"
#include "base/password_answer.h"
#include "platform/endpoint/endpoint_socket.h"

namespace modhaul {

namespace {

// While the read token is away from the reader, how often it looks whether
// callers still take turns; after a whole interval without one it reads
// the socket again itself.
constexpr int kReclaimIntervalMs = 10;

std::string frameName(FrameType type) { return std::string(1, static_cast<char>(type)); }

}  // namespace

std::shared_ptr<EndpointConnection> EndpointConnection::start(int fd, std::string path,
                                                              std::string* error) {
  const int wakeFd = highDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wakeFd < 0) {
    *error = std::string("cannot create an event descriptor: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<EndpointInput> input = EndpointInput::create(fd);
  if (!input) {
    *error = "out of memory for the endpoint's input buffer";
    ::close(fd);
    ::close(wakeFd);
    return nullptr;
  }
  std::shared_ptr<EndpointConnection> connection(
      new EndpointConnection(fd, wakeFd, std::move(input), std::move(path)));
  try {
    connection->reader_ = std::thread([self = connection] { self->run(); });
  } catch (const std::system_error& e) {
    *error = std::string("cannot start the reader thread: ") + e.what();
    return nullptr;  // the destructor closes both descriptors
  }
  return connection;
}

EndpointConnection::EndpointConnection(int fd, int wakeFd, std::unique_ptr<EndpointInput> input,
                                       std::string path)
    : fd_(fd), wakeFd_(wakeFd), path_(std::move(path)), input_(std::move(input)) {}

EndpointConnection::~EndpointConnection() {
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  ::close(fd_);
  ::close(wakeFd_);
}

void EndpointConnection::stop() {
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  wake();
  if (!reader_.joinable()) return;
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();  // called from inside a sink call; the reader ends by itself
  } else {
    reader_.join();
  }
}

void EndpointConnection::wake() {
  const uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(wakeFd_, &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
}

bool EndpointConnection::sendFrameNow(FrameType type, const uint8_t* body, size_t size) {
  std::lock_guard<std::mutex> held(sendMutex_);
  return sendFrame(fd_, type, body, size);
}

// ---- Reader thread -----------------------------------------------------

void EndpointConnection::run() {
  // Out of memory on this thread (a frame's body, a queued message) ends
  // the connection as a failed wait does: let out of the thread, the
  // exception would end the process that uses the library.
  bool outOfMemory = false;
  try {
    readUntilStopped();
  } catch (...) {
    outOfMemory = true;
  }
  // The connection is going away: a sink still held hears of it once.
  IChannelEventsEx* sink;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (outOfMemory) {
      endLocked("out of memory");  // short enough to be kept without allocating
      channel_.dropMessages();
    }
    if (!ended_) endLocked("the connection was closed");
    sink = channel_.detachSink();
  }
  if (sink) {
    sink->OnChannelClosed();
    sink->Release();
  }
}

void EndpointConnection::readUntilStopped() {
  Round round;  // decided under the lock at the end of each round
  for (;;) {
    // Frames left in the input buffer while the queue was full, or by a
    // caller's turn, are taken without waiting once there is room again.
    const bool inputLeft = round.readSocket && input_->hasBytes();
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {round.readSocket ? fd_ : -1, POLLIN, 0}};
    const int timeout = inputLeft ? 0 : round.tokenAway ? kReclaimIntervalMs : -1;
    if (poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard<std::mutex> held(mutex_);
      endLocked(std::string("cannot wait for the endpoint: ") + std::strerror(errno));
      channel_.dropMessages();  // nobody will be told about them any more
      return;
    }
    const bool woken = fds[0].revents != 0;
    if (woken) {
      uint64_t count;
      while (::read(wakeFd_, &count, sizeof count) > 0) {
      }
    }
    if (round.readSocket) readAvailable(fds[1].revents != 0);
    if (!deliverNotifications(woken, &round)) return;
  }
}

void EndpointConnection::readAvailable(bool socketReady) {
  if (!takeFrames() || !socketReady) return;
  // A read that finds nothing means the socket is drained; poll tells when
  // more comes.
  std::string reason;
  switch (input_->fill(false, &reason)) {
    case EndpointInput::Fill::kRead:
      takeFrames();
      return;
    case EndpointInput::Fill::kNothing:
    case EndpointInput::Fill::kTimedOut:  // only a waiting fill times out
      return;
    case EndpointInput::Fill::kEnded: {
      std::lock_guard<std::mutex> held(mutex_);
      endLocked(reason);
      return;
    }
  }
}

bool EndpointConnection::takeFrames() {
  for (;;) {
    Frame frame;
    std::string error;
    switch (input_->next(&frame, &error)) {
      case EndpointInput::Next::kNeedMore:
        return true;
      case EndpointInput::Next::kFrame:
        if (!handleFrame(std::move(frame))) return false;
        break;
      case EndpointInput::Next::kBadFrame:
        protocolError(error);
        return false;
    }
  }
}

bool EndpointConnection::takesMoreLocked() const {
  return !ended_ && !stopping_ && channel_.hasRoom();
}

bool EndpointConnection::handleFrame(Frame frame) {
  if (!frameBodySizeIsValid(frame.type, frame.body.size())) {
    protocolError("malformed " + frameName(frame.type) + " frame");
    return false;
  }
  std::unique_lock<std::mutex> held(mutex_);
  switch (frame.type) {
    case FrameType::kProperties: {
      std::vector<PropertyEntry> entries;
      if (!parseProperties(frame.body.data(), frame.body.size(), &entries)) {
        held.unlock();
        protocolError("malformed properties");
        return false;
      }
      properties_ = std::move(entries);
      ++propertyAnswers_;
      changed_.notify_all();
      return takesMoreLocked();
    }
    case FrameType::kFinished:
      ++finishAnswers_;
      changed_.notify_all();
      return takesMoreLocked();
    case FrameType::kOpened:
      if (!channel_.opened()) break;
      changed_.notify_all();
      return takesMoreLocked();
    case FrameType::kChallenge: {
      if (!channel_.challenged()) break;
      changed_.notify_all();
      Challenge challenge;
      parseChallenge(frame.body.data(), frame.body.size(), &challenge);  // size checked above
      held.unlock();
      answerChallenge(challenge);
      held.lock();
      return takesMoreLocked();
    }
    case FrameType::kRefused:
      channel_.refused(std::string(frame.body.begin(), frame.body.end()));
      changed_.notify_all();
      return takesMoreLocked();
    case FrameType::kData:
      channel_.received(std::move(frame.body));
      return takesMoreLocked();
    case FrameType::kClosed:
      channel_.closedByEndpoint();
      return takesMoreLocked();
    case FrameType::kQuery:
    case FrameType::kOpen:
    case FrameType::kAnswer:
    case FrameType::kGiveUp:
    case FrameType::kClose:
    case FrameType::kFinish:
      break;  // client frames never come from an endpoint
  }
  held.unlock();
  protocolError("unexpected " + frameName(frame.type) + " frame");
  return false;
}

void EndpointConnection::answerChallenge(const Challenge& challenge) {
  IChannelEventsEx* sink;
  {
    std::lock_guard<std::mutex> held(mutex_);
    sink = channel_.sinkReference();
    if (!sink) return;
    prompting_ = true;
  }
  uint8_t digest[kAnswerBodySize] = {};
  // The sink is asked even with no attempt left: that request is how the
  // desktop learns that the handheld is erasing itself.
  const HResult hr = sink->OnPasswordRequestEx(challenge.maxAttempts, challenge.attemptsLeft, digest);
  sink->Release();
  {
    std::lock_guard<std::mutex> held(mutex_);
    prompting_ = false;
    changed_.notify_all();
    if (!channel_.authenticating()) return;  // released meanwhile
  }
  bool sent;
  if (succeeded(hr)) {
    uint8_t answer[kAnswerBodySize];
    passwordAnswer(challenge.nonce, digest, answer);
    sent = sendFrameNow(FrameType::kAnswer, answer, sizeof answer);
  } else {
    sent = sendFrameNow(FrameType::kGiveUp);
  }
  if (!sent) {
    const std::string reason = std::string("cannot write to the endpoint: ") + std::strerror(errno);
    std::lock_guard<std::mutex> held(mutex_);
    endLocked(reason);
  }
}

bool EndpointConnection::deliverNotifications(bool woken, Round* round) {
  std::unique_lock<std::mutex> held(mutex_);
  token_.beginRound(woken);
  channel_.notify(held);
  // A caller waits for a reply: this round's data is queued and notified,
  // so the token can go; from now on that caller reads its replies itself.
  token_.endRound();
  if (receiveWaiters_ > 0) changed_.notify_all();
  const bool reading = token_.holder() == EndpointReadToken::Holder::kReader;
  round->readSocket = reading && !ended_ && channel_.hasRoom();
  round->tokenAway = !reading;
  return !stopping_;
}

void EndpointConnection::endLocked(const std::string& reason) {
  if (ended_) return;
  ended_ = true;
  endReason_ = reason;
  ::shutdown(fd_, SHUT_RDWR);
  channel_.connectionEnded(reason);
  changed_.notify_all();
}

void EndpointConnection::protocolError(const std::string& reason) {
  std::lock_guard<std::mutex> held(mutex_);
  endLocked("protocol error: " + reason);
}

void EndpointConnection::reclaimLocked() {
  if (token_.reclaim()) wake();
}

}  // namespace modhaul
