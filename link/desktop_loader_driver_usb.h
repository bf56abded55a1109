// DesktopLoaderDriverUSB: the link that reaches a handheld through the
// device manager component. open finds the handheld by PIN and opens the
// channel "QVX_Modhaul" with this object as its event sink; the sink turns
// the component's notifications into a semaphore (one count per pending
// message, at most 2) and a manual-reset event (the channel has ended), on
// which the blocking receiveRaw waits. When the channel is a ChannelEx,
// receiveRaw waits inside the component instead (which then reads the reply
// on the caller's thread; counts of messages notified anyway are taken
// back), and a packet's header and payload go out in one SendPair.
// Component failures become a false result and one debug text
// (link/debug.h).
//
// The object is reference counted: the creator holds one reference, the
// component holds those it takes on the sink. Threads: the caller's thread
// runs the LoaderDriver operations one at a time; the component calls the
// sink from its own threads.
#ifndef MODHAUL_LINK_DESKTOP_LOADER_DRIVER_USB_H_
#define MODHAUL_LINK_DESKTOP_LOADER_DRIVER_USB_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "link/loader_driver_usb.h"
#include "link/password.h"
#include "platform/device_manager.h"
#include "platform/sync.h"

namespace modhaul {

// The channel every link opens on its handheld.
inline constexpr char16_t kLoaderChannelName[] = u"QVX_Modhaul";

// How long close waits for the channel to end.
constexpr int64_t kChannelCloseWaitMs = 5000;

class DesktopLoaderDriverUSB final : public LoaderDriverUSB, public IChannelEventsEx {
 public:
  // A new link holding one reference for the caller; null when memory is
  // exhausted.
  static DesktopLoaderDriverUSB* create(PasswordPrompt passwordCallback);

  // LoaderDriver: the transport's operations.
  bool open(int32_t pin, int32_t bufferSize) override;
  void close(bool finish) override;
  bool sendRaw(const uint8_t* bytes, int32_t count) override;
  bool receiveRaw(uint8_t* buffer, int32_t count) override;
  // Drops what an earlier exchange left unread on the channel (messages
  // queued but not received, and their pending counts), so that a leftover
  // is never taken as the answer to the next request.
  void prepare() override;
  // Header and payload in one SendPair when the channel offers it; the same
  // two messages either way.
  bool sendPacket(const PacketHeader& header, const uint8_t* payload) override;
  void reservedHook(int32_t) override {}
  bool setSpeed(int32_t) override { return true; }
  bool reservedQueryA() override { return false; }
  bool reservedQueryB() override { return true; }

  // Unknown: the sink answers for Unknown, IChannelEvents, IChannelEventsEx.
  HResult QueryInterface(InterfaceId iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // IChannelEvents / IChannelEventsEx.
  HResult OnNotice() override { return kOk; }
  HResult OnPasswordRequest(int32_t attemptsLeft, uint8_t* digest) override;
  HResult OnDataAvailable() override;
  HResult OnChannelClosed() override;
  HResult OnPasswordRequestEx(int32_t maxAttempts, int32_t attemptsLeft, uint8_t* digest) override;
  HResult OnNoticeEx(int32_t) override { return kOk; }

  // For tests: the handheld open settled on, and the current reference count.
  Device* deviceForTesting() const { return device_.get(); }
  int32_t refCountForTesting() const { return refCount_.load(); }
  bool channelEndedForTesting() const { return channelClosed_ && channelClosed_->isSet(); }

 private:
  explicit DesktopLoaderDriverUSB(PasswordPrompt passwordCallback);
  ~DesktopLoaderDriverUSB() = default;

  // OpenChannel on device_ with this object as the sink; the result becomes
  // channel_.
  HResult openChannel();
  // open after the handles exist: the device search and the channel.
  bool openDevice(int32_t pin);
  // Walks the handhelds for the one whose "ZKPIN" reads as pin (0: the
  // first, unread) and opens the channel on it; device_ ends as the last
  // handheld examined.
  HResult findDevice(DeviceCollection& devices, int32_t pin, bool* found);
  // When the manager can reach a handheld by PIN (DeviceManagerEx) and that
  // handheld's "ZKPIN" reads as pin: device_ becomes it, *found is set and
  // the channel is opened on it. Otherwise *found stays false, device_ is
  // untouched, and the result is kOk unless the component failed.
  HResult findDirect(DeviceManager& manager, int32_t pin, bool* found);

  Ref<Device> device_;
  Ref<Channel> channel_;
  Ref<ChannelEx> channelEx_;  // the same channel, when it is a ChannelEx
  int32_t channelTimeoutMs_ = 0;  // the receive time-out channelEx_ was given
  const PasswordPrompt passwordCallback_;
  // Created by open and kept until the object is destroyed: the component
  // may still notify the sink after close gave up waiting for it.
  std::unique_ptr<Semaphore> dataReady_;
  std::unique_ptr<ManualResetEvent> channelClosed_;
  std::atomic<int32_t> refCount_{0};
  bool handlesOpen_ = false;  // between open's creating them and close
};

// How long every link waits for each message from the handheld before the
// receive fails (a handheld that stays connected but no longer answers);
// 0, the start, waits without a limit. Process-wide, read at each receive.
void setReplyTimeoutMs(int32_t milliseconds);
int32_t replyTimeoutMs();

// The session's link maker: create (one reference) and release.
LoaderDriver* createDesktopLink(PasswordPrompt passwordCallback);
void releaseDesktopLink(LoaderDriver* link);

}  // namespace modhaul

#endif  // MODHAUL_LINK_DESKTOP_LOADER_DRIVER_USB_H_
