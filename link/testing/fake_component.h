// A programmable device manager component for tests, installed through
// setDeviceManagerFactoryForTesting. Each FakeHandheld lists its properties
// and how it behaves when its channel opens; its loader answers every
// request with a header-only reply (code table per handheld). The fake keeps
// the contract's notification rule (one OnDataAvailable per message, at
// most two ahead of Receive) unless a test raises notifications by hand, and
// records what the link did for the test to inspect.
#ifndef MODHAUL_LINK_TESTING_FAKE_COMPONENT_H_
#define MODHAUL_LINK_TESTING_FAKE_COMPONENT_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/protocol.h"
#include "base/wire.h"
#include "platform/device_manager.h"

namespace modhaul::testing {

using Bytes = std::vector<uint8_t>;

struct FakeProperty {
  WideString name;
  Variant value;
  HResult getItemResult = kOk;  // a failure here fails GetItem of this property
};

struct FakeHandheld {
  std::vector<FakeProperty> properties;
  HResult getPropertiesResult = kOk;
  HResult openChannelResult = kOk;
  std::optional<uint8_t> syncByte = 1;  // sent when the channel opens; none: nothing
  // A required password digest: the sink is asked, up to `attempts` times.
  std::optional<std::array<uint8_t, 20>> password;
  int32_t maxAttempts = -1;
  int32_t attempts = 3;
  bool askWithEx = true;  // OnPasswordRequestEx, else OnPasswordRequest
  // Reply code per request code; default kReplyDone, and kReplyHandshake
  // for the handshake.
  std::map<uint8_t, uint8_t> replies;
  std::set<uint8_t> silent = {kCmdControl};  // requests answered with nothing
  std::set<uint8_t> endOn;                  // requests that end the channel
  HResult sendResult = kOk;
  // The channel is a ChannelEx: WaitReceive waits for a message or the
  // channel's end (at most 10 s, or the receive time-out when one is set;
  // then it fails), SendPair sends its two messages.
  bool channelEx = false;
};

class FakeComponent;

// Base for the fake's reference-counted objects.
template <class Interface>
class Counted : public Interface {
 public:
  HResult QueryInterface(InterfaceId, void** out) override {
    *out = nullptr;
    return kNoInterface;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Counted() = default;

 private:
  std::atomic<uint32_t> refs_{0};
};

template <class T, class... Args>
T* handOut(Args&&... args) {
  T* object = new T(std::forward<Args>(args)...);
  object->AddRef();
  return object;
}

class FakeComponent {
 public:
  FakeComponent() {
    setDeviceManagerFactoryForTesting([this](DeviceManager** out) { return createManager(out); });
  }
  ~FakeComponent() {
    endChannel();
    setDeviceManagerFactoryForTesting({});
  }
  FakeComponent(const FakeComponent&) = delete;
  FakeComponent& operator=(const FakeComponent&) = delete;

  // ---- Set-up (before the link runs) -------------------------------------
  std::vector<FakeHandheld> handhelds;
  HResult createResult = kOk;
  HResult getDevicesResult = kOk;
  HResult getItemResult = kOk;
  HResult finishResult = kOk;
  std::string failureDescription = "component failure";
  // Successive answers of the device collection's GetCount (the last one
  // repeats); empty: the number of handhelds.
  std::vector<int32_t> countScript;
  // When set, the manager is a DeviceManagerEx whose GetDeviceByPin hands
  // out the handheld of this index for the PIN (kFalse for any other PIN),
  // or fails with byPinResult.
  std::optional<std::map<int32_t, int>> byPin;
  HResult byPinResult = kOk;

  // ---- What happened ------------------------------------------------------
  struct Record {
    std::vector<std::pair<int, int>> propertyReads;  // (handheld, property)
    int openedOn = -1;
    int finishCount = 0;
    int devicesAlive = 0;
    int managersAlive = 0;
    std::vector<Bytes> sent;
    int sentPairs = 0;  // SendPair calls
    std::vector<std::pair<int32_t, int32_t>> passwordAsks;  // (max, left)
    std::vector<std::array<uint8_t, 20>> digests;
    bool channelEnded = false;
    int32_t receiveTimeoutMs = 0;  // the last SetReceiveTimeout
    int listings = 0;                    // GetDevices calls
    std::vector<int32_t> byPinAsks;      // GetDeviceByPin calls
  };
  Record record() {
    std::lock_guard<std::mutex> held(mutex_);
    return record_;
  }

