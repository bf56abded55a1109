#include "platform/endpoint/endpoint_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/password_answer.h"
#include "platform/endpoint/endpoint_socket.h"

namespace modhaul {

namespace {

// How long a Q, O or F waits for the endpoint's first answer. Endpoints
// answer at once; this only keeps a hung peer from hanging the caller.
constexpr auto kAnswerTimeout = std::chrono::seconds(15);

// While the read token is away from the reader, how often it looks whether
// callers still take turns; after a whole interval without one it reads
// the socket again itself.
constexpr int kReclaimIntervalMs = 10;

std::string frameName(FrameType type) { return std::string(1, static_cast<char>(type)); }

HResult messageSizeError(size_t size, int32_t count) {
  return failWith(kFail, "channel message of " + std::to_string(size) + " bytes where " +
                             std::to_string(count) + " were asked for; the message was dropped");
}

HResult messageCountError(int32_t count) {
  return failWith(kInvalidArg,
                  "a channel message holds 1 to 65536 bytes, not " + std::to_string(count));
}

}  // namespace

std::shared_ptr<EndpointConnection> EndpointConnection::start(int fd, std::string path,
                                                              std::string* error) {
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
      break;
    }
    const bool woken = fds[0].revents != 0;
    if (woken) {
      uint64_t count;
      while (::read(wakeFd_, &count, sizeof count) > 0) {
      }
    }
    if (round.readSocket) readAvailable(fds[1].revents != 0);
    if (!deliverNotifications(woken, &round)) break;
  }
  // The connection is going away: a sink still held hears of it once.
  IChannelEventsEx* sink;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (!ended_) endLocked("the connection was closed");
    sink = channel_.detachSink();
  }
  if (sink) {
    sink->OnChannelClosed();
    sink->Release();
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
  }
  uint8_t digest[kAnswerBodySize] = {};
  // The sink is asked even with no attempt left: that request is how the
  // desktop learns that the handheld is erasing itself.
  const HResult hr = sink->OnPasswordRequestEx(challenge.maxAttempts, challenge.attemptsLeft, digest);
  sink->Release();
  {
    std::lock_guard<std::mutex> held(mutex_);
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
  if (reading_ == Reading::kFree && (woken || callerTurns_ == turnsSeen_)) {
    reading_ = Reading::kReader;
  }
  turnsSeen_ = callerTurns_;
  channel_.notify(held);
  // A caller waits for a reply: this round's data is queued and notified,
  // so the token can go; from now on that caller reads its replies itself.
  if (tokenWanted_ && reading_ == Reading::kReader) reading_ = Reading::kFree;
  tokenWanted_ = false;
  if (receiveWaiters_ > 0) changed_.notify_all();
  round->readSocket = reading_ == Reading::kReader && !ended_ && channel_.hasRoom();
  round->tokenAway = reading_ != Reading::kReader;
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
  if (reading_ != Reading::kFree) return;
  reading_ = Reading::kReader;
  wake();
}

// ---- A caller's turn with the read token ---------------------------------

EndpointConnection::Turn EndpointConnection::readForCaller(uint64_t channelId, uint8_t* buffer,
                                                           int32_t count, HResult* hr) {
  if (!input_->hasBytes()) {
    std::string reason;
    if (input_->fill(true, &reason) != EndpointInput::Fill::kRead) {  // waits for the endpoint
      std::lock_guard<std::mutex> held(mutex_);
      endLocked(reason);
      return Turn::kLookAgain;
    }
  }
  while (input_->hasBytes()) {
    // A whole data frame in the buffer goes straight to the caller.
    const uint8_t* body = nullptr;
    size_t size = 0;
    if (input_->peekData(&body, &size)) {
      std::lock_guard<std::mutex> held(mutex_);
      if (channel_.takesDirect(channelId)) {
        channel_.deliveredDirectly();
        if (size != static_cast<size_t>(count)) {
          *hr = messageSizeError(size, count);
        } else {
          std::memcpy(buffer, body, size);
          *hr = kOk;
        }
        input_->skipData(size);
        return Turn::kDelivered;
      }
    }
    Frame frame;
    std::string error;
    switch (input_->next(&frame, &error)) {
      case EndpointInput::Next::kNeedMore:
        break;
      case EndpointInput::Next::kFrame:
        handleFrame(std::move(frame));
        return Turn::kLookAgain;
      case EndpointInput::Next::kBadFrame:
        protocolError(error);
        return Turn::kLookAgain;
    }
  }
  return Turn::kReadMore;
}

void EndpointConnection::endTurnLocked() {
  if (ended_ || channel_.notificationDue()) {
    reading_ = Reading::kReader;
    wake();
  } else {
    reading_ = Reading::kFree;
  }
  if (receiveWaiters_ > 0) changed_.notify_all();
}

// ---- Requests from the caller ------------------------------------------

template <class Done>
bool EndpointConnection::waitForAnswer(std::unique_lock<std::mutex>& held, Done done) {
  return changed_.wait_for(held, kAnswerTimeout, [&] { return done() || ended_; });
}

