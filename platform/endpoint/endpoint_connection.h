// One client connection to a device endpoint, with its reader thread. The
// reader answers property and finish requests waiting on the caller's side,
// answers password challenges through the channel's sink, and hands channel
// frames to the connection's EndpointChannel, which queues the messages and
// owes the sink its notifications; the reader raises them. Writes go
// through one lock so frames never interleave.
//
// One thread at a time reads the socket: whoever holds the read token
// (EndpointReadToken), which also owns the input buffer (EndpointInput).
// A caller waiting in waitReceive asks for it, so a reply wakes only the
// thread that waits for it and goes from the input buffer straight into the
// caller's buffer. The reader takes the token back when a caller's turn
// leaves it something to raise (a notification, the connection's end), or
// after a quiet interval with no caller turn, so what arrives unasked is
// still read and notified.
//
// Threads: every member may be called from any thread; the connection's
// lock guards its state and its channel's. stop() may also run on the
// reader thread (from inside a sink call).
//
// The reader thread's side lives in endpoint_connection.cpp, the callers'
// side (requests, channel operations, caller turns) in
// endpoint_connection_calls.cpp.
//
// Used by the endpoint Device and Channel objects; a Channel names its
// channel by the id openChannel gave it, so a stale Channel never touches a
// later one.
#ifndef MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_CONNECTION_H_
#define MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_CONNECTION_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_manager.h"
#include "platform/endpoint/endpoint_channel.h"
#include "platform/endpoint/endpoint_input.h"
#include "platform/endpoint/endpoint_read_token.h"
#include "platform/frame.h"

namespace modhaul {

class EndpointConnection : public std::enable_shared_from_this<EndpointConnection> {
 public:
  // How long a Q, O or F waits for the endpoint's first answer unless
  // setAnswerTimeoutMs says otherwise. Endpoints answer at once; this only
  // keeps a hung peer from hanging the caller.
  static constexpr int kAnswerTimeoutMs = 15000;

  // Takes ownership of a connected socket and starts the reader thread.
  // Returns null (socket closed) when no thread or wake-up descriptor can be
  // made; *error then says why.
  static std::shared_ptr<EndpointConnection> start(int fd, std::string path, std::string* error);
  ~EndpointConnection();

  // Ends the connection: the socket is shut down, the reader finishes (an
  // open channel's sink gets OnChannelClosed) and is joined, or left to end
  // by itself when stop runs on the reader thread (from inside a sink call).
  void stop();

  const std::string& path() const { return path_; }

  // Q, then waits for q or the end of the connection.
  HResult queryProperties(std::vector<PropertyEntry>* properties);
  // O, then waits for the first answer: Y or K give kOk and *channelId (a
  // challenge then goes on on the reader thread), N fails with the reason.
  HResult openChannel(const std::string& name, IChannelEventsEx* events, uint64_t* channelId);
  // F, then waits for f or the end of the connection.
  HResult finishSession();

  // Channel operations, for the channel channelId.
  void closeChannel(uint64_t channelId);
  HResult receive(uint64_t channelId, uint8_t* buffer, int32_t count, int32_t* received);
  // ChannelEx::WaitReceive.
  HResult waitReceive(uint64_t channelId, uint8_t* buffer, int32_t count, int32_t* received,
                      int32_t* notified);
  // ChannelEx::SetReceiveTimeout, for the connection (one channel at a
  // time): how long waitReceive waits; 0 without a limit.
  HResult setReceiveTimeout(uint64_t channelId, int32_t milliseconds);
  HResult send(uint64_t channelId, const uint8_t* bytes, int32_t count);
  // Two messages in one write (ChannelEx::SendPair).
  HResult sendPair(uint64_t channelId, const uint8_t* first, int32_t firstCount,
                   const uint8_t* second, int32_t secondCount);
  HResult discard(uint64_t channelId, int32_t* notified);
  HResult queuedCount(uint64_t channelId, int32_t* count);

 private:
  EndpointConnection(int fd, int wakeFd, std::unique_ptr<EndpointInput> input, std::string path);

  // What the reader does in its next round, decided under the lock.
  struct Round {
    bool readSocket = true;
    bool tokenAway = false;  // wait on the wake descriptor alone, timed
  };
  // What a caller's turn with the token came to.
  enum class Turn {
    kDelivered,  // a message went straight into the caller's buffer
    kLookAgain,  // a frame was handled: look at the channel again
    kReadMore,   // the input is used up without a whole frame
  };

