/*
 * Keeps one endpoint channel's state: how far it has opened, the messages received and not yet
 * taken, and the sink reference taken when opening begins. Frame handlers such as opened,
 * challenged, refused and received move it from kOpening through kAuthenticating to kOpen, and
 * then to kEnded. Each opening gets a fresh id, and operations given any other id fail. notified_
 * counts the queued messages whose OnDataAvailable has been raised. notify raises due
 * notifications, dropping the caller's lock around each sink call, and raises OnChannelClosed
 * last.
 */
#include "platform/endpoint/endpoint_channel.h"

#include <utility>

namespace modhaul {

EndpointChannel::~EndpointChannel() {
  if (sink_) sink_->Release();
}

bool EndpointChannel::live() const {
  return state_ == State::kAuthenticating || state_ == State::kOpen || state_ == State::kClosing;
}

void EndpointChannel::end(const std::string& reason) {
  state_ = State::kEnded;
  endReason_ = reason;
  // A close notification is only owed when a sink is still there to receive it.
  closePending_ = sink_ != nullptr;
}

HResult EndpointChannel::check(uint64_t id) const {
  // Ids start at 1, and close and abandonOpening reset id_ to 0, so id 0 never passes.
  if (id == 0 || id != id_) return failWith(kFail, "the channel is closed");
  return kOk;
}

// ---- Opening ---------------------------------------------------------------

bool EndpointChannel::idle() const {
  // An ended channel can be reused only after its sink is gone and no close notification is still
  // owed.
  return state_ == State::kNone || (state_ == State::kEnded && !sink_ && !closePending_);
}

uint64_t EndpointChannel::begin(IChannelEventsEx* events) {
  events->AddRef();
  sink_ = events;
  state_ = State::kOpening;
  openAnswer_ = OpenAnswer::kPending;
  openRefusal_.clear();
  id_ = ++lastId_;
  endReason_.clear();
  queue_.clear();
  notified_ = 0;
  closePending_ = false;
  notificationsHeld_ = false;
  return id_;
}

IChannelEventsEx* EndpointChannel::abandonOpening() {
  state_ = State::kNone;
  id_ = 0;
  // The caller receives the reference taken in begin and must release it.
  return std::exchange(sink_, nullptr);
}

// ---- The endpoint's frames ---------------------------------------------------

bool EndpointChannel::opened() {
  if (state_ != State::kOpening && state_ != State::kAuthenticating) return false;
  state_ = State::kOpen;
  // After a challenge, openAnswer_ stays kChallenged.
  if (openAnswer_ == OpenAnswer::kPending) openAnswer_ = OpenAnswer::kOpened;
  return true;
}

bool EndpointChannel::challenged() {
  if (state_ != State::kOpening && state_ != State::kAuthenticating) return false;
  if (state_ == State::kOpening) {
    state_ = State::kAuthenticating;
    openAnswer_ = OpenAnswer::kChallenged;
  }
  return true;
}

void EndpointChannel::refused(const std::string& reason) {
  // While opening, a refusal becomes the open answer and does not end the channel.
  if (state_ == State::kOpening) {
    openAnswer_ = OpenAnswer::kRefused;
    openRefusal_ = reason;
  } else if (live()) {
    end("the handheld ended the channel: " + reason);
  }
}

void EndpointChannel::received(std::vector<uint8_t> message) {
  // Messages that arrive in any state other than kOpen are dropped.
  if (state_ == State::kOpen) queue_.push_back(std::move(message));
}

void EndpointChannel::closedByEndpoint() {
  if (live()) end("the handheld closed the channel");
}

void EndpointChannel::connectionEnded(const std::string& reason) {
  if (state_ == State::kOpening) {
    openAnswer_ = OpenAnswer::kFailed;
    openRefusal_ = reason;
  } else if (live()) {
    end(reason);
  }
}

IChannelEventsEx* EndpointChannel::sinkReference() const {
  if (sink_) sink_->AddRef();
  return sink_;
}

bool EndpointChannel::dataNotificationDue() const {
  // At most two notifications are outstanding. With 3 queued and notified_ at 2, none is due until
  // a take lowers notified_.
  return !notificationsHeld_ && queue_.size() > static_cast<size_t>(notified_) && notified_ < 2;
}

bool EndpointChannel::closeNotificationDue() const {
  // The close notification waits until every queued message has been notified. With 2 queued and
  // notified_ at 1, one data notification comes first.
  return closePending_ && queue_.size() <= static_cast<size_t>(notified_);
}

bool EndpointChannel::notificationDue() const {
  return sink_ && (dataNotificationDue() || closeNotificationDue());
}

void EndpointChannel::notify(std::unique_lock<std::mutex>& held) {
  // The state is checked again after each relock, because it may change while the lock is dropped.
  while (sink_) {
    IChannelEventsEx* sink = sink_;
    if (dataNotificationDue()) {
      ++notified_;
      // raising_ lets discard wait until the notification in flight has reached the sink.
      raising_ = true;
      held.unlock();
      sink->OnDataAvailable();
      held.lock();
      raising_ = false;
      raised_.notify_all();
    } else if (closeNotificationDue()) {
      closePending_ = false;
      // sink_ is cleared before unlocking, so no other notify uses it and the loop ends.
      sink_ = nullptr;
      held.unlock();
      sink->OnChannelClosed();
      sink->Release();
      held.lock();
    } else {
      break;
    }
  }
}

void EndpointChannel::dropMessages() {
  queue_.clear();
  notified_ = 0;
}

IChannelEventsEx* EndpointChannel::detachSink() {
  // No close notification follows a detach, and the caller must release the returned sink.
  if (state_ != State::kNone) state_ = State::kEnded;
  closePending_ = false;
  dropMessages();
  return std::exchange(sink_, nullptr);
}

// ---- Operations on a channel -------------------------------------------------

EndpointChannel::CloseStep EndpointChannel::close(uint64_t id) {
  if (id != id_) return CloseStep::kNothing;
  id_ = 0;
  dropMessages();
  switch (state_) {
    case State::kAuthenticating:
    case State::kOpen:
      // The caller must send the close frame.
      state_ = State::kClosing;
      return CloseStep::kSendClose;
    case State::kEnded:
      // The channel has already ended: waking lets a pending close notification be raised.
      return CloseStep::kWake;
    case State::kNone:
    case State::kOpening:
    case State::kClosing:
      break;
  }
  return CloseStep::kNothing;
}

HResult EndpointChannel::take(uint64_t id, std::vector<uint8_t>* message, bool* wake,
                              bool* notified) {
  if (const HResult hr = check(id); failed(hr)) return hr;
  if (queue_.empty()) {
    if (state_ == State::kEnded) return failWith(kFail, endReason_);
    return failWith(kFail, "no message is waiting on the channel");
  }
  const bool wasFull = !hasRoom();
  *message = std::move(queue_.front());
  queue_.pop_front();
  // The oldest messages are the notified ones.
  *notified = notified_ > 0;
  if (notified_ > 0) --notified_;
  // A take ends the hold that discard set.
  notificationsHeld_ = false;
  *wake = wasFull || queue_.size() > static_cast<size_t>(notified_) || closePending_;
  return kOk;
}

EndpointChannel::ReceiveState EndpointChannel::receiveState(uint64_t id) const {
  if (failed(check(id))) return ReceiveState::kStale;
  // Queued messages can still be taken after the channel has ended.
  if (!queue_.empty()) return ReceiveState::kMessage;
  switch (state_) {
    case State::kOpen:
      return ReceiveState::kOpen;
    case State::kOpening:
    case State::kAuthenticating:
      return ReceiveState::kPending;
    case State::kNone:
    case State::kClosing:
    case State::kEnded:
      break;
  }
  return ReceiveState::kEnded;
}

bool EndpointChannel::takesDirect(uint64_t id) const {
  // A message is handed over directly only when nothing is queued, so the order of messages is
  // kept.
  return id != 0 && id == id_ && state_ == State::kOpen && queue_.empty();
}

bool EndpointChannel::waitWhileRaising(std::unique_lock<std::mutex>& held) {
  if (!raising_) return false;
  raised_.wait(held, [&] { return !raising_; });
  return true;
}

HResult EndpointChannel::checkSend(uint64_t id, bool* wake) {
  if (const HResult hr = check(id); failed(hr)) return hr;
  if (state_ == State::kEnded) return failWith(kFail, endReason_);
  if (state_ != State::kOpen) return failWith(kFail, "the channel is not open yet");
  // What arrived since the discard may be notified now. The reader is woken
  // only when such a message waits: a discard comes before nearly every
  // request, and waking it for nothing would cost a round of the reader per
  // request.
  *wake = std::exchange(notificationsHeld_, false) && queue_.size() > static_cast<size_t>(notified_);
  return kOk;
}

HResult EndpointChannel::discard(uint64_t id, std::unique_lock<std::mutex>& held, bool onReader,
                                 int32_t* notified, bool* wake) {
  if (const HResult hr = check(id); failed(hr)) return hr;
  // A notification being raised right now is counted: let it arrive first.
  if (!onReader) waitWhileRaising(held);
  *notified = notified_;
  // A full queue has stopped the reader: it must read on, or the answer to
  // the next request is never taken from the socket.
  const bool wasFull = !hasRoom();
  dropMessages();
  // The sink still holds the counts of the dropped messages until the
  // caller takes them back; a notification raised meanwhile would find its
  // semaphore full and be lost.
  notificationsHeld_ = true;
  *wake = closePending_ || wasFull;
  return kOk;
}

HResult EndpointChannel::queuedCount(uint64_t id, int32_t* count) const {
  if (const HResult hr = check(id); failed(hr)) return hr;
  *count = static_cast<int32_t>(queue_.size());
  return kOk;
}

}  // namespace modhaul