HResult EndpointConnection::exchange(FrameType request, const uint64_t& answers, bool endAnswers,
                                     const std::string& what) {
  std::unique_lock<std::mutex> held(mutex_);
  if (ended_) return failWith(kFail, path_ + ": " + endReason_);
  const uint64_t before = answers;
  reclaimLocked();
  held.unlock();
  const bool sent = sendFrameNow(request);
  const int sendError = errno;
  held.lock();
  if (!sent) {
    endLocked(std::string("cannot write to the endpoint: ") + std::strerror(sendError));
    return failWith(kFail, path_ + ": " + endReason_);
  }
  const bool settled = waitForAnswer(held, [&] { return answers != before; });
  if (answers != before || (ended_ && endAnswers)) return kOk;
  if (!settled) return failWith(kFail, path_ + ": no answer to the " + what);
  return failWith(kFail, path_ + ": " + endReason_);
}

HResult EndpointConnection::queryProperties(std::vector<PropertyEntry>* properties) {
  std::lock_guard<std::mutex> request(requestMutex_);
  const HResult hr = exchange(FrameType::kQuery, propertyAnswers_, false, "property query");
  if (failed(hr)) return hr;
  std::lock_guard<std::mutex> held(mutex_);
  *properties = properties_;
  return kOk;
}

HResult EndpointConnection::openChannel(const std::string& name, IChannelEventsEx* events,
                                        uint64_t* channelId) {
  if (name.size() > kMaxFrameBody) return failWith(kInvalidArg, "channel name too long");
  std::lock_guard<std::mutex> request(requestMutex_);
  std::unique_lock<std::mutex> held(mutex_);
  if (ended_) return failWith(kFail, path_ + ": " + endReason_);
  if (!channel_.idle()) return failWith(kFail, "a channel is already open on " + path_);
  channel_.begin(events);
  reclaimLocked();
  held.unlock();
  const bool sent =
      sendFrameNow(FrameType::kOpen, reinterpret_cast<const uint8_t*>(name.data()), name.size());
  const int sendError = errno;
  held.lock();
  if (!sent) endLocked(std::string("cannot write to the endpoint: ") + std::strerror(sendError));
  using OpenAnswer = EndpointChannel::OpenAnswer;
  waitForAnswer(held, [&] { return channel_.openAnswer() != OpenAnswer::kPending; });
  std::string description;
  switch (channel_.openAnswer()) {
    case OpenAnswer::kOpened:
    case OpenAnswer::kChallenged:
      *channelId = channel_.id();
      return kOk;
    case OpenAnswer::kRefused:
      description = "the handheld did not open channel " + name + ": " + channel_.openRefusal();
      break;
    case OpenAnswer::kFailed:
      description = path_ + ": " + channel_.openRefusal();
      break;
    case OpenAnswer::kPending:
      description = path_ + ": no answer to the channel request";
      break;
  }
  IChannelEventsEx* sink = channel_.abandonOpening();
  held.unlock();
  if (sink) sink->Release();
  return failWith(kFail, description);
}

HResult EndpointConnection::finishSession() {
  std::lock_guard<std::mutex> request(requestMutex_);
  // The endpoint may answer f or simply end the connection: both finish.
  return exchange(FrameType::kFinish, finishAnswers_, true, "session finish");
}

// ---- Channel operations ------------------------------------------------

void EndpointConnection::closeChannel(uint64_t channelId) {
  std::unique_lock<std::mutex> held(mutex_);
  const EndpointChannel::CloseStep step = channel_.close(channelId);
  held.unlock();
  if (step == EndpointChannel::CloseStep::kNothing) return;
  if (step == EndpointChannel::CloseStep::kSendClose && !sendFrameNow(FrameType::kClose)) {
    const std::string reason = std::string("cannot write to the endpoint: ") + std::strerror(errno);
    held.lock();
    endLocked(reason);
    held.unlock();
  }
  wake();  // a pending OnChannelClosed no longer waits for queued messages
}

HResult EndpointConnection::receive(uint64_t channelId, uint8_t* buffer, int32_t count,
                                    int32_t* received) {
  if (!buffer) return failWith(kPointer, "no receive buffer");
  if (count <= 0) return failWith(kInvalidArg, "receive count must be positive");
  std::vector<uint8_t> message;
  bool needWake = false;
  bool notified = false;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (const HResult hr = channel_.take(channelId, &message, &needWake, &notified); failed(hr)) {
      return hr;
    }
  }
  if (needWake) wake();
  return deliverMessage(message, buffer, count, received);
}