  // ---- Driving the channel ------------------------------------------------
  // Queues one message; notifies the sink when fewer than two are ahead.
  void deliver(Bytes message) {
    IChannelEventsEx* notify = nullptr;
    {
      std::lock_guard<std::mutex> held(mutex_);
      if (!sink_) return;
      queue_.push_back(std::move(message));
      changed_.notify_all();
      if (outstanding_ < 2) {
        ++outstanding_;
        notify = sink_;
        notify->AddRef();
      }
    }
    if (notify) {
      notify->OnDataAvailable();
      notify->Release();
    }
  }
  // Queues a message and raises a notification regardless of the rule.
  void deliverAndNotify(Bytes message) {
    IChannelEventsEx* sink;
    {
      std::lock_guard<std::mutex> held(mutex_);
      if (!sink_) return;
      queue_.push_back(std::move(message));
      changed_.notify_all();
      ++outstanding_;
      sink = sink_;
      sink->AddRef();
    }
    sink->OnDataAvailable();
    sink->Release();
  }
  // The handheld ends the channel: OnChannelClosed once, then the sink is
  // released. Messages still queued stay readable.
  void endChannel() {
    IChannelEventsEx* sink;
    {
      std::lock_guard<std::mutex> held(mutex_);
      if (!sink_) return;
      sink = std::exchange(sink_, nullptr);
      record_.channelEnded = true;
      changed_.notify_all();
    }
    sink->OnChannelClosed();
    sink->Release();
  }
  // What a Device handed out by the fake tells about itself.
  class FakeDeviceView {
   public:
    virtual int handheldIndex() const = 0;

   protected:
    ~FakeDeviceView() = default;
  };

  size_t queued() {
    std::lock_guard<std::mutex> held(mutex_);
    return queue_.size();
  }

 private:
  class FakeChannel;
  class FakeDevice;

  class FakeProp : public Counted<DeviceProperty> {
   public:
    explicit FakeProp(FakeProperty p) : p_(std::move(p)) {}
    HResult GetName(WideString* name) override {
      *name = p_.name;
      return kOk;
    }
    HResult GetValue(Variant* value) override {
      *value = p_.value;
      return kOk;
    }

   private:
    FakeProperty p_;
  };

  class FakeProps : public Counted<DevicePropertyCollection> {
   public:
    FakeProps(FakeComponent* c, int device) : c_(c), device_(device) {}
    HResult GetCount(int32_t* count) override {
      *count = static_cast<int32_t>(c_->handhelds[device_].properties.size());
      return kOk;
    }
    HResult GetItem(const Variant& index, DeviceProperty** out) override {
      *out = nullptr;
      if (index.kind() != Variant::Kind::kInt32) return kInvalidArg;
      const auto& list = c_->handhelds[device_].properties;
      const int32_t i = index.asInt32();
      if (i < 0 || i >= static_cast<int32_t>(list.size())) return kInvalidArg;
      {
        std::lock_guard<std::mutex> held(c_->mutex_);
        c_->record_.propertyReads.emplace_back(device_, i);
      }
      if (failed(list[i].getItemResult)) return failWith(list[i].getItemResult, c_->failureDescription);
      *out = handOut<FakeProp>(list[i]);
      return kOk;
    }

   private:
    FakeComponent* c_;
    int device_;
  };

  class FakeChannel : public Counted<ChannelEx> {
   public:
    explicit FakeChannel(FakeComponent* c, int device) : c_(c), device_(device) {}
    HResult QueryInterface(InterfaceId iid, void** out) override {
      if (iid != InterfaceId::kChannelEx || !c_->handhelds[device_].channelEx) {
        return Counted::QueryInterface(iid, out);
      }
      AddRef();
      *out = static_cast<ChannelEx*>(this);
      return kOk;
    }
    ~FakeChannel() override { c_->endChannel(); }
    HResult GetName(WideString* name) override {
      *name = u"QVX_Modhaul";
      return kOk;
    }
    HResult GetQueuedCount(int32_t* count) override {
      *count = static_cast<int32_t>(c_->queued());
      return kOk;
    }
    HResult Discard(int32_t* notified) override {
      std::lock_guard<std::mutex> held(c_->mutex_);
      c_->queue_.clear();
      *notified = c_->outstanding_;
      c_->outstanding_ = 0;
      return kOk;
    }
    HResult Receive(uint8_t* buffer, int32_t count, int32_t* received) override {
      std::unique_lock<std::mutex> held(c_->mutex_);
      return take(held, buffer, count, received, nullptr);
    }
    HResult WaitReceive(uint8_t* buffer, int32_t count, int32_t* received,
                        int32_t* notified) override {
      std::unique_lock<std::mutex> held(c_->mutex_);
      const int32_t limitMs = c_->record_.receiveTimeoutMs;
      const bool arrived = c_->changed_.wait_for(held, std::chrono::milliseconds(limitMs > 0 ? limitMs : 10000),
                                                 [&] { return !c_->queue_.empty() || !c_->sink_; });
      if (!arrived && limitMs > 0) return failWith(kFail, "no reply within the receive time-out");
      if (c_->queue_.empty() && !c_->sink_) return kFalse;
      return take(held, buffer, count, received, notified);
    }
    HResult SetReceiveTimeout(int32_t milliseconds) override {
      if (milliseconds < 0) return kInvalidArg;
      std::lock_guard<std::mutex> held(c_->mutex_);
      c_->record_.receiveTimeoutMs = milliseconds;
      return kOk;
    }
    HResult SendPair(const uint8_t* first, int32_t firstCount, const uint8_t* second,
                     int32_t secondCount) override {
      {
        std::lock_guard<std::mutex> held(c_->mutex_);
        ++c_->record_.sentPairs;
      }
      const HResult hr = Send(first, firstCount);
      return failed(hr) ? hr : Send(second, secondCount);
    }

