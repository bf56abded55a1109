// Allocation failures on the component's own threads. This test program
// replaces the global operator new with one that a test can make fail for
// large blocks, so it runs apart from the other platform tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/device_manager.h"
#include "platform/endpoint/endpoint_device_manager.h"
#include "platform/endpoint/testing/scripted_endpoint.h"
#include "platform/sync.h"

namespace {

// Blocks of at least this many bytes cannot be had while a test says so.
std::atomic<size_t> g_failFrom{SIZE_MAX};

}  // namespace

// Every form that pairs with a plain delete, so that all blocks come from
// malloc and go back to free (a sanitizer's own forms would not match).
void* operator new(size_t size) {
  if (size >= g_failFrom.load()) throw std::bad_alloc();
  if (void* block = std::malloc(size > 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return size >= g_failFrom.load() ? nullptr : std::malloc(size > 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& nothrow) noexcept { return ::operator new(size, nothrow); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace modhaul {
namespace {

using testing::ScriptedEndpoint;
using testing::TestEndpointDirectory;
using Peer = ScriptedEndpoint::Peer;

// Large blocks fail while one of these lives.
class FailingLargeAllocations {
 public:
  explicit FailingLargeAllocations(size_t from) { g_failFrom = from; }
  ~FailingLargeAllocations() { g_failFrom = SIZE_MAX; }
};

// Counts what the component tells it; owned by the test.
class RecordingSink final : public IChannelEventsEx {
 public:
  HResult QueryInterface(InterfaceId, void** out) override {
    *out = nullptr;
    return kNoInterface;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override { return --refs_; }
  HResult OnNotice() override { return kOk; }
  HResult OnNoticeEx(int32_t) override { return kOk; }
  HResult OnPasswordRequest(int32_t, uint8_t*) override { return kFail; }
  HResult OnPasswordRequestEx(int32_t, int32_t, uint8_t*) override { return kFail; }
  HResult OnDataAvailable() override {
    data_.release();
    return kOk;
  }
  HResult OnChannelClosed() override {
    ++closedCalls_;
    closed_.set();
    return kOk;
  }

  bool waitForData() { return waitForEither(data_, closed_, 10000) == WaitResult::kSemaphore; }
  bool waitForClosed() { return closed_.waitFor(10000); }
  int closedCalls() const { return closedCalls_; }
  uint32_t refs() const { return refs_; }

 private:
  std::atomic<uint32_t> refs_{1};
  std::atomic<int> closedCalls_{0};
  Semaphore data_{0, 2};
  ManualResetEvent closed_;
};

// A message the reader thread cannot find memory for ends the connection,
// as a lost endpoint does: the sink hears of it once, requests fail with a
// reason. Let out of that thread, the exception ended the whole process.
TEST(EndpointOutOfMemoryTest, AMessageWithoutMemoryEndsTheConnectionNotTheProcess) {
  TestEndpointDirectory dir;
  constexpr size_t kLarge = 40000;
  // The frame is made before large blocks fail; sending it needs none.
  std::vector<uint8_t> large(kLarge, 0x5A);
  ScriptedEndpoint endpoint(dir.path() + "/h.sock", [&](Peer& peer) {
    peer.expect(FrameType::kOpen);
    testing::openChannel(peer);
    peer.expect(FrameType::kData);  // the test's mark: large blocks fail now
    peer.send(FrameType::kData, large);
    if (!peer.expectEnd()) peer.fail("the client kept the connection");
  });
  ASSERT_TRUE(endpoint.ok());
  Ref<DeviceManager> manager;
  ASSERT_EQ(createDeviceManager(manager.put()), kOk) << errorDescription();
  Ref<DeviceCollection> devices;
  ASSERT_EQ(manager->GetDevices(devices.put()), kOk) << errorDescription();
  Ref<Device> device;
  ASSERT_EQ(devices->GetItem(0, device.put()), kOk) << errorDescription();
  RecordingSink sink;
  Ref<Channel> channel;
  ASSERT_EQ(device->OpenChannel(u"QVX_Modhaul", &sink, channel.put()), kOk) << errorDescription();
  ASSERT_TRUE(sink.waitForData());  // the sync byte
  uint8_t sync = 0;
  int32_t got = 0;
  ASSERT_EQ(channel->Receive(&sync, 1, &got), kOk) << errorDescription();
  {
    FailingLargeAllocations failing(kLarge / 2);
    const uint8_t mark = 1;
    ASSERT_EQ(channel->Send(&mark, 1), kOk) << errorDescription();
    EXPECT_TRUE(sink.waitForClosed());
  }
  EXPECT_EQ(sink.closedCalls(), 1);
  EXPECT_EQ(channel->Send(&sync, 1), kFail);
  EXPECT_NE(errorDescription().find("out of memory"), std::string::npos) << errorDescription();
  endpoint.join();
  for (const std::string& f : endpoint.failures()) ADD_FAILURE() << "endpoint: " << f;
  channel.reset();
  device.reset();
  devices.reset();  // the last reference to the device: its reader is joined
  EXPECT_EQ(sink.refs(), 1u);
}

}  // namespace
}  // namespace modhaul
