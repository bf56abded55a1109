// The device manager contract: the component that lists attached handhelds,
// exposes their properties and opens named byte channels that report to an
// event sink. Every operation returns an HResult (negative: failure, with the
// calling thread's error description set) and passes results through
// out-parameters; interfaces handed out carry one reference for the caller.
//
// On this platform createDeviceManager makes the endpoint implementation
// (endpoint_device_manager.h); tests may put their own factory in its place.
#ifndef MODHAUL_PLATFORM_DEVICE_MANAGER_H_
#define MODHAUL_PLATFORM_DEVICE_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/object_model.h"

namespace modhaul {

class DeviceCollection;
class Device;
class DevicePropertyCollection;
class DeviceProperty;
class Channel;
class IChannelEventsEx;

class DeviceManager : public Unknown {
 public:
  // The handhelds attached now, as a snapshot.
  virtual HResult GetDevices(DeviceCollection** devices) = 0;

 protected:
  ~DeviceManager() = default;
};

// What a device manager may offer beyond DeviceManager, asked for with
// QueryInterface (InterfaceId::kDeviceManagerEx) on a DeviceManager; a
// component need not offer it.
class DeviceManagerEx : public DeviceManager {
 public:
  // The handheld that the component's naming ties to `pin`, reached without
  // listing or asking any other: kOk and *device when one answers under that
  // name, else kFalse and null (the caller then looks through GetDevices).
  // Its properties are not checked: the caller reads its PIN as it reads
  // any handheld's. A component failure (an unusable endpoint directory,
  // say) is a negative result with the error description set.
  virtual HResult GetDeviceByPin(int32_t pin, Device** device) = 0;

 protected:
  ~DeviceManagerEx() = default;
};

class DeviceCollection : public Unknown {
 public:
  virtual HResult GetCount(int32_t* count) = 0;
  // index from 0; out of range gives kInvalidArg.
  virtual HResult GetItem(int32_t index, Device** device) = 0;

 protected:
  ~DeviceCollection() = default;
};

class Device : public Unknown {
 public:
  virtual HResult GetProperties(DevicePropertyCollection** properties) = 0;
  // Opens the named channel; the component keeps a reference on `events`
  // until it has raised OnChannelClosed. Sink methods are called from the
  // component's own threads, possibly before OpenChannel returns.
  virtual HResult OpenChannel(const WideString& name, IChannelEventsEx* events,
                              Channel** channel) = 0;
  // Ends the device session (called after the channel was released).
  virtual HResult FinishSession() = 0;

 protected:
  ~Device() = default;
};

class DevicePropertyCollection : public Unknown {
 public:
  virtual HResult GetCount(int32_t* count) = 0;
  // index: a kInt32 variant from 0; anything else gives kInvalidArg.
  virtual HResult GetItem(const Variant& index, DeviceProperty** property) = 0;

 protected:
  ~DevicePropertyCollection() = default;
};

class DeviceProperty : public Unknown {
 public:
  virtual HResult GetName(WideString* name) = 0;
  virtual HResult GetValue(Variant* value) = 0;

 protected:
  ~DeviceProperty() = default;
};

// A byte channel carrying whole messages. Releasing the last reference ends
// the channel: the sink then gets OnChannelClosed and is released.
class Channel : public Unknown {
 public:
  // The name the channel was opened with.
  virtual HResult GetName(WideString* name) = 0;  // 1
  // Number of received messages not yet taken by Receive.
  virtual HResult GetQueuedCount(int32_t* count) = 0;  // 2
  // Drops every received message not yet taken by Receive. *notified gets
  // the number of OnDataAvailable notifications already raised for the
  // dropped messages; all of them have been delivered to the sink when
  // Discard returns, so the caller can take exactly that many counts back.
  // Messages that arrive afterwards are queued but not notified until the
  // next Send or Receive, so that no notification for them is raised while
  // the sink may still hold the old counts.
  virtual HResult Discard(int32_t* notified) = 0;  // 3
  // Takes the oldest received message into buffer. Its size must be count:
  // otherwise the message is dropped and the call fails, the error
  // description giving both sizes. No message waiting: kFail.
  virtual HResult Receive(uint8_t* buffer, int32_t count, int32_t* received) = 0;  // 4
  // Sends bytes[0..count) as one message (1 to 65536 bytes).
  virtual HResult Send(const uint8_t* bytes, int32_t count) = 0;  // 5

