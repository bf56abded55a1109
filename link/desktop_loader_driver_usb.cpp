#include "link/desktop_loader_driver_usb.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/each_in_parallel.h"
#include "link/debug.h"
#include "link/device_properties.h"

namespace modhaul {
namespace {

// Reports a failed component call as "COM error during <operation>" with
// the error description the component attached (taken, so that it cannot
// be reported twice).
void reportComError(const char* operation, HResult hr) {
  std::string description = errorDescription();
  clearErrorDescription();
  debugText("COM error during %s: (0x%x) %s", operation, static_cast<unsigned>(hr),
            description.c_str());
}

}  // namespace

DesktopLoaderDriverUSB* DesktopLoaderDriverUSB::create(PasswordPrompt passwordCallback) {
  auto* link = new (std::nothrow) DesktopLoaderDriverUSB(passwordCallback);
  if (link != nullptr) link->AddRef();
  return link;
}

DesktopLoaderDriverUSB::DesktopLoaderDriverUSB(PasswordPrompt passwordCallback)
    : passwordCallback_(passwordCallback) {}

namespace {
std::atomic<int32_t> g_replyTimeoutMs{0};
}  // namespace

void setReplyTimeoutMs(int32_t milliseconds) { g_replyTimeoutMs.store(milliseconds, std::memory_order_relaxed); }
int32_t replyTimeoutMs() { return g_replyTimeoutMs.load(std::memory_order_relaxed); }

LoaderDriver* createDesktopLink(PasswordPrompt passwordCallback) {
  return DesktopLoaderDriverUSB::create(passwordCallback);
}

void releaseDesktopLink(LoaderDriver* link) {
  if (link != nullptr) static_cast<DesktopLoaderDriverUSB*>(link)->Release();
}

// ---- LoaderDriver ------------------------------------------------------

bool DesktopLoaderDriverUSB::open(int32_t pin, int32_t /*bufferSize*/) {
  initializeObjectRuntime();
  clearErrorDescription();

  if (!dataReady_) dataReady_.reset(new (std::nothrow) Semaphore(0, 2));
  if (!channelClosed_) channelClosed_.reset(new (std::nothrow) ManualResetEvent(false));
  if (!dataReady_ || !channelClosed_) return false;
  handlesOpen_ = true;

  try {
    return openDevice(pin);
  } catch (const std::bad_alloc&) {  // from the text conversions or the component
    reportComError("Open", kOutOfMemory);
    channelClosed_->set();
    return false;
  }
}

bool DesktopLoaderDriverUSB::openDevice(int32_t pin) {
  Ref<DeviceManager> manager;
  HResult hr = createDeviceManager(manager.put());
  if (succeeded(hr) && !manager) hr = kPointer;
  if (failed(hr)) {
    // The description (an unsafe endpoint directory names its path, mode
    // and owner) follows the code when the component gave one.
    std::string description = errorDescription();
    clearErrorDescription();
    if (description.empty()) {
      debugText("HRESULT error during %s: %x", "Open", static_cast<unsigned>(hr));
    } else {
      debugText("HRESULT error during %s: %x: %s", "Open", static_cast<unsigned>(hr),
                description.c_str());
    }
    return false;
  }

  // A component that can reach a handheld by its PIN spares the walk over
  // every other one (and a frozen or broken one listed earlier cannot hold
  // the connect up). The walk still decides whenever that handheld is not
  // there or reports another PIN.
  bool found = false;
  if (pin != 0) {
    hr = findDirect(*manager.get(), pin, &found);
    if (failed(hr)) {
      reportComError("Open", hr);
      channelClosed_->set();
      return false;
    }
    if (found) return true;
  }

  Ref<DeviceCollection> devices;
  hr = manager->GetDevices(devices.put());
  if (succeeded(hr) && !devices) hr = kPointer;
  int32_t count = 0;
  if (succeeded(hr)) hr = devices->GetCount(&count);
  // No handheld at all: the channel never existed, so channelClosed stays
  // clear and the close that follows waits its full time.
  if (succeeded(hr) && count <= 0) return false;

  if (succeeded(hr)) hr = findDevice(*devices.get(), pin, &found);
  if (failed(hr)) {
    reportComError("Open", hr);
    channelClosed_->set();
    return false;
  }
  if (!found) channelClosed_->set();
  return found;
}

HResult DesktopLoaderDriverUSB::findDirect(DeviceManager& manager, int32_t pin, bool* found) {
  Ref<Device> device;
  const HResult hr = deviceNamedForPin(manager, pin, &device);
  if (hr != kOk) return failed(hr) ? hr : kOk;
  device_ = std::move(device);
  *found = true;
  return openChannel();
}

// The first handheld with the PIN in the list's order, their properties
// read side by side (kHandheldsAtOnce at a time). One whose properties
// cannot be read (one that stopped answering) hides none after it and
// holds the walk up one answer time, however many there are; its failure
// is the open's only when no handheld has the PIN. PIN 0 takes the first
// handheld unread.
HResult DesktopLoaderDriverUSB::findDevice(DeviceCollection& devices, int32_t pin, bool* found) {
  HResult hr;
  if (pin == 0) {  // the open saw at least one
    if (failed(hr = devices.GetItem(0, device_.put()))) return hr;
    if (!device_) return kPointer;
    *found = true;
    return openChannel();
  }
  struct Listed {
    Ref<Device> device;
    bool matches = false;
    HResult read = kOk;
    std::string why;  // the description of a failed read
  };
  std::vector<Listed> listed;
  int32_t count = 0;
  for (int32_t i = 0; succeeded(hr = devices.GetCount(&count)) && i < count; ++i) {
    Listed& l = listed.emplace_back();
    if (failed(hr = devices.GetItem(i, l.device.put()))) return hr;
    if (!l.device) return kPointer;
  }
  if (failed(hr)) return hr;
  eachInParallel(listed.size(), kHandheldsAtOnce, [&](size_t i) {
    Listed& l = listed[i];
    l.read = propertiesMatchPin(*l.device.get(), pin, &l.matches);
    if (failed(l.read)) l.why = errorDescription();
    clearErrorDescription();
  });
  const Listed* unread = nullptr;
  for (Listed& l : listed) {
    if (l.matches) {
      device_ = std::move(l.device);
      *found = true;
      return openChannel();
    }
    if (unread == nullptr && failed(l.read)) unread = &l;
  }
  return unread != nullptr ? failWith(unread->read, unread->why) : kOk;
}

HResult DesktopLoaderDriverUSB::openChannel() {
  HResult hr = device_->OpenChannel(kLoaderChannelName, this, channel_.put());
  if (succeeded(hr) && !channel_) hr = kPointer;
  if (succeeded(hr)) {
    void* ex = nullptr;
    if (succeeded(channel_->QueryInterface(InterfaceId::kChannelEx, &ex)) && ex) {
      channelEx_ = Ref<ChannelEx>::adopt(static_cast<ChannelEx*>(ex));
    }
    clearErrorDescription();  // a channel without the extension is no failure
  }
  return hr;
}

void DesktopLoaderDriverUSB::close(bool finish) {
  // Releasing the channel ends it; the component then reports the end.
  if (channel_) {
    channelEx_.reset();
    Ref<Channel> channel = std::move(channel_);
    channel.reset();
  }
  if (handlesOpen_) channelClosed_->waitFor(kChannelCloseWaitMs);
  // A failing FinishSession changes nothing here: the device is released
  // either way.
  if (finish && device_) device_->FinishSession();
  device_.reset();
  handlesOpen_ = false;
}

bool DesktopLoaderDriverUSB::sendRaw(const uint8_t* bytes, int32_t count) {
  HResult hr = channel_ ? channel_->Send(bytes, count) : kPointer;
  if (failed(hr)) {
    reportComError("Send", hr);
    return false;
  }
  return true;
}

bool DesktopLoaderDriverUSB::sendPacket(const PacketHeader& header, const uint8_t* payload) {
  if (!channelEx_ || payload == nullptr || header.length == 0) {
    return LoaderDriver::sendPacket(header, payload);
  }
  uint8_t raw[4];
  encodePacketHeader(header, raw);
  const HResult hr = channelEx_->SendPair(raw, 4, payload, header.length);
  if (failed(hr)) {
    reportComError("Send", hr);
    return false;
  }
  return true;
}

bool DesktopLoaderDriverUSB::receiveRaw(uint8_t* buffer, int32_t count) {
  if (!handlesOpen_) return false;
  const int32_t limitMs = replyTimeoutMs();
  if (channelEx_ && limitMs != channelTimeoutMs_) {
    const HResult hr = channelEx_->SetReceiveTimeout(limitMs);
    if (failed(hr)) {
      reportComError("Receive", hr);
      return false;
    }
    channelTimeoutMs_ = limitMs;
  }
  if (channelEx_) {
    int32_t received = 0;
    int32_t notified = 0;
    const HResult hr = channelEx_->WaitReceive(buffer, count, &received, &notified);
    if (notified > 0) dataReady_->tryAcquire();
    if (hr == kFalse) {
      debugText("Port closed");
      return false;
    }
    if (failed(hr)) {
      reportComError("Receive", hr);
      return false;
    }
    return true;
  }
  switch (waitForEither(*dataReady_, *channelClosed_, limitMs > 0 ? limitMs : -1)) {
    case WaitResult::kSemaphore: {
      int32_t received = 0;
      HResult hr = channel_ ? channel_->Receive(buffer, count, &received) : kPointer;
      if (failed(hr)) {
        reportComError("Receive", hr);
        return false;
      }
      return true;
    }
    case WaitResult::kEvent:
      debugText("Port closed");
      return false;
    case WaitResult::kTimeout:
      debugText("No reply within %d ms", static_cast<int>(limitMs));
      // Released, the channel ends: a late reply is never taken for the
      // answer to a later request.
      channel_.reset();
      break;
  }
  return false;
}

void DesktopLoaderDriverUSB::prepare() {
  if (!channel_ || !handlesOpen_) return;
  // The component reports how many notifications it had raised for the
  // messages it dropped; each left one count here, taken back now. Counts
  // for messages that arrive later stay, matched with their messages.
  int32_t notified = 0;
  if (failed(channel_->Discard(&notified))) {
    clearErrorDescription();
    return;
  }
  for (int32_t i = 0; i < notified; ++i) dataReady_->tryAcquire();
}

// ---- Sink --------------------------------------------------------------

HResult DesktopLoaderDriverUSB::QueryInterface(InterfaceId iid, void** out) {
  if (out == nullptr) return kPointer;
  switch (iid) {
    case InterfaceId::kUnknown:
    case InterfaceId::kChannelEvents:
    case InterfaceId::kChannelEventsEx:
      *out = static_cast<IChannelEventsEx*>(this);
      AddRef();
      return kOk;
    default:
      *out = nullptr;
      return kNoInterface;
  }
}

uint32_t DesktopLoaderDriverUSB::AddRef() { return static_cast<uint32_t>(++refCount_); }

uint32_t DesktopLoaderDriverUSB::Release() {
  const int32_t left = --refCount_;
  if (left == 0) delete this;  // releases channel_ and device_ still held
  return static_cast<uint32_t>(left);
}

HResult DesktopLoaderDriverUSB::OnPasswordRequest(int32_t attemptsLeft, uint8_t* digest) {
  return OnPasswordRequestEx(-1, attemptsLeft, digest);
}

HResult DesktopLoaderDriverUSB::OnPasswordRequestEx(int32_t maxAttempts, int32_t attemptsLeft,
                                                    uint8_t* digest) {
  if (digest == nullptr) return kPointer;
  return answerPasswordRequest(passwordCallback_, maxAttempts, attemptsLeft, digest) ? kOk : kFail;
}

HResult DesktopLoaderDriverUSB::OnDataAvailable() {
  if (!dataReady_) return kUnexpected;
  dataReady_->release();  // beyond two pending counts the notification is lost
  return kOk;
}

HResult DesktopLoaderDriverUSB::OnChannelClosed() {
  if (!channelClosed_) return kUnexpected;
  channelClosed_->set();
  return kOk;
}

}  // namespace modhaul
