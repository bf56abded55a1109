// The channel of one endpoint connection: where it is in its life, the
// messages queued for Receive, and the notifications owed to its sink (at
// most two OnDataAvailable ahead of Receive, the rest queued in order and
// bounded; OnChannelClosed once, after every queued message was notified).
//
// Threads: the channel has no lock of its own. Its owner, the
// EndpointConnection, calls every member with the connection's lock held;
// notify() and discard() let go of that lock (`held`) while they call the
// sink or wait for it, and hold it again when they return. The
// connection's reader thread feeds the channel the endpoint's frames and
// raises its notifications; callers' threads open, close, send on, receive
// from and discard it. The channel does no I/O: a step that needs a frame
// sent or the reader woken says so, and the connection does it.
//
// Ownership: from begin() until OnChannelClosed is raised (or the opening
// fails, or the connection ends) the channel holds one reference to its
// sink. A member that lets the sink go hands that reference to its caller,
// who calls the sink and releases it without the lock; a channel destroyed
// while holding one releases it.
//
// A channel is named by the id begin() gave it, so an operation with a
// stale id (from a Channel object of an earlier channel) never touches a
// later one.
#ifndef MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_CHANNEL_H_
#define MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_CHANNEL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_manager.h"

namespace modhaul {

class EndpointChannel {
 public:
  // Messages held before the reader stops reading the socket.
  static constexpr size_t kQueueLimit = 256;

  // The endpoint's first answer to O.
  enum class OpenAnswer {
    kPending,     // none yet
    kOpened,      // Y
    kChallenged,  // K: the reader answers the challenge
    kRefused,     // N: openRefusal() holds the reason
    kFailed,      // the connection ended: openRefusal() holds why
  };
  // What the connection does after close().
  enum class CloseStep {
    kNothing,    // not this channel, or nothing to do
    kWake,       // wake the reader: a pending OnChannelClosed no longer waits
    kSendClose,  // send C (the endpoint answers Z), then wake the reader
  };

  EndpointChannel() = default;
  ~EndpointChannel();
  EndpointChannel(const EndpointChannel&) = delete;
  EndpointChannel& operator=(const EndpointChannel&) = delete;

  // ---- Opening (the caller's thread) ----
  // Whether a channel may be opened: there was none, or the last one ended
  // and its sink was told.
  bool idle() const;
  // Starts a channel to `events` (one reference taken): opening, empty
  // queue, no notification owed. Returns its id (never 0).
  uint64_t begin(IChannelEventsEx* events);
  OpenAnswer openAnswer() const { return openAnswer_; }
  const std::string& openRefusal() const { return openRefusal_; }
  uint64_t id() const { return id_; }
  // The opening failed: back to no channel. Returns the sink's reference
  // (null when none is held).
  IChannelEventsEx* abandonOpening();

  // ---- The endpoint's frames (the reader thread) ----
  // Y and K: false when the frame is out of place (no channel is opening or
  // authenticating), a protocol error.
  bool opened();
  bool challenged();
  // N: refuses the opening, or ends the channel with the endpoint's reason.
  void refused(const std::string& reason);
  // D: queued while the channel is open, else dropped (data after C, or
  // outside a channel).
  void received(std::vector<uint8_t> message);
  // Z: the channel is closed (answer to C, or closed by the handheld).
  void closedByEndpoint();
  // The connection ended for `reason`: an opening fails, a live channel ends.
  void connectionEnded(const std::string& reason);
  // Whether a password challenge is still to be answered.
  bool authenticating() const { return state_ == State::kAuthenticating; }
  // The sink with one more reference (released by the caller), or null.
  IChannelEventsEx* sinkReference() const;
  // Whether the queue has room, so the reader may take more messages.
  bool hasRoom() const { return queue_.size() < kQueueLimit; }
  // Raises the notifications that are due, letting go of `held` for each
  // sink call.
  void notify(std::unique_lock<std::mutex>& held);
  // Forgets the queued messages: nobody will be told about them any more.
  void dropMessages();
  // The connection is going away: the channel ends and its messages go.
  // Returns the sink's reference when the sink is still to hear
  // OnChannelClosed, else null.
  IChannelEventsEx* detachSink();

  // ---- Operations on channel `id` (callers' threads) ----
  CloseStep close(uint64_t id);
  // Receive's part: moves the oldest message to *message. *wake: the reader
  // must be woken (it stopped on a full queue, or owes a notification).
  // *notified: the message's OnDataAvailable had been raised.
  HResult take(uint64_t id, std::vector<uint8_t>* message, bool* wake, bool* notified);
  // Where a waiting receive on channel `id` stands.
  enum class ReceiveState {
    kStale,    // not this channel (closed by the caller, or a later one)
    kMessage,  // a message is queued
    kEnded,    // ended, nothing left
    kOpen,     // open, nothing queued: the caller may read for itself
    kPending,  // authenticating: the reader reads until the channel opens
  };
  ReceiveState receiveState(uint64_t id) const;
  // A data message read by a caller for itself goes straight to it, unqueued
  // and unnotified, while the channel is open with nothing queued. Counts
  // as a receive for notifications held by a discard.
  bool takesDirect(uint64_t id) const;
  void deliveredDirectly() { notificationsHeld_ = false; }
  // Whether notify() has something to raise now.
  bool notificationDue() const;
  // Waits (letting go of `held`) until no OnDataAvailable is being raised;
  // true when it had to wait.
  bool waitWhileRaising(std::unique_lock<std::mutex>& held);
  // Send's part: the channel must be open. *wake: messages held back since
  // a discard may be notified now.
  HResult checkSend(uint64_t id, bool* wake);
  // Drops the queued messages; *notified is how many of them the sink was
  // told of. Notifications are held back until the next send or receive.
  // Unless onReader, first waits (letting go of `held`) for a notification
  // being raised to arrive.
  HResult discard(uint64_t id, std::unique_lock<std::mutex>& held, bool onReader,
                  int32_t* notified, bool* wake);
  HResult queuedCount(uint64_t id, int32_t* count) const;

 private:
  enum class State {
    kNone,            // no channel
    kOpening,         // O sent, no answer yet
    kAuthenticating,  // K received; the reader answers challenges
    kOpen,            // Y received
    kClosing,         // C sent, waiting for Z
    kEnded,           // ended by N, Z, or the connection; OnChannelClosed may be pending
  };

  bool live() const;  // authenticating, open or closing
  bool dataNotificationDue() const;
  bool closeNotificationDue() const;
  // Ends the channel on the endpoint's word or the connection's end.
  void end(const std::string& reason);
  HResult check(uint64_t id) const;

  State state_ = State::kNone;
  uint64_t id_ = 0;
  uint64_t lastId_ = 0;
  std::string endReason_;
  OpenAnswer openAnswer_ = OpenAnswer::kPending;
  std::string openRefusal_;
  IChannelEventsEx* sink_ = nullptr;  // one reference held while set
  std::deque<std::vector<uint8_t>> queue_;
  int32_t notified_ = 0;            // OnDataAvailable raised for queued messages
  bool raising_ = false;            // the reader is inside OnDataAvailable
  std::condition_variable raised_;  // raising_ went false
  bool closePending_ = false;       // OnChannelClosed to raise once all is notified
  bool notificationsHeld_ = false;  // after a discard, until the next send or receive
};

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_CHANNEL_H_
