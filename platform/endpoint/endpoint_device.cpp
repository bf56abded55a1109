/*
 * Wraps one connected endpoint socket as a reference-counted Device. Property queries made before
 * any channel or session request are sent and answered directly on the socket while the device
 * mutex is held. The first OpenChannel or FinishSession hands the socket to an EndpointConnection,
 * and later property queries go through that connection instead. Any failure on the bare socket
 * closes it and stores a reason; every later request then fails with the path and that reason.
 * Each channel object holds a reference to the Device and to the shared connection, and closes its
 * channel id when it is destroyed.
 */
#include "platform/endpoint/endpoint_device.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/endpoint/endpoint_connection.h"
#include "platform/endpoint/endpoint_socket.h"
#include "platform/ref_counted.h"

namespace modhaul {

namespace {

// A fixed name and value pair, converted to wide strings once when constructed and copied out on
// each query.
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
  // Only an int32 Variant is accepted. With three entries, index 2 succeeds while 3 or -1 fails
  // with kInvalidArg. Each call builds a new EndpointProperty, so two calls with the same index
  // give two separate objects.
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
  // Only the Channel id is answered here, as this object with one added reference. Every other id,
  // kChannelEx included, goes to the base lookup.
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
  // The channel id is closed when the last reference the caller holds is released.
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
  HResult SetReceiveTimeout(int32_t milliseconds) override {
    return connection_->setReceiveTimeout(id_, milliseconds);
  }