    HResult Send(const uint8_t* bytes, int32_t count) override {
      const FakeHandheld& h = c_->handhelds[device_];
      if (failed(h.sendResult)) return failWith(h.sendResult, c_->failureDescription);
      Bytes message(bytes, bytes + count);
      {
        std::lock_guard<std::mutex> held(c_->mutex_);
        c_->record_.sent.push_back(message);
      }
      answer(h, message);
      return kOk;
    }

   private:
    // Receive's part, with the lock held (let go before a notification).
    HResult take(std::unique_lock<std::mutex>& held, uint8_t* buffer, int32_t count,
                 int32_t* received, int32_t* notified) {
      IChannelEventsEx* notify = nullptr;
      HResult hr = kOk;
      {
        if (c_->queue_.empty()) return failWith(kFail, "no message waiting");
        Bytes message = std::move(c_->queue_.front());
        c_->queue_.pop_front();
        if (notified) *notified = c_->outstanding_ > 0 ? 1 : 0;
        if (c_->outstanding_ > 0) --c_->outstanding_;
        if (static_cast<int32_t>(c_->queue_.size()) > c_->outstanding_ && c_->sink_) {
          ++c_->outstanding_;
          notify = c_->sink_;
          notify->AddRef();
        }
        if (static_cast<int32_t>(message.size()) != count) {
          hr = failWith(kFail, "message of " + std::to_string(message.size()) + " bytes, " +
                                   std::to_string(count) + " asked");
        } else {
          std::memcpy(buffer, message.data(), message.size());
          *received = count;
        }
      }
      held.unlock();
      if (notify) {
        notify->OnDataAvailable();
        notify->Release();
      }
      return hr;
    }

    // The handheld's loader: a header with a payload is answered after the
    // payload arrives.
    void answer(const FakeHandheld& h, const Bytes& message) {
      uint8_t code;
      if (pendingPayload_ > 0) {
        pendingPayload_ = 0;
        code = pendingCode_;
      } else {
        if (message.size() != 4) return;
        code = message[0];
        pendingPayload_ = readLE16(message.data() + 2);
        pendingCode_ = code;
        if (pendingPayload_ > 0) return;
      }
      if (h.endOn.count(code)) {
        c_->endChannel();
        return;
      }
      if (h.silent.count(code)) return;
      auto found = h.replies.find(code);
      uint8_t reply = found != h.replies.end() ? found->second
                                               : uint8_t{code == kCmdHandshake ? kReplyHandshake : kReplyDone};
      c_->deliver(Bytes{reply, 0, 0, 0});
    }

    FakeComponent* c_;
    int device_;
    uint16_t pendingPayload_ = 0;
    uint8_t pendingCode_ = 0;
  };

  class FakeDevice : public Counted<Device>, public FakeDeviceView {
   public:
    int handheldIndex() const override { return index; }
    FakeDevice(FakeComponent* c, int index) : c_(c), index(index) {
      std::lock_guard<std::mutex> held(c_->mutex_);
      ++c_->record_.devicesAlive;
    }
    ~FakeDevice() override {
      std::lock_guard<std::mutex> held(c_->mutex_);
      --c_->record_.devicesAlive;
    }
    HResult GetProperties(DevicePropertyCollection** out) override {
      *out = nullptr;
      HResult hr = c_->handhelds[index].getPropertiesResult;
      if (failed(hr)) return failWith(hr, c_->failureDescription);
      *out = handOut<FakeProps>(c_, index);
      return kOk;
    }
    HResult OpenChannel(const WideString& name, IChannelEventsEx* events, Channel** out) override {
      *out = nullptr;
      const FakeHandheld& h = c_->handhelds[index];
      if (failed(h.openChannelResult)) return failWith(h.openChannelResult, c_->failureDescription);
      if (name != u"QVX_Modhaul") return failWith(kInvalidArg, "no such channel");
      {
        std::lock_guard<std::mutex> held(c_->mutex_);
        c_->record_.openedOn = index;
        c_->queue_.clear();
        c_->outstanding_ = 0;
        c_->sink_ = events;
      }
      events->AddRef();
      *out = handOut<FakeChannel>(c_, index);
      if (h.password && !c_->challenge(h, events)) {
        c_->endChannel();
        return kOk;
      }
      if (h.syncByte) c_->deliver(Bytes{*h.syncByte});
      return kOk;
    }
    HResult FinishSession() override {
      std::lock_guard<std::mutex> held(c_->mutex_);
      ++c_->record_.finishCount;
      return c_->finishResult;
    }

