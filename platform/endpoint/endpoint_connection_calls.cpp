// What callers' threads do on an endpoint connection: the Q, O and F
// requests, the channel operations, and a caller's turn with the read token
// when it reads its own replies. The reader thread's side is in
// endpoint_connection.cpp.
#include "platform/endpoint/endpoint_connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/endpoint/endpoint_socket.h"

namespace modhaul {

namespace {

HResult messageSizeError(size_t size, int32_t count) {
  return failWith(kFail, "channel message of " + std::to_string(size) + " bytes where " +
                             std::to_string(count) + " were asked for; the message was dropped");
}

HResult messageCountError(int32_t count) {
  return failWith(kInvalidArg,
                  "a channel message holds 1 to 65536 bytes, not " + std::to_string(count));
}

}  // namespace

// ---- A caller's turn with the read token ---------------------------------

template <class Take>
bool EndpointConnection::takeDirectData(uint64_t channelId, Take take) {
  const uint8_t* body = nullptr;
  size_t size = 0;
  if (!input_->peekData(&body, &size)) return false;
  std::lock_guard<std::mutex> held(mutex_);
  if (!channel_.takesDirect(channelId)) return false;
  take(body, size);
  input_->skipData(size);
  return true;
}

EndpointConnection::Turn EndpointConnection::readForCaller(uint64_t channelId, uint8_t* buffer,
                                                           int32_t count, HResult* hr) {
  if (!input_->hasBytes()) {
    std::string reason;
    const EndpointInput::Fill fill = input_->fill(true, &reason);  // waits for the endpoint
    if (fill != EndpointInput::Fill::kRead) {
      std::lock_guard<std::mutex> held(mutex_);
      if (fill == EndpointInput::Fill::kTimedOut) {
        endTimedOutLocked();
      } else {
        endLocked(reason);
      }
      return Turn::kLookAgain;
    }
  }
  while (input_->hasBytes()) {
    // A whole data frame in the buffer goes straight to the caller.
    if (takeDirectData(channelId, [&](const uint8_t* body, size_t size) {
          channel_.deliveredDirectly();
          *hr = deliverMessage(body, size, buffer, count, nullptr);
        })) {
      return Turn::kDelivered;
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

void EndpointConnection::dropUnreadForCaller(uint64_t channelId) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    using ReceiveState = EndpointChannel::ReceiveState;
    const ReceiveState state = channel_.receiveState(channelId);
    if (ended_ || token_.holder() != EndpointReadToken::Holder::kFree ||
        (state != ReceiveState::kOpen && state != ReceiveState::kMessage)) {
      return;
    }
    token_.takeTurn();
  }
  for (bool reading = true; reading;) {
    while (input_->hasBytes()) {
      if (takeDirectData(channelId, [](const uint8_t*, size_t) {})) continue;
      Frame frame;
      std::string error;
      const EndpointInput::Next next = input_->next(&frame, &error);
      if (next == EndpointInput::Next::kFrame) handleFrame(std::move(frame));
      if (next == EndpointInput::Next::kBadFrame) protocolError(error);
    }
    std::string reason;
    switch (input_->fill(false, &reason)) {
      case EndpointInput::Fill::kRead:
        break;
      case EndpointInput::Fill::kNothing:
      case EndpointInput::Fill::kTimedOut:  // only a waiting fill times out
        reading = false;
        break;
      case EndpointInput::Fill::kEnded: {
        std::lock_guard<std::mutex> held(mutex_);
        endLocked(reason);
        reading = false;
        break;
      }
    }
  }
  std::lock_guard<std::mutex> held(mutex_);
  endTurnLocked();
}

void EndpointConnection::endTurnLocked() {
  if (token_.endTurn(ended_ || channel_.notificationDue())) wake();
  if (receiveWaiters_ > 0) changed_.notify_all();
}

// ---- Requests from the caller ------------------------------------------

template <class Done>
bool EndpointConnection::waitForAnswer(std::unique_lock<std::mutex>& held, Done done) {
  return changed_.wait_for(held, std::chrono::milliseconds(answerTimeoutMs(kAnswerTimeoutMs)),
                           [&] { return done() || ended_; });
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
  return deliverMessage(message.data(), message.size(), buffer, count, received);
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
  using Clock = std::chrono::steady_clock;
  const auto limit = [this] {
    return receiveTimeoutMs_ > 0 ? Clock::now() + std::chrono::milliseconds(receiveTimeoutMs_)
                                 : Clock::time_point::max();
  };
  // While the channel is still opening (a password exchange), what is
  // awaited is the endpoint's answer, not a reply of the handheld's loader:
  // it gets the answer time when that is longer than the receive time-out,
  // which counts again from the channel's opening.
  const auto openingWaitMs = [this] { return std::max(receiveTimeoutMs_, answerTimeoutMs(kAnswerTimeoutMs)); };
  auto deadline = limit();
  bool opening = false;  // deadline is the opening's
  // Ends the connection as timed out once the deadline has passed.
  const auto endIfLate = [&] {
    if (deadline == Clock::time_point::max() || Clock::now() < deadline) return false;
    if (opening) {
      endTimedOutLocked("the channel did not open within " + std::to_string(openingWaitMs()) + " ms");
    } else {
      endTimedOutLocked();
    }
    return true;
  };
  const auto startOpeningWait = [&] {
    opening = true;
    deadline = receiveTimeoutMs_ > 0 ? Clock::now() + std::chrono::milliseconds(openingWaitMs())
                                     : Clock::time_point::max();
  };
  bool holding = false;  // this thread holds the read token
  for (;;) {
    const ReceiveState state = channel_.receiveState(channelId);
    if (opening && state != ReceiveState::kPending) {
      opening = false;
      deadline = limit();
    }
    switch (state) {
      case ReceiveState::kStale:
        if (holding) endTurnLocked();
        return failWith(kFail, "the channel is closed");
      case ReceiveState::kEnded:
        if (holding) endTurnLocked();
        if (timedOut_) return failWith(kFail, path_ + ": " + endReason_);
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
        return deliverMessage(message.data(), message.size(), buffer, count, received);
      }
      case ReceiveState::kOpen:
        if (holding || token_.holder() == EndpointReadToken::Holder::kFree) break;
        if (endIfLate()) continue;
        // The reader reads this reply and then hands the token over.
        token_.ask();
        waitForChangeLocked(held, deadline);
        continue;
      case ReceiveState::kPending:
        // Challenges are the reader's: it reads until the channel opens.
        if (holding) endTurnLocked();
        holding = false;
        if (prompting_) {
          // The person typing the password is not the handheld's silence:
          // the time-out starts again once the answer is given.
          waitForChangeLocked(held, Clock::time_point::max());
          if (!prompting_) startOpeningWait();
          continue;
        }
        if (!opening) startOpeningWait();
        if (endIfLate()) continue;
        reclaimLocked();
        waitForChangeLocked(held, deadline);
        continue;
    }
    if (!holding) {
      holding = true;
      token_.takeTurn();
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
    // Each read waits at most the time-out; a reply that trickles in
    // without ever being whole still ends at the deadline.
    if (turn == Turn::kReadMore) endIfLate();
  }
}

void EndpointConnection::waitForChangeLocked(std::unique_lock<std::mutex>& held,
                                             std::chrono::steady_clock::time_point deadline) {
  ++receiveWaiters_;
  // The caller looks at the channel again before it ends anything as
  // timed out: a message queued meanwhile is the answer in time.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    changed_.wait(held);
  } else {
    changed_.wait_until(held, deadline);
  }
  --receiveWaiters_;
}

void EndpointConnection::endTimedOutLocked() {
  endTimedOutLocked("no reply within " + std::to_string(receiveTimeoutMs_) + " ms");
}

void EndpointConnection::endTimedOutLocked(const std::string& reason) {
  if (ended_) return;
  timedOut_ = true;
  endLocked(reason);
}

HResult EndpointConnection::setReceiveTimeout(uint64_t channelId, int32_t milliseconds) {
  if (milliseconds < 0) return failWith(kInvalidArg, "a receive time-out cannot be negative");
  std::lock_guard<std::mutex> held(mutex_);
  if (channel_.receiveState(channelId) == EndpointChannel::ReceiveState::kStale) {
    return failWith(kFail, "the channel is closed");
  }
  if (milliseconds == receiveTimeoutMs_) return kOk;
  // Bounds the caller's own blocking reads; the reader thread reads only
  // what poll says has arrived.
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return failWith(kFail, std::string("cannot set the receive time-out: ") + std::strerror(errno));
  }
  receiveTimeoutMs_ = milliseconds;
  return kOk;
}

HResult EndpointConnection::deliverMessage(const uint8_t* message, size_t size, uint8_t* buffer,
                                           int32_t count, int32_t* received) {
  if (size != static_cast<size_t>(count)) return messageSizeError(size, count);
  std::memcpy(buffer, message, size);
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
  const bool onReader = std::this_thread::get_id() == reader_.get_id();
  // What an earlier exchange left unread (a reply longer than was asked
  // for, a reply sent twice) may still sit in the input buffer or the
  // socket, where no queue holds it: the next receive would take it for
  // its reply. Read it out first, so that it is dropped below.
  if (!onReader) dropUnreadForCaller(channelId);
  bool needWake = false;
  {
    std::unique_lock<std::mutex> held(mutex_);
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