HResult EndpointConnection::waitReceive(uint64_t channelId, uint8_t* buffer, int32_t count,
                                        int32_t* received, int32_t* notified) {
  if (!buffer) return failWith(kPointer, "no receive buffer");
  if (!notified) return failWith(kPointer, "no count to fill");
  if (count <= 0) return failWith(kInvalidArg, "receive count must be positive");
  *notified = 0;
  if (received) *received = 0;
  // Inside a sink call the reader cannot wait for itself: a plain receive.
  if (std::this_thread::get_id() == reader_.get_id()) {
    return receive(channelId, buffer, count, received);
  }
  using ReceiveState = EndpointChannel::ReceiveState;
  std::unique_lock<std::mutex> held(mutex_);
  bool holding = false;  // this thread holds the read token
  for (;;) {
    switch (channel_.receiveState(channelId)) {
      case ReceiveState::kStale:
        if (holding) endTurnLocked();
        return failWith(kFail, "the channel is closed");
      case ReceiveState::kEnded:
        if (holding) endTurnLocked();
        return kFalse;
      case ReceiveState::kMessage: {
        // A notification being raised for it is counted: let it arrive,
        // then look again (the lock was let go meanwhile).
        if (channel_.waitWhileRaising(held)) continue;
        std::vector<uint8_t> message;
        bool needWake = false;
        bool wasNotified = false;
        const HResult hr = channel_.take(channelId, &message, &needWake, &wasNotified);
        if (holding) endTurnLocked();
        held.unlock();
        if (failed(hr)) return hr;  // the state was checked under the same lock
        if (needWake) wake();
        *notified = wasNotified ? 1 : 0;
        return deliverMessage(message, buffer, count, received);
      }
      case ReceiveState::kOpen:
        if (holding || reading_ == Reading::kFree) break;
        // The reader reads this reply and then hands the token over.
        if (reading_ == Reading::kReader) tokenWanted_ = true;
        waitForChangeLocked(held);
        continue;
      case ReceiveState::kPending:
        // Challenges are the reader's: it reads until the channel opens.
        if (holding) endTurnLocked();
        holding = false;
        reclaimLocked();
        waitForChangeLocked(held);
        continue;
    }
    if (!holding) {
      holding = true;
      reading_ = Reading::kCaller;
      ++callerTurns_;
    }
    held.unlock();
    HResult hr = kOk;
    const Turn turn = readForCaller(channelId, buffer, count, &hr);
    held.lock();
    if (turn == Turn::kDelivered) {
      endTurnLocked();
      if (succeeded(hr) && received) *received = count;
      return hr;
    }
  }
}

void EndpointConnection::waitForChangeLocked(std::unique_lock<std::mutex>& held) {
  ++receiveWaiters_;
  changed_.wait(held);
  --receiveWaiters_;
}

HResult EndpointConnection::deliverMessage(const std::vector<uint8_t>& message, uint8_t* buffer,
                                           int32_t count, int32_t* received) {
  if (message.size() != static_cast<size_t>(count)) return messageSizeError(message.size(), count);
  std::memcpy(buffer, message.data(), message.size());
  if (received) *received = count;
  return kOk;
}

HResult EndpointConnection::send(uint64_t channelId, const uint8_t* bytes, int32_t count) {
  return sendMessages(channelId, bytes, count, nullptr, 0);
}

HResult EndpointConnection::sendPair(uint64_t channelId, const uint8_t* first, int32_t firstCount,
                                     const uint8_t* second, int32_t secondCount) {
  if (!second) return failWith(kPointer, "no bytes to send");
  if (secondCount <= 0) return messageCountError(secondCount);
  return sendMessages(channelId, first, firstCount, second, secondCount);
}

HResult EndpointConnection::sendMessages(uint64_t channelId, const uint8_t* first,
                                         int32_t firstCount, const uint8_t* second,
                                         int32_t secondCount) {
  if (!first) return failWith(kPointer, "no bytes to send");
  if (firstCount <= 0 || static_cast<size_t>(firstCount) > kMaxChannelMessage) {
    return messageCountError(firstCount);
  }
  if (secondCount < 0 || static_cast<size_t>(secondCount) > kMaxChannelMessage) {
    return messageCountError(secondCount);
  }
  bool released = false;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (const HResult hr = channel_.checkSend(channelId, &released); failed(hr)) return hr;
  }
  if (released) wake();
  bool sent;
  {
    std::lock_guard<std::mutex> sending(sendMutex_);
    sent = sendPacketFrames(fd_, first, static_cast<size_t>(firstCount), second,
                            static_cast<size_t>(secondCount));
  }
  if (!sent) {
    const std::string reason = std::string("cannot write to the endpoint: ") + std::strerror(errno);
    std::lock_guard<std::mutex> held(mutex_);
    endLocked(reason);
    return failWith(kFail, reason);
  }
  return kOk;
}

HResult EndpointConnection::discard(uint64_t channelId, int32_t* notified) {
  if (!notified) return failWith(kPointer, "no count to fill");
  bool needWake = false;
  {
    std::unique_lock<std::mutex> held(mutex_);
    const bool onReader = std::this_thread::get_id() == reader_.get_id();
    if (const HResult hr = channel_.discard(channelId, held, onReader, notified, &needWake);
        failed(hr)) {
      return hr;
    }
  }
  if (needWake) wake();
  return kOk;
}

HResult EndpointConnection::queuedCount(uint64_t channelId, int32_t* count) {
  if (!count) return failWith(kPointer, "no count to fill");
  std::lock_guard<std::mutex> held(mutex_);
  return channel_.queuedCount(channelId, count);
}

}  // namespace modhaul