    FakeComponent* c_;
    const int index;
  };

  class FakeDevices : public Counted<DeviceCollection> {
   public:
    explicit FakeDevices(FakeComponent* c) : c_(c) {}
    HResult GetCount(int32_t* count) override {
      std::lock_guard<std::mutex> held(c_->mutex_);
      if (c_->countScript.empty()) {
        *count = static_cast<int32_t>(c_->handhelds.size());
      } else {
        *count = c_->countScript.front();
        if (c_->countScript.size() > 1) c_->countScript.erase(c_->countScript.begin());
      }
      return kOk;
    }
    HResult GetItem(int32_t index, Device** out) override {
      *out = nullptr;
      if (failed(c_->getItemResult)) return failWith(c_->getItemResult, c_->failureDescription);
      if (index < 0 || index >= static_cast<int32_t>(c_->handhelds.size())) return kInvalidArg;
      *out = handOut<FakeDevice>(c_, index);
      return kOk;
    }

   private:
    FakeComponent* c_;
  };

  class FakeManager : public Counted<DeviceManagerEx> {
   public:
    explicit FakeManager(FakeComponent* c) : c_(c) {
      std::lock_guard<std::mutex> held(c_->mutex_);
      ++c_->record_.managersAlive;
    }
    ~FakeManager() override {
      std::lock_guard<std::mutex> held(c_->mutex_);
      --c_->record_.managersAlive;
    }
    HResult QueryInterface(InterfaceId iid, void** out) override {
      if (iid != InterfaceId::kDeviceManagerEx || !c_->byPin) return Counted::QueryInterface(iid, out);
      AddRef();
      *out = static_cast<DeviceManagerEx*>(this);
      return kOk;
    }
    HResult GetDevices(DeviceCollection** out) override {
      *out = nullptr;
      {
        std::lock_guard<std::mutex> held(c_->mutex_);
        ++c_->record_.listings;
      }
      if (failed(c_->getDevicesResult)) return failWith(c_->getDevicesResult, c_->failureDescription);
      *out = handOut<FakeDevices>(c_);
      return kOk;
    }
    HResult GetDeviceByPin(int32_t pin, Device** out) override {
      *out = nullptr;
      {
        std::lock_guard<std::mutex> held(c_->mutex_);
        c_->record_.byPinAsks.push_back(pin);
      }
      if (failed(c_->byPinResult)) return failWith(c_->byPinResult, c_->failureDescription);
      const auto found = c_->byPin->find(pin);
      if (found == c_->byPin->end()) return kFalse;
      *out = handOut<FakeDevice>(c_, found->second);
      return kOk;
    }

   private:
    FakeComponent* c_;
  };

  HResult createManager(DeviceManager** out) {
    if (failed(createResult)) return failWith(createResult, failureDescription);
    *out = handOut<FakeManager>(this);
    return kOk;
  }

  // Asks the sink for the password until it matches; false when the sink
  // gives up or the attempts run out.
  bool challenge(const FakeHandheld& h, IChannelEventsEx* sink) {
    for (int32_t left = h.attempts; left > 0; --left) {
      std::array<uint8_t, 20> digest{};
      HResult hr = h.askWithEx ? sink->OnPasswordRequestEx(h.maxAttempts, left, digest.data())
                               : sink->OnPasswordRequest(left, digest.data());
      {
        std::lock_guard<std::mutex> held(mutex_);
        record_.passwordAsks.emplace_back(h.askWithEx ? h.maxAttempts : -1, left);
        if (succeeded(hr)) record_.digests.push_back(digest);
      }
      if (failed(hr)) return false;
      if (digest == *h.password) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // a message was queued or the channel ended
  Record record_;
  std::deque<Bytes> queue_;
  int32_t outstanding_ = 0;
  IChannelEventsEx* sink_ = nullptr;  // holds one reference while the channel lives
};

}  // namespace modhaul::testing

#endif  // MODHAUL_LINK_TESTING_FAKE_COMPONENT_H_