 private:
  // Holding the Device also keeps its destructor, which stops the connection, from running while
  // this channel exists.
  const Ref<Device> device_;  // the socket lives as long as the channel
  const std::shared_ptr<EndpointConnection> connection_;
  const uint64_t id_;
  const WideString name_;
};

// A Device starts with the bare socket. Property queries before anything
// else run on the caller's thread, one Q and its q at a time; the
// connection, with its reader thread, starts with the first channel or
// session request. Finding a handheld reads the properties of every one
// listed before it, so most Devices never need a thread.
class EndpointDevice final : public RefCounted<Device, InterfaceId::kDevice> {
 public:
  EndpointDevice(int fd, std::string path, std::string endReason = {})
      : fd_(fd), path_(std::move(path)), endReason_(std::move(endReason)) {}
  // Once a connection exists it owns the socket, so only stop() is called. Otherwise a still-open
  // socket is closed here, and an ended one (-1) is left alone.
  ~EndpointDevice() override {
    if (connection_) {
      connection_->stop();
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  HResult GetProperties(DevicePropertyCollection** properties) override {
    if (!properties) return kPointer;
    *properties = nullptr;
    std::vector<PropertyEntry> entries;
    std::shared_ptr<EndpointConnection> connection;
    {
      std::lock_guard<std::mutex> held(mutex_);
      connection = connection_;
      if (!connection) {
        if (const HResult hr = queryOnSocketLocked(&entries); failed(hr)) return hr;
      }
    }
    if (connection) {
      if (const HResult hr = connection->queryProperties(&entries); failed(hr)) return hr;
    }
    *properties = new (std::nothrow) EndpointPropertyCollection(std::move(entries));
    return *properties ? kOk : kOutOfMemory;
  }

  HResult OpenChannel(const WideString& name, IChannelEventsEx* events,
                      Channel** channel) override {
    if (!channel) return kPointer;
    *channel = nullptr;
    if (!events) return failWith(kPointer, "no event sink for the channel");
    std::shared_ptr<EndpointConnection> connection;
    if (const HResult hr = startedConnection(&connection); failed(hr)) return hr;
    uint64_t id = 0;
    // The connection is given the name as a narrow string and assigns the channel id.
    if (const HResult hr = connection->openChannel(toNarrow(name), events, &id); failed(hr)) {
      return hr;
    }
    *channel = new (std::nothrow) EndpointChannelObject(this, connection, id, name);
    // If the channel object cannot be allocated, the channel that was just opened is closed so its
    // id is not left without an owner.
    if (!*channel) {
      connection->closeChannel(id);
      return kOutOfMemory;
    }
    return kOk;
  }

  // Even finishing a session starts the connection when none exists yet.
  HResult FinishSession() override {
    std::shared_ptr<EndpointConnection> connection;
    if (const HResult hr = startedConnection(&connection); failed(hr)) return hr;
    return connection->finishSession();
  }

 private:
  // The connection, started now if it has not been.
  HResult startedConnection(std::shared_ptr<EndpointConnection>* connection) {
    std::lock_guard<std::mutex> held(mutex_);
    if (!connection_) {
      // No socket and no connection means the Device has ended or was made unreachable. The stored
      // reason is repeated, giving "<path>: <reason>".
      if (fd_ < 0) return failWith(kFail, path_ + ": " + endReason_);
      std::string error;
      // std::exchange passes the descriptor to start and sets fd_ to -1 in one step. From then on
      // this Device never closes that socket, even if start fails.
      connection_ = EndpointConnection::start(std::exchange(fd_, -1), path_, &error);
      if (!connection_) {
        // A failed start stores its error as the end reason, so every later request fails with the
        // same message.
        endReason_ = error;
        return failWith(kFail, path_ + ": " + error);
      }
    }
    *connection = connection_;
    return kOk;
  }

  // Q and its answer on the bare socket. Before a channel or a session
  // request nothing else is owed, so the next frame is the answer; an
  // unasked f changes nothing, as on a connection. Any failure ends the
  // Device's socket.
  HResult queryOnSocketLocked(std::vector<PropertyEntry>* entries) {
    // An ended socket fails immediately with the stored reason.
    if (fd_ < 0) return failWith(kFail, path_ + ": " + endReason_);
    if (!sendFrame(fd_, FrameType::kQuery, nullptr, 0)) {
      return endLocked(std::string("cannot write to the endpoint: ") + std::strerror(errno));
    }
    for (;;) {
      Frame frame;
      std::string error;
      // Each wait is bounded by answerTimeoutMs applied to the connection's answer timeout. A
      // timeout, a malformed frame or the end of the stream each closes the socket through
      // endLocked.
      switch (receiveFrameWithin(fd_, answerTimeoutMs(EndpointConnection::kAnswerTimeoutMs), &frame, &error)) {
        case ReceiveResult::kFrame:
          break;
        case ReceiveResult::kTimedOut:
          return endLocked("no answer to the property query");
        case ReceiveResult::kMalformed:
          return endLocked("protocol error: " + error);
        case ReceiveResult::kEnded:
          return endLocked(error);
      }
      // A kFinished frame with an empty body is skipped and the loop reads the next frame. Any
      // type other than kProperties is a protocol error.
      if (frame.type == FrameType::kFinished && frame.body.empty()) continue;
      if (frame.type != FrameType::kProperties) {
        // The reason shows the frame type as its character.
        return endLocked(std::string("protocol error: unexpected ") + static_cast<char>(frame.type) + " frame");
      }
      if (!parseProperties(frame.body.data(), frame.body.size(), entries)) {
        return endLocked("protocol error: malformed properties");
      }
      return kOk;
    }
  }

  // The descriptor is closed and set to -1 before the reason is stored. Later requests then fail
  // with this message instead of using a closed descriptor.
  HResult endLocked(const std::string& reason) {
    ::close(fd_);
    fd_ = -1;
    endReason_ = reason;
    return failWith(kFail, path_ + ": " + reason);
  }

  // The mutex guards fd_, endReason_ and connection_. path_ is const and needs no lock.
  std::mutex mutex_;  // everything below
  int fd_;            // until the connection takes it, or -1 once ended
  const std::string path_;
  std::string endReason_;
  std::shared_ptr<EndpointConnection> connection_;
};

}  // namespace

// If allocation fails the socket is closed here, since nothing else has taken it.
Device* newEndpointDevice(int fd, std::string path) {
  Device* device = new (std::nothrow) EndpointDevice(fd, std::move(path));
  if (!device) ::close(fd);
  return device;
}

// A descriptor of -1 means the Device has no socket from the start, so every request fails with
// the path and this reason.
Device* newUnreachableEndpointDevice(std::string path, std::string reason) {
  return new (std::nothrow) EndpointDevice(-1, std::move(path), std::move(reason));
}

}  // namespace modhaul