 protected:
  ~Channel() = default;
};

// What a channel may offer beyond Channel, asked for with QueryInterface
// (InterfaceId::kChannelEx) on a Channel; a component need not offer it.
class ChannelEx : public Channel {
 public:
  // As Receive, but waits while no message is queued, until one arrives,
  // the channel ends or the receive time-out (SetReceiveTimeout) runs out.
  // Meanwhile the component may read the handheld's data on the calling
  // thread: a message read that way for the caller is handed over
  // directly, without being queued or notified. *notified is 1 when
  // the message taken had been notified (its OnDataAvailable has been
  // delivered, so the caller can take its count back), else 0. When the
  // channel has ended and no message is left: kFalse, *received 0. Sink
  // calls stay on the component's own threads.
  virtual HResult WaitReceive(uint8_t* buffer, int32_t count, int32_t* received,
                              int32_t* notified) = 0;  // 6
  // Sends two messages (each 1 to 65536 bytes) one after the other in one
  // write, as two Send calls would send them.
  virtual HResult SendPair(const uint8_t* first, int32_t firstCount, const uint8_t* second,
                           int32_t secondCount) = 0;  // 7
  // How long a WaitReceive may wait for a message; 0 (the start) waits
  // without a limit. While the channel is still opening (a password
  // exchange) the wait is at least the answer time (setAnswerTimeoutMs),
  // and this limit counts again from the opening. When it runs out, the
  // channel ends (a late message could only be taken for the answer to a
  // later request) and that WaitReceive fails with a description saying
  // so. Negative: kInvalidArg.
  virtual HResult SetReceiveTimeout(int32_t milliseconds) = 0;  // 8

 protected:
  ~ChannelEx() = default;
};

// Event sink of a channel. Methods after the base three, in this order.
class IChannelEvents : public Unknown {
 public:
  virtual HResult OnNotice() = 0;
  // digest: 20 bytes to fill with the password digest. A failure result
  // means the user gave the challenge up.
  virtual HResult OnPasswordRequest(int32_t attemptsLeft, uint8_t* digest) = 0;
  // One message is waiting; raised once per message, never more than two
  // ahead of the Receive calls.
  virtual HResult OnDataAvailable() = 0;
  // The channel has ended; raised once, after which the sink is released.
  virtual HResult OnChannelClosed() = 0;

 protected:
  ~IChannelEvents() = default;
};

class IChannelEventsEx : public IChannelEvents {
 public:
  // maxAttempts is -1 when the handheld does not tell it.
  virtual HResult OnPasswordRequestEx(int32_t maxAttempts, int32_t attemptsLeft,
                                      uint8_t* digest) = 0;
  virtual HResult OnNoticeEx(int32_t notice) = 0;

 protected:
  ~IChannelEventsEx() = default;
};

// Creates a device manager: by default the endpoint implementation, or
// whatever the testing factory makes. On failure *manager is null and the
// error description says why.
HResult createDeviceManager(DeviceManager** manager);

// How long a component waits for a handheld's first answer to a property
// query, a channel open or a session finish, for the whole process; 0 (the
// start) keeps the component's own bound. Read at each wait. Negative
// values count as 0.
void setAnswerTimeoutMs(int32_t milliseconds);
// What a component waits: the value set, else its own `componentDefault`.
int32_t answerTimeoutMs(int32_t componentDefault);

// How many handhelds a listing or a walk connects to or asks at the same
// time: those that do not answer then hold it up about one answer time in
// all, not one each.
inline constexpr size_t kHandheldsAtOnce = 32;

using DeviceManagerFactory = std::function<HResult(DeviceManager**)>;
// Replaces the factory createDeviceManager uses; an empty function restores
// the endpoint implementation. Not to be called while another thread creates
// a manager.
void setDeviceManagerFactoryForTesting(DeviceManagerFactory factory);

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_DEVICE_MANAGER_H_
