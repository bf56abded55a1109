#include "platform/endpoint/endpoint_device.h"

#include <new>
#include <utility>
#include <vector>

#include "platform/ref_counted.h"

namespace modhaul {

namespace {

class EndpointProperty final : public RefCounted<DeviceProperty, InterfaceId::kDeviceProperty> {
 public:
  explicit EndpointProperty(const PropertyEntry& entry)
      : name_(toWide(entry.name)), value_(toWide(entry.value)) {}

  HResult GetName(WideString* name) override {
    if (!name) return kPointer;
    *name = name_;
    return kOk;
  }
  HResult GetValue(Variant* value) override {
    if (!value) return kPointer;
    *value = Variant(value_);
    return kOk;
  }

 private:
  const WideString name_;
  const WideString value_;
};

class EndpointPropertyCollection final
    : public RefCounted<DevicePropertyCollection, InterfaceId::kDevicePropertyCollection> {
 public:
  explicit EndpointPropertyCollection(std::vector<PropertyEntry> entries)
      : entries_(std::move(entries)) {}

  HResult GetCount(int32_t* count) override {
    if (!count) return kPointer;
    *count = static_cast<int32_t>(entries_.size());
    return kOk;
  }
  HResult GetItem(const Variant& index, DeviceProperty** property) override {
    if (!property) return kPointer;
    *property = nullptr;
    if (index.kind() != Variant::Kind::kInt32) {
      return failWith(kInvalidArg, "a property index must be an integer");
    }
    const int32_t i = index.asInt32();
    if (i < 0 || static_cast<size_t>(i) >= entries_.size()) {
      return failWith(kInvalidArg, "property index " + std::to_string(i) + " out of range");
    }
    *property = new (std::nothrow) EndpointProperty(entries_[static_cast<size_t>(i)]);
    return *property ? kOk : kOutOfMemory;
  }

 private:
  const std::vector<PropertyEntry> entries_;
};

// The Channel a caller holds: a name for the connection's channel by its id
// (the channel itself, an EndpointChannel, lives in the connection). It is
// a ChannelEx as well.
class EndpointChannelObject final : public RefCounted<ChannelEx, InterfaceId::kChannelEx> {
 public:
  HResult QueryInterface(InterfaceId iid, void** out) override {
    if (iid != InterfaceId::kChannel) return RefCounted::QueryInterface(iid, out);
    if (!out) return kPointer;
    *out = static_cast<Channel*>(this);
    AddRef();
    return kOk;
  }
  EndpointChannelObject(Device* device, std::shared_ptr<EndpointConnection> connection, uint64_t id,
                  WideString name)
      : device_(device), connection_(std::move(connection)), id_(id), name_(std::move(name)) {}
  ~EndpointChannelObject() override { connection_->closeChannel(id_); }

  HResult GetName(WideString* name) override {
    if (!name) return kPointer;
    *name = name_;
    return kOk;
  }
  HResult GetQueuedCount(int32_t* count) override { return connection_->queuedCount(id_, count); }
  HResult Discard(int32_t* notified) override { return connection_->discard(id_, notified); }
  HResult Receive(uint8_t* buffer, int32_t count, int32_t* received) override {
    return connection_->receive(id_, buffer, count, received);
  }
  HResult Send(const uint8_t* bytes, int32_t count) override {
    return connection_->send(id_, bytes, count);
  }
  HResult WaitReceive(uint8_t* buffer, int32_t count, int32_t* received,
                      int32_t* notified) override {
    return connection_->waitReceive(id_, buffer, count, received, notified);
  }
  HResult SendPair(const uint8_t* first, int32_t firstCount, const uint8_t* second,
                   int32_t secondCount) override {
    return connection_->sendPair(id_, first, firstCount, second, secondCount);
  }

 private:
  const Ref<Device> device_;  // the socket lives as long as the channel
  const std::shared_ptr<EndpointConnection> connection_;
  const uint64_t id_;
  const WideString name_;
};

class EndpointDevice final : public RefCounted<Device, InterfaceId::kDevice> {
 public:
  explicit EndpointDevice(std::shared_ptr<EndpointConnection> connection)
      : connection_(std::move(connection)) {}
  ~EndpointDevice() override { connection_->stop(); }

  HResult GetProperties(DevicePropertyCollection** properties) override {
    if (!properties) return kPointer;
    *properties = nullptr;
    std::vector<PropertyEntry> entries;
    if (const HResult hr = connection_->queryProperties(&entries); failed(hr)) return hr;
    *properties = new (std::nothrow) EndpointPropertyCollection(std::move(entries));
    return *properties ? kOk : kOutOfMemory;
  }

  HResult OpenChannel(const WideString& name, IChannelEventsEx* events,
                      Channel** channel) override {
    if (!channel) return kPointer;
    *channel = nullptr;
    if (!events) return failWith(kPointer, "no event sink for the channel");
    uint64_t id = 0;
    if (const HResult hr = connection_->openChannel(toNarrow(name), events, &id); failed(hr)) {
      return hr;
    }
    *channel = new (std::nothrow) EndpointChannelObject(this, connection_, id, name);
    if (!*channel) {
      connection_->closeChannel(id);
      return kOutOfMemory;
    }
    return kOk;
  }

  HResult FinishSession() override { return connection_->finishSession(); }

 private:
  const std::shared_ptr<EndpointConnection> connection_;
};

}  // namespace

Device* newEndpointDevice(std::shared_ptr<EndpointConnection> connection) {
  return new (std::nothrow) EndpointDevice(std::move(connection));
}

}  // namespace modhaul