  // The reader thread's body: readUntilStopped(), then the sink still
  // held hears that the connection is gone.
  void run();
  void readUntilStopped();
  // A caller's turn: takes the buffered frames, reading the socket (and
  // waiting for it) first when none is left. Caller holds the token, not
  // mutex_. *hr is the delivery's result with kDelivered.
  Turn readForCaller(uint64_t channelId, uint8_t* buffer, int32_t count, HResult* hr);
  // A discard's turn while the token is free: reads what has arrived
  // without waiting, drops the data frames a caller would have taken
  // directly, and handles the rest as a turn does (queued data is then
  // dropped by the discard). Caller holds neither the token nor mutex_.
  void dropUnreadForCaller(uint64_t channelId);
  // When the whole data frame at the front of the input goes straight to
  // the caller of `channelId` (nothing queued before it): calls
  // take(body, size) under mutex_ and drops the frame from the input. The
  // caller holds the token, not mutex_.
  template <class Take>
  bool takeDirectData(uint64_t channelId, Take take);
  // Ends a caller's turn (caller holds mutex_): the token goes to the reader
  // when something is owed that only the reader does, else it stays free.
  void endTurnLocked();
  // The token goes back to the reader now if it is free (caller holds
  // mutex_): for answers that only the reader waits for.
  void reclaimLocked();
  // A waitReceive waits for the reader's or another caller's next step, at
  // most until `deadline`; the caller looks at the channel again before it
  // ends anything as timed out.
  void waitForChangeLocked(std::unique_lock<std::mutex>& held,
                           std::chrono::steady_clock::time_point deadline);
  // Ends the connection because no message came within the receive
  // time-out (caller holds mutex_); the second says so with `reason`.
  void endTimedOutLocked();
  void endTimedOutLocked(const std::string& reason);
  // Copies a message of `size` bytes into the caller's buffer of `count`
  // (which it must fill exactly); *received, when given, becomes count.
  static HResult deliverMessage(const uint8_t* message, size_t size, uint8_t* buffer, int32_t count,
                                int32_t* received);
  HResult sendMessages(uint64_t channelId, const uint8_t* first, int32_t firstCount,
                       const uint8_t* second, int32_t secondCount);
  // Takes the frames left in the input buffer, then (when socketReady and
  // they are all taken) reads the socket once and takes the frames read.
  void readAvailable(bool socketReady);
  // Hands the buffered frames to handleFrame until the buffer is used up
  // (true) or the reader must stop taking frames (false: the queue is full
  // or the connection ended; the rest stays buffered).
  bool takeFrames();
  // Acts on one frame; false when no further frame may be taken now.
  bool handleFrame(Frame frame);
  bool takesMoreLocked() const;  // caller holds mutex_
  void answerChallenge(const Challenge& challenge);
  // Takes the token back when it is free and the reader was woken or no
  // caller took a turn since the last round; raises the channel's
  // notifications that are due; hands the token over when a caller asked
  // for it; then decides under the same lock what the next round does.
  // False when the reader is to stop.
  bool deliverNotifications(bool woken, Round* round);
  // Marks the connection ended (caller holds mutex_).
  void endLocked(const std::string& reason);
  void protocolError(const std::string& reason);
  void wake();
  bool sendFrameNow(FrameType type, const uint8_t* body = nullptr, size_t size = 0);
  // Sends a signal frame and waits until `answers` (a counter the reader
  // raises) moves on; with endAnswers the connection's end counts as the
  // answer too. The caller holds requestMutex_.
  HResult exchange(FrameType request, const uint64_t& answers, bool endAnswers,
                   const std::string& what);
  // Waits (holding `held`) until done() or the connection ended, at most the
  // answer time-out; false on time-out.
  template <class Done>
  bool waitForAnswer(std::unique_lock<std::mutex>& held, Done done);

  const int fd_;
  const int wakeFd_;
  const std::string path_;
  std::thread reader_;
  // The read token's holder only: bytes read from the socket and the
  // frames cut from them.
  const std::unique_ptr<EndpointInput> input_;

  std::mutex sendMutex_;     // one frame at a time on the socket
  std::mutex requestMutex_;  // one Q, O or F exchange at a time

  mutable std::mutex mutex_;  // everything below, the channel too
  std::condition_variable changed_;
  bool stopping_ = false;
  bool ended_ = false;
  std::string endReason_;
  bool timedOut_ = false;        // ended by the receive time-out
  bool prompting_ = false;        // the reader waits for the sink's password answer
  int32_t receiveTimeoutMs_ = 0;  // 0: none
  uint64_t propertyAnswers_ = 0;
  std::vector<PropertyEntry> properties_;
  uint64_t finishAnswers_ = 0;
  EndpointReadToken token_;
  int32_t receiveWaiters_ = 0;  // callers waiting in waitReceive on changed_

  EndpointChannel channel_;
};

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_CONNECTION_H_
