#include "platform/endpoint/endpoint_device_manager.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/endpoint/endpoint_channel.h"
#include "platform/endpoint/testing/scripted_endpoint.h"
#include "platform/sync.h"

namespace modhaul {
namespace {

using Bytes = std::vector<uint8_t>;
using Digest = testing::Sha1Digest;
using testing::ScriptedEndpoint;
using testing::TestEndpointDirectory;
using Peer = ScriptedEndpoint::Peer;

constexpr auto kGuard = std::chrono::seconds(10);  // only ends a broken test
const WideString kChannelName = u"QVX_Modhaul";

// An event sink that behaves like the link's: a two-count semaphore and a
// manual-reset event, plus a record of what the component called.
class TestSink final : public IChannelEventsEx {
 public:
  HResult QueryInterface(InterfaceId iid, void** out) override {
    if (iid == InterfaceId::kUnknown || iid == InterfaceId::kChannelEvents ||
        iid == InterfaceId::kChannelEventsEx) {
      *out = static_cast<IChannelEventsEx*>(this);
      AddRef();
      return kOk;
    }
    *out = nullptr;
    return kNoInterface;
  }
  // The test owns the sink; the count only shows what the component holds.
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override { return --refs_; }

  HResult OnNotice() override { return kOk; }
  HResult OnNoticeEx(int32_t) override { return kOk; }
  HResult OnPasswordRequest(int32_t left, uint8_t* digest) override {
    return OnPasswordRequestEx(-1, left, digest);
  }
  HResult OnPasswordRequestEx(int32_t max, int32_t left, uint8_t* digest) override {
    std::this_thread::sleep_for(passwordDelay_);  // a person typing
    std::lock_guard<std::mutex> held(mutex_);
    requests_.push_back({max, left});
    if (answers_.empty() || !answers_.front()) {
      if (!answers_.empty()) answers_.pop_front();
      return kFail;
    }
    std::memcpy(digest, answers_.front()->data(), 20);
    answers_.pop_front();
    return kOk;
  }
  // Each call is recorded before it is signalled, so a test woken by the
  // signal sees the call counted.
  HResult OnDataAvailable() override {
    std::this_thread::sleep_for(dataDelay_);  // a reader thread slow to be scheduled
    note(&dataCalls_);
    dataReady_.release();
    return kOk;
  }
  HResult OnChannelClosed() override {
    note(&closedCalls_);
    closed_.set();
    return kOk;
  }

  // How long each password answer and each data notification take; set
  // before the channel opens.
  void delay(std::chrono::milliseconds password, std::chrono::milliseconds data) {
    passwordDelay_ = password;
    dataDelay_ = data;
  }

  // Password answers, in order; nullopt gives up.
  void answerWith(std::optional<Digest> digest) {
    std::lock_guard<std::mutex> held(mutex_);
    answers_.push_back(digest);
  }
  std::vector<std::pair<int32_t, int32_t>> requests() {
    std::lock_guard<std::mutex> held(mutex_);
    return requests_;
  }
  int dataCalls() {
    std::lock_guard<std::mutex> held(mutex_);
    return dataCalls_;
  }
  int closedCalls() {
    std::lock_guard<std::mutex> held(mutex_);
    return closedCalls_;
  }
  uint32_t refs() const { return refs_; }
  bool waitForDataCalls(int n) {
    std::unique_lock<std::mutex> held(mutex_);
    return changed_.wait_for(held, kGuard, [&] { return dataCalls_ >= n; });
  }
  bool waitForClosed() { return closed_.waitFor(10000); }

  // The link's receive: wait for data (which wins) or the channel's end.
  // Returns the message, or nullopt when the channel ended.
  std::optional<Bytes> receive(Channel* channel, int32_t count) {
    const WaitResult r = waitForEither(dataReady_, closed_, 10000);
    if (r != WaitResult::kSemaphore) return std::nullopt;
    Bytes buffer(static_cast<size_t>(count));
    int32_t got = 0;
    if (failed(channel->Receive(buffer.data(), count, &got))) return std::nullopt;
    return buffer;
  }
  Semaphore& dataReady() { return dataReady_; }

 private:
  void note(int* calls) {
    {
      std::lock_guard<std::mutex> held(mutex_);
      ++*calls;
    }
    changed_.notify_all();
  }

  std::atomic<uint32_t> refs_{1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<Digest>> answers_;
  std::vector<std::pair<int32_t, int32_t>> requests_;
  int dataCalls_ = 0;
  int closedCalls_ = 0;
  Semaphore dataReady_{0, 2};
  ManualResetEvent closed_;
  std::chrono::milliseconds passwordDelay_{0};
  std::chrono::milliseconds dataDelay_{0};
};

// A socket file at path that nobody listens at, as a killed endpoint leaves.
bool leaveStaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// The text of a device's first property value; empty on any failure.
WideString firstPropertyValue(Device& device) {
  Ref<DevicePropertyCollection> properties;
  Ref<DeviceProperty> property;
  Variant value;
  WideString text;
  if (failed(device.GetProperties(properties.put())) || failed(properties->GetItem(Variant(0), property.put())) ||
      failed(property->GetValue(&value)) || failed(value.toText(&text))) {
    ADD_FAILURE() << errorDescription();
  }
  return text;
}

// Polls the queued count until it reaches n (the reader thread fills the
// queue on its own time).
bool waitForQueued(Channel* channel, int32_t n) {
  const auto end = std::chrono::steady_clock::now() + kGuard;
  int32_t count = -1;
  while (std::chrono::steady_clock::now() < end) {
    if (failed(channel->GetQueuedCount(&count))) return false;
    if (count >= n) return count == n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class EndpointDeviceManagerTest : public ::testing::Test {
 protected:
  std::string socketPath(const std::string& name) { return dir_.path() + "/" + name; }

  // The devices now attached, through the default factory.
  Ref<DeviceCollection> devices() {
    Ref<DeviceManager> manager;
    EXPECT_EQ(createDeviceManager(manager.put()), kOk) << errorDescription();
    Ref<DeviceCollection> collection;
    if (manager) {
      EXPECT_EQ(manager->GetDevices(collection.put()), kOk) << errorDescription();
    }
    return collection;
  }
  Ref<Device> firstDevice() {
    Ref<DeviceCollection> collection = devices();
    Ref<Device> device;
    if (collection) {
      EXPECT_EQ(collection->GetItem(0, device.put()), kOk) << errorDescription();
    }
    return device;
  }
  // The first device, with the channel open on it to sink_.
  void openChannel() {
    device_ = firstDevice();
    ASSERT_TRUE(device_);
    ASSERT_EQ(device_->OpenChannel(kChannelName, &sink_, channel_.put()), kOk)
        << errorDescription();
  }
  // Releases channel and device, then checks the endpoint's script.
  void releaseAll(ScriptedEndpoint& endpoint) {
    channel_.reset();
    device_.reset();
    expectClean(endpoint);
  }
  void expectClean(ScriptedEndpoint& endpoint) {
    endpoint.join();
    for (const std::string& f : endpoint.failures()) ADD_FAILURE() << "endpoint: " << f;
  }

  TestEndpointDirectory dir_;
  TestSink sink_;  // outlives the references below
  Ref<Device> device_;
  Ref<Channel> channel_;
};

// Endpoint side of an O answered at once with Y and the sync byte.
void openWithoutPassword(Peer& peer) {
  const Frame open = peer.expect(FrameType::kOpen);
  if (std::string(open.body.begin(), open.body.end()) != "QVX_Modhaul") peer.fail("channel name");
  testing::openChannel(peer);
}

// Endpoint side of an O answered with one challenge (3 attempts, 3 left)
// whose answer must be the one for `right`.
void challengeOnce(Peer& peer, const Digest& right) {
  peer.expect(FrameType::kOpen);
  Challenge challenge;
  challenge.maxAttempts = 3;
  challenge.attemptsLeft = 3;
  peer.sendChallenge(challenge);
  const Frame answer = peer.expect(FrameType::kAnswer);
  if (answer.body != testing::expectedAnswer(challenge, right)) peer.fail("wrong answer");
}

TEST_F(EndpointDeviceManagerTest, ListsAnsweringEndpointsInNameOrderWithTheirProperties) {
  const auto serveProperties = [](std::vector<PropertyEntry> entries) {
    return [entries](Peer& peer) {
      for (int i = 0; i < 2; ++i) {  // Q may come any number of times
        peer.expect(FrameType::kQuery);
        peer.sendProperties(entries);
      }
      peer.expectEnd();
    };
  };
  ScriptedEndpoint b(socketPath("b.sock"), serveProperties({{"ZKPIN", "7"}}));
  ScriptedEndpoint a(socketPath("a.sock"),
                     serveProperties({{"ZKPIN", "42"}, {"Model", "\xC3\xA9"}}));
  ASSERT_TRUE(leaveStaleSocket(socketPath("0.sock")));  // connect refused, left out

  Ref<DeviceCollection> collection = devices();
  ASSERT_TRUE(collection);
  int32_t count = 0;
  ASSERT_EQ(collection->GetCount(&count), kOk);
  ASSERT_EQ(count, 2);

  struct Expected {
    std::vector<std::pair<WideString, WideString>> properties;
  };
  const Expected expected[] = {{{{u"ZKPIN", u"42"}, {u"Model", u"\u00E9"}}}, {{{u"ZKPIN", u"7"}}}};
  for (int32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Ref<Device> device;
    ASSERT_EQ(collection->GetItem(i, device.put()), kOk);
    for (int round = 0; round < 2; ++round) {
      Ref<DevicePropertyCollection> properties;
      ASSERT_EQ(device->GetProperties(properties.put()), kOk) << errorDescription();
      int32_t n = 0;
      ASSERT_EQ(properties->GetCount(&n), kOk);
      ASSERT_EQ(static_cast<size_t>(n), expected[i].properties.size());
      for (int32_t j = 0; j < n; ++j) {
        Ref<DeviceProperty> property;
        ASSERT_EQ(properties->GetItem(Variant(j), property.put()), kOk);
        WideString name, text;
        Variant value;
        ASSERT_EQ(property->GetName(&name), kOk);
        ASSERT_EQ(property->GetValue(&value), kOk);
        ASSERT_EQ(value.toText(&text), kOk);
        EXPECT_EQ(name, expected[i].properties[static_cast<size_t>(j)].first);
        EXPECT_EQ(text, expected[i].properties[static_cast<size_t>(j)].second);
      }
      Ref<DeviceProperty> property;
      EXPECT_EQ(properties->GetItem(Variant(n), property.put()), kInvalidArg);
      EXPECT_EQ(properties->GetItem(Variant(WideString(u"ZKPIN")), property.put()), kInvalidArg);
    }
  }
  Ref<Device> none;
  EXPECT_EQ(collection->GetItem(2, none.put()), kInvalidArg);
  EXPECT_EQ(collection->GetItem(-1, none.put()), kInvalidArg);
  collection.reset();  // closes the connections: the scripts see the end
  expectClean(a);
  expectClean(b);
}

// While it lives, this process can open only `left` more descriptors: the
// soft limit is lowered and every free descriptor below it but `left` is
// taken. Only for tests that run no other threads opening files.
class DescriptorsLeft {
 public:
  explicit DescriptorsLeft(int left) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < left && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorsLeft() {
    for (int fd : held_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsLeft(const DescriptorsLeft&) = delete;
  DescriptorsLeft& operator=(const DescriptorsLeft&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// Entries in a /proc folder of this process: its descriptors, its threads.
int entriesIn(const char* folder) {
  int count = 0;
  if (DIR* d = opendir(folder)) {
    while (const dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

// Running out of descriptors while listing fails the listing: leaving the
// handhelds it could not reach out would look like fewer attached.
TEST_F(EndpointDeviceManagerTest, RunningOutOfDescriptorsFailsTheListingInsteadOfShorteningIt) {
  std::vector<int> listeners;  // listening, never accepting: connects still succeed
  for (const char* name : {"a.sock", "b.sock", "c.sock", "d.sock"}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath(name).copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    listeners.push_back(fd);
  }
  Ref<DeviceManager> manager;
  ASSERT_EQ(createDeviceManager(manager.put()), kOk);
  const auto expectAllFour = [&] {
    Ref<DeviceCollection> collection;
    ASSERT_EQ(manager->GetDevices(collection.put()), kOk) << errorDescription();
    int32_t count = 0;
    ASSERT_EQ(collection->GetCount(&count), kOk);
    EXPECT_EQ(count, 4);
  };
  // (Also warms the sanitizers' caches of dynamic types: on a miss their
  // checks need a descriptor.)
  expectAllFour();
  struct Case {
    int left;
    const char* says;
  };
  const Case cases[] = {
      {0, "cannot read the endpoint directory"},  // not even the directory
      {2, ": Too many open files"},               // two of the four sockets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    const int before = entriesIn("/proc/self/fd");
    Ref<DeviceCollection> collection;
    HResult hr;
    {
      DescriptorsLeft limit(c.left);
      hr = manager->GetDevices(collection.put());
    }
    EXPECT_EQ(hr, kFail);
    EXPECT_FALSE(collection);
    EXPECT_NE(errorDescription().find(c.says), std::string::npos) << errorDescription();
    EXPECT_EQ(entriesIn("/proc/self/fd"), before);  // the sockets it had connected are closed
  }
  expectAllFour();  // with descriptors to spare again
  for (int fd : listeners) ::close(fd);
}

TEST_F(EndpointDeviceManagerTest, MissingDirectoryMeansNoHandheld) {
  rmdir(dir_.path().c_str());
  Ref<DeviceCollection> collection = devices();
  ASSERT_TRUE(collection);
  int32_t count = -1;
  ASSERT_EQ(collection->GetCount(&count), kOk);
  EXPECT_EQ(count, 0);
}

TEST_F(EndpointDeviceManagerTest, UnsafeDirectoryIsRefusedWithItsPath) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
  };
  const Case cases[] = {
      {"mode 0755", [](const std::string& d) { chmod(d.c_str(), 0755); }},
      {"symlink",
       [this](const std::string& d) {
         rmdir(d.c_str());
         mkdir((dir_.root() + "/elsewhere").c_str(), 0700);
         ASSERT_EQ(symlink((dir_.root() + "/elsewhere").c_str(), d.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEndpointDirectory dir;
    c.spoil(dir.path());
    Ref<DeviceManager> manager;
    EXPECT_EQ(createDeviceManager(manager.put()), kAccessDenied);
    EXPECT_FALSE(manager);
    EXPECT_NE(errorDescription().find(dir.path()), std::string::npos) << errorDescription();
  }
}

// A manager reaches the endpoint named for a PIN without listing the others;
// a name nobody answers at is kFalse, so that the caller lists instead.
TEST_F(EndpointDeviceManagerTest, ReachesTheEndpointNamedForAPin) {
  const auto servePin = [](const char* pin) {
    return [pin](Peer& peer) {
      peer.expect(FrameType::kQuery);
      peer.sendProperties({{"ZKPIN", pin}});
      peer.expectEnd();
    };
  };
  ScriptedEndpoint answering(socketPath("handheld-0000002a.sock"), servePin("42"));
  ScriptedEndpoint negative(socketPath("handheld-fffffffe.sock"), servePin("-2"));
  ASSERT_TRUE(leaveStaleSocket(socketPath("handheld-00000007.sock")));
  {  // a plain file of the name
    const int fd = open(socketPath("handheld-00000008.sock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  Ref<DeviceManager> manager;
  ASSERT_EQ(createDeviceManager(manager.put()), kOk);
  void* ex = nullptr;
  ASSERT_EQ(manager->QueryInterface(InterfaceId::kDeviceManagerEx, &ex), kOk);
  Ref<DeviceManagerEx> managerEx = Ref<DeviceManagerEx>::adopt(static_cast<DeviceManagerEx*>(ex));
  void* base = nullptr;  // and the manager is still a DeviceManager
  ASSERT_EQ(managerEx->QueryInterface(InterfaceId::kDeviceManager, &base), kOk);
  static_cast<DeviceManager*>(base)->Release();

  struct Case {
    int32_t pin;
    HResult result;
    const char16_t* reads;  // the ZKPIN the device reports
  };
  const Case cases[] = {
      {42, kOk, u"42"}, {-2, kOk, u"-2"}, {7, kFalse, nullptr}, {8, kFalse, nullptr}, {9, kFalse, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    Ref<Device> device;
    ASSERT_EQ(managerEx->GetDeviceByPin(c.pin, device.put()), c.result) << errorDescription();
    if (!c.reads) {
      EXPECT_FALSE(device);
      continue;
    }
    ASSERT_TRUE(device);
    EXPECT_EQ(firstPropertyValue(*device.get()), c.reads);
  }
  expectClean(answering);
  expectClean(negative);

  // Without the directory nothing is attached; an unsafe one is refused as
  // a listing refuses it.
  chmod(dir_.path().c_str(), 0755);
  Ref<Device> device;
  EXPECT_EQ(managerEx->GetDeviceByPin(42, device.put()), kAccessDenied);
  EXPECT_NE(errorDescription().find(dir_.path()), std::string::npos) << errorDescription();
  chmod(dir_.path().c_str(), 0700);
  for (const char* name : {"handheld-0000002a.sock", "handheld-fffffffe.sock", "handheld-00000007.sock",
                           "handheld-00000008.sock"}) {
    unlink(socketPath(name).c_str());
  }
  ASSERT_EQ(rmdir(dir_.path().c_str()), 0);
  EXPECT_EQ(managerEx->GetDeviceByPin(42, device.put()), kFalse);
  EXPECT_FALSE(device);
}

// A stopped endpoint whose queue is full (every connection made to it stays
// there) is listed and reached by PIN as one whose queue has room: a Device
// whose requests fail, naming the endpoint. Before, the connect to it waited
// for ever, and every listing and connect with it.
TEST_F(EndpointDeviceManagerTest, AFrozenEndpointIsListedAndFails) {
  setAnswerTimeoutMs(200);  // the connect's wait too
  ScriptedEndpoint answering(socketPath("a.sock"), [](Peer& peer) {
    peer.expect(FrameType::kQuery);
    peer.sendProperties({{"ZKPIN", "7"}});
    peer.expectEnd();
  });
  const std::string frozenPath = socketPath("handheld-00000005.sock");
  const int frozen = testing::frozenEndpoint(frozenPath);
  ASSERT_GE(frozen, 0);

  Ref<DeviceCollection> collection = devices();
  ASSERT_TRUE(collection);
  int32_t count = 0;
  ASSERT_EQ(collection->GetCount(&count), kOk);
  ASSERT_EQ(count, 2);
  Ref<Device> device;
  ASSERT_EQ(collection->GetItem(0, device.put()), kOk);
  EXPECT_EQ(firstPropertyValue(*device.get()), u"7");
  device.reset();

  Ref<DeviceManager> manager;
  ASSERT_EQ(createDeviceManager(manager.put()), kOk);
  void* ex = nullptr;
  ASSERT_EQ(manager->QueryInterface(InterfaceId::kDeviceManagerEx, &ex), kOk);
  Ref<DeviceManagerEx> managerEx = Ref<DeviceManagerEx>::adopt(static_cast<DeviceManagerEx*>(ex));
  Ref<Device> byPin;
  ASSERT_EQ(managerEx->GetDeviceByPin(5, byPin.put()), kOk) << errorDescription();
  for (Device* frozenDevice : {static_cast<Device*>(nullptr), byPin.get()}) {
    Ref<Device> listed;
    if (frozenDevice == nullptr) {
      ASSERT_EQ(collection->GetItem(1, listed.put()), kOk);
      frozenDevice = listed.get();
    }
    Ref<DevicePropertyCollection> properties;
    EXPECT_EQ(frozenDevice->GetProperties(properties.put()), kFail);
    EXPECT_NE(errorDescription().find(frozenPath), std::string::npos) << errorDescription();
    Ref<Channel> channel;
    EXPECT_EQ(frozenDevice->OpenChannel(kChannelName, &sink_, channel.put()), kFail);
    EXPECT_FALSE(channel);
    clearErrorDescription();
  }
  collection.reset();
  expectClean(answering);
  close(frozen);
  setAnswerTimeoutMs(0);
}

TEST_F(EndpointDeviceManagerTest, ExchangeMessagesThenReleaseChannelAndFinishSession) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    openWithoutPassword(peer);
    // One request, answered by a header and a payload as two messages.
    const Frame request = peer.expect(FrameType::kData);
    if (request.body != Bytes({113, 0, 0, 0})) peer.fail("request bytes");
    peer.send(FrameType::kData, {'d', 0, 0xF8, 0x07});
    peer.send(FrameType::kData, Bytes(2040, 0xAB));
    peer.send(FrameType::kData, {1, 2, 3});  // will not match the size asked
    peer.send(FrameType::kData, {9});
    peer.expect(FrameType::kClose);
    peer.send(FrameType::kClosed);
    peer.expect(FrameType::kFinish);
    peer.send(FrameType::kFinished);
    if (!peer.expectEnd()) peer.fail("socket not closed by the device's release");
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  WideString name;
  ASSERT_EQ(channel_->GetName(&name), kOk);
  EXPECT_EQ(name, kChannelName);

  EXPECT_EQ(sink_.receive(channel_.get(), 1), Bytes{0x01});  // the sync byte
  const Bytes request = {113, 0, 0, 0};
  ASSERT_EQ(channel_->Send(request.data(), 4), kOk) << errorDescription();
  EXPECT_EQ(sink_.receive(channel_.get(), 4), Bytes({'d', 0, 0xF8, 0x07}));
  EXPECT_EQ(sink_.receive(channel_.get(), 2040), Bytes(2040, 0xAB));

  // A size mismatch drops the message and says both sizes.
  ManualResetEvent never;
  ASSERT_EQ(waitForEither(sink_.dataReady(), never, 10000), WaitResult::kSemaphore);
  uint8_t buffer[4];
  EXPECT_EQ(channel_->Receive(buffer, 4, nullptr), kFail);
  EXPECT_NE(errorDescription().find("3 bytes"), std::string::npos) << errorDescription();
  EXPECT_NE(errorDescription().find("4 were asked"), std::string::npos) << errorDescription();
  EXPECT_EQ(sink_.receive(channel_.get(), 1), Bytes{9});

  // Bad arguments fail cleanly.
  EXPECT_EQ(channel_->Send(request.data(), 0), kInvalidArg);
  EXPECT_EQ(channel_->Send(request.data(), 65537), kInvalidArg);
  EXPECT_EQ(channel_->Receive(nullptr, 4, nullptr), kPointer);

  EXPECT_EQ(sink_.refs(), 2u);  // the component holds the sink while open
  channel_.reset();             // C, then Z
  ASSERT_TRUE(sink_.waitForClosed());
  EXPECT_EQ(device_->FinishSession(), kOk) << errorDescription();
  EXPECT_EQ(sink_.closedCalls(), 1);
  EXPECT_EQ(sink_.refs(), 1u);
  device_.reset();
  expectClean(endpoint);
  EXPECT_EQ(sink_.closedCalls(), 1);
}

TEST_F(EndpointDeviceManagerTest, PasswordAcceptedOnSecondAttempt) {
  const Digest right = testing::passwordDigestOf("secret");
  ScriptedEndpoint endpoint(socketPath("h.sock"), [right](Peer& peer) {
    peer.expect(FrameType::kOpen);
    for (int32_t left = 3; left > 0; --left) {
      Challenge challenge;
      challenge.maxAttempts = 3;
      challenge.attemptsLeft = left;
      std::memset(challenge.nonce, left, sizeof challenge.nonce);
      peer.sendChallenge(challenge);
      const Frame answer = peer.expect(FrameType::kAnswer);
      if (answer.body == testing::expectedAnswer(challenge, right)) break;
      if (left == 2) peer.fail("second answer wrong");
    }
    peer.send(FrameType::kOpened);
    peer.send(FrameType::kData, {0x01});
    peer.expectEnd();
  });
  sink_.answerWith(testing::passwordDigestOf("wrong"));
  sink_.answerWith(right);
  ASSERT_NO_FATAL_FAILURE(openChannel());
  EXPECT_EQ(sink_.receive(channel_.get(), 1), Bytes{0x01});
  EXPECT_EQ(sink_.requests(), (std::vector<std::pair<int32_t, int32_t>>{{3, 3}, {3, 2}}));
  releaseAll(endpoint);
}

TEST_F(EndpointDeviceManagerTest, RefusedPasswordEndsTheChannel) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    peer.expect(FrameType::kOpen);
    Challenge challenge;
    challenge.maxAttempts = -1;
    challenge.attemptsLeft = 5;
    peer.sendChallenge(challenge);
    peer.expect(FrameType::kGiveUp);
    peer.sendText(FrameType::kRefused, "password refused");
    // Nothing more from the client for this channel, not even C.
    Frame next;
    if (peer.receive(&next)) peer.fail("unexpected frame after the refusal");
  });
  sink_.answerWith(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(openChannel());
  EXPECT_EQ(sink_.receive(channel_.get(), 1), std::nullopt);  // the channel ended instead
  EXPECT_EQ(sink_.requests(), (std::vector<std::pair<int32_t, int32_t>>{{-1, 5}}));
  uint8_t byte = 0;
  EXPECT_EQ(channel_->Receive(&byte, 1, nullptr), kFail);
  EXPECT_NE(errorDescription().find("password refused"), std::string::npos) << errorDescription();
  EXPECT_EQ(channel_->Send(&byte, 1), kFail);
  releaseAll(endpoint);
  EXPECT_EQ(sink_.closedCalls(), 1);
  EXPECT_EQ(sink_.refs(), 1u);
}

TEST_F(EndpointDeviceManagerTest, RefusedOpenFailsWithTheReason) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    peer.expect(FrameType::kOpen);
    peer.sendText(FrameType::kRefused, "channel busy");
    peer.expect(FrameType::kOpen);  // a second try on the same connection
    peer.send(FrameType::kOpened);
    peer.expect(FrameType::kClose);
    peer.send(FrameType::kClosed);
    peer.expectEnd();
  });
  device_ = firstDevice();
  ASSERT_TRUE(device_);
  EXPECT_EQ(device_->OpenChannel(kChannelName, &sink_, channel_.put()), kFail);
  EXPECT_FALSE(channel_);
  EXPECT_NE(errorDescription().find("channel busy"), std::string::npos) << errorDescription();
  EXPECT_EQ(sink_.refs(), 1u);
  EXPECT_EQ(sink_.closedCalls(), 0);
  EXPECT_EQ(device_->OpenChannel(kChannelName, nullptr, channel_.put()), kPointer);

  ASSERT_EQ(device_->OpenChannel(kChannelName, &sink_, channel_.put()), kOk) << errorDescription();
  Ref<Channel> second;
  EXPECT_EQ(device_->OpenChannel(kChannelName, &sink_, second.put()), kFail);  // one at a time
  channel_.reset();
  ASSERT_TRUE(sink_.waitForClosed());
  device_.reset();
  expectClean(endpoint);
  EXPECT_EQ(sink_.refs(), 1u);
}

TEST_F(EndpointDeviceManagerTest, PeerVanishingMidReceiveIsAnErrorNotASignal) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    openWithoutPassword(peer);
    peer.expect(FrameType::kData);
    peer.send(FrameType::kData, {'d', 0, 2, 0});  // header, then gone
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  EXPECT_EQ(sink_.receive(channel_.get(), 1), Bytes{0x01});
  const Bytes request = {113, 0, 0, 0};
  ASSERT_EQ(channel_->Send(request.data(), 4), kOk);
  EXPECT_EQ(sink_.receive(channel_.get(), 4), Bytes({'d', 0, 2, 0}));
  EXPECT_EQ(sink_.receive(channel_.get(), 2), std::nullopt);  // waiting when the peer left
  EXPECT_EQ(sink_.closedCalls(), 1);
  endpoint.join();
  // Writes now fail with a result; the process gets no SIGPIPE.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(channel_->Send(request.data(), 4), kFail);
  EXPECT_FALSE(errorDescription().empty());
  EXPECT_EQ(device_->FinishSession(), kFail);
  channel_.reset();
  device_.reset();
  EXPECT_EQ(sink_.closedCalls(), 1);
  EXPECT_EQ(sink_.refs(), 1u);
}

TEST_F(EndpointDeviceManagerTest, MalformedFramesCloseTheConnection) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"length 0", {0, 0, 0, 0, 'D'}},
      {"length 65538", {0x02, 0x00, 0x01, 0x00, 'D'}},
      {"length 0x7FFFFFFF", {0xFF, 0xFF, 0xFF, 0x7F, 'D'}},
      {"unknown type", {1, 0, 0, 0, 'W'}},
      {"empty data message", {1, 0, 0, 0, 'D'}},
      {"client frame from the endpoint", {1, 0, 0, 0, 'Q'}},
      {"signal frame with a body", {3, 0, 0, 0, 'Y', 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = socketPath("h.sock");
    ScriptedEndpoint endpoint(path, [&c](Peer& peer) {
      openWithoutPassword(peer);
      peer.sendRaw(c.bytes);
      peer.sendRaw(Bytes(64, 0));  // more junk that must not be read as anything
      if (!peer.expectEnd()) peer.fail("the client kept the connection");
    });
    Ref<Device> device = firstDevice();
    ASSERT_TRUE(device);
    TestSink sink;
    Ref<Channel> channel;
    ASSERT_EQ(device->OpenChannel(kChannelName, &sink, channel.put()), kOk) << errorDescription();
    EXPECT_EQ(sink.receive(channel.get(), 1), Bytes{0x01});
    EXPECT_EQ(sink.receive(channel.get(), 1), std::nullopt);
    endpoint.join();  // the connection was closed without our releasing anything
    for (const std::string& f : endpoint.failures()) ADD_FAILURE() << f;
    EXPECT_EQ(sink.closedCalls(), 1);
    channel.reset();
    device.reset();
    EXPECT_EQ(sink.refs(), 1u);
    unlink(path.c_str());
  }
}

TEST_F(EndpointDeviceManagerTest, AtMostTwoNotificationsAheadAndNoneLost) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    peer.expect(FrameType::kOpen);
    peer.send(FrameType::kOpened);
    peer.send(FrameType::kData, {1});
    peer.send(FrameType::kData, {2, 2});
    peer.send(FrameType::kData, {3, 3, 3});
    peer.expect(FrameType::kClose);
    peer.send(FrameType::kClosed);
    peer.expectEnd();
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  ASSERT_TRUE(waitForQueued(channel_.get(), 3));
  ASSERT_TRUE(sink_.waitForDataCalls(2));
  EXPECT_EQ(sink_.dataCalls(), 2);  // the third waits for a receive
  EXPECT_EQ(sink_.receive(channel_.get(), 1), Bytes{1});
  ASSERT_TRUE(sink_.waitForDataCalls(3));
  EXPECT_EQ(sink_.receive(channel_.get(), 2), Bytes({2, 2}));
  EXPECT_EQ(sink_.receive(channel_.get(), 3), Bytes({3, 3, 3}));
  EXPECT_EQ(sink_.dataCalls(), 3);
  channel_.reset();
  ASSERT_TRUE(sink_.waitForClosed());
  device_.reset();
  expectClean(endpoint);
}

TEST_F(EndpointDeviceManagerTest, QueueIsBoundedAndKeepsOrder) {
  constexpr int kMessages = 600;
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    peer.expect(FrameType::kOpen);
    peer.send(FrameType::kOpened);
    for (int i = 0; i < kMessages; ++i) {
      peer.send(FrameType::kData, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    }
    peer.expectEnd();
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  ASSERT_TRUE(waitForQueued(channel_.get(), static_cast<int32_t>(EndpointChannel::kQueueLimit)));
  for (int i = 0; i < kMessages; ++i) {
    int32_t queued = 0;
    ASSERT_EQ(channel_->GetQueuedCount(&queued), kOk);
    ASSERT_LE(queued, static_cast<int32_t>(EndpointChannel::kQueueLimit));
    ASSERT_EQ(sink_.receive(channel_.get(), 2),
              Bytes({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}))
        << i;
  }
  releaseAll(endpoint);
}

// The reader takes several frames from one read and frames that span reads:
// however the bytes are cut, every message arrives whole and in order, and
// frames held back while the queue is full come out once there is room,
// though the socket has nothing more to read.
TEST_F(EndpointDeviceManagerTest, FramesSharingOrSpanningReadsArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // message sizes
    size_t chunk;               // bytes per write; 0: everything in one write
  };
  const Case cases[] = {
      {"more messages than the queue holds, in one write",
       std::vector<size_t>(3 * EndpointChannel::kQueueLimit, 2), 0},
      {"largest messages around small ones, in one write", {65536, 3, 65536, 1, 2040, 4}, 0},
      {"the same in writes of an odd size", {65536, 3, 65536, 1, 2040, 4}, 4093},
      {"small messages cut every few bytes", {4, 2040, 1, 5, 4}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> messages;
    Bytes stream;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      Bytes message(c.sizes[i]);
      for (size_t j = 0; j < message.size(); ++j) message[j] = static_cast<uint8_t>(i * 31 + j);
      encodeFrame(FrameType::kData, message.data(), message.size(), &stream);
      messages.push_back(std::move(message));
    }
    ScriptedEndpoint endpoint(socketPath("h.sock"), [&](Peer& peer) {
      openWithoutPassword(peer);
      const size_t chunk = c.chunk == 0 ? stream.size() : c.chunk;
      for (size_t at = 0; at < stream.size(); at += chunk) {
        const size_t n = std::min(chunk, stream.size() - at);
        if (!peer.sendRaw(Bytes(stream.begin() + at, stream.begin() + at + n))) peer.fail("write");
      }
      peer.expect(FrameType::kClose);
      peer.send(FrameType::kClosed);
      peer.expectEnd();
    });
    TestSink sink;
    Ref<Device> device = firstDevice();
    ASSERT_TRUE(device);
    Ref<Channel> channel;
    ASSERT_EQ(device->OpenChannel(kChannelName, &sink, channel.put()), kOk) << errorDescription();
    ASSERT_EQ(sink.receive(channel.get(), 1), Bytes{0x01});
    for (size_t i = 0; i < messages.size(); ++i) {
      int32_t queued = 0;
      ASSERT_EQ(channel->GetQueuedCount(&queued), kOk);
      ASSERT_LE(queued, static_cast<int32_t>(EndpointChannel::kQueueLimit));
      ASSERT_EQ(sink.receive(channel.get(), static_cast<int32_t>(messages[i].size())), messages[i])
          << "message " << i;
    }
    channel.reset();
    EXPECT_TRUE(sink.waitForClosed());
    device.reset();
    expectClean(endpoint);
    unlink(socketPath("h.sock").c_str());
  }
}

TEST_F(EndpointDeviceManagerTest, DiscardDropsQueuedMessagesAndCountsTheirNotifications) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    peer.expect(FrameType::kOpen);
    peer.send(FrameType::kOpened);
    for (uint8_t i = 1; i <= 3; ++i) peer.send(FrameType::kData, {i});
    peer.expect(FrameType::kData);
    peer.send(FrameType::kData, {4});
    peer.expectEnd();
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  ASSERT_TRUE(waitForQueued(channel_.get(), 3));
  // Queued comes before notified: wait for both notifications to be raised.
  ASSERT_TRUE(sink_.waitForDataCalls(2));
  int32_t notified = -1;
  ASSERT_EQ(channel_->Discard(&notified), kOk);
  EXPECT_EQ(notified, 2);
  for (int i = 0; i < notified; ++i) EXPECT_TRUE(sink_.dataReady().tryAcquire());
  EXPECT_FALSE(sink_.dataReady().tryAcquire());
  const uint8_t go = 0;
  ASSERT_EQ(channel_->Send(&go, 1), kOk);
  EXPECT_EQ(sink_.receive(channel_.get(), 1), Bytes{4});
  releaseAll(endpoint);
}

// A full queue stops the reader; dropping it must start the reader again,
// or the answer to the next request is never read.
TEST_F(EndpointDeviceManagerTest, DiscardOfAFullQueueReadsOnAfterwards) {
  constexpr int kFlood = static_cast<int>(EndpointChannel::kQueueLimit) + 50;
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    peer.expect(FrameType::kOpen);
    peer.send(FrameType::kOpened);
    for (int i = 0; i < kFlood; ++i) peer.send(FrameType::kData, {1});
    peer.expect(FrameType::kData);
    peer.send(FrameType::kData, {2, 2});
    peer.expectEnd();
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  ASSERT_TRUE(waitForQueued(channel_.get(), static_cast<int32_t>(EndpointChannel::kQueueLimit)));
  int32_t notified = -1;
  ASSERT_EQ(channel_->Discard(&notified), kOk);
  for (int i = 0; i < notified; ++i) EXPECT_TRUE(sink_.dataReady().tryAcquire());
  const uint8_t go = 0;
  ASSERT_EQ(channel_->Send(&go, 1), kOk);
  // What was left of the flood comes first (1-byte messages, refused by a
  // 2-byte read), then the answer.
  bool answered = false;
  for (int i = 0; i <= kFlood && !answered; ++i) {
    const auto end = std::chrono::steady_clock::now() + kGuard;
    int32_t queued = 0;
    while (queued == 0 && std::chrono::steady_clock::now() < end) {
      ASSERT_EQ(channel_->GetQueuedCount(&queued), kOk);
      if (queued == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(queued, 0) << "nothing read after the discard";
    uint8_t buffer[2] = {};
    int32_t got = 0;
    answered = succeeded(channel_->Receive(buffer, 2, &got));
    if (answered) {
      EXPECT_EQ(Bytes(buffer, buffer + 2), Bytes({2, 2}));
    }
  }
  EXPECT_TRUE(answered);
  releaseAll(endpoint);
}

// Messages that arrive between a discard and the moment the caller has
// taken back the counts of the dropped ones must still be notified: the
// caller's semaphore holds at most two counts, so notifications raised
// while the old counts sit there would be lost.
TEST_F(EndpointDeviceManagerTest, MessagesArrivingWhileCountsAreTakenBackAreNotified) {
  constexpr int kFlood = static_cast<int>(EndpointChannel::kQueueLimit) + 50;
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    peer.expect(FrameType::kOpen);
    peer.send(FrameType::kOpened);
    for (int i = 0; i < kFlood; ++i) peer.send(FrameType::kData, {1});
    peer.expect(FrameType::kData);
    peer.expectEnd();
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  ASSERT_TRUE(waitForQueued(channel_.get(), static_cast<int32_t>(EndpointChannel::kQueueLimit)));
  ASSERT_TRUE(sink_.waitForDataCalls(2));
  int32_t notified = -1;
  ASSERT_EQ(channel_->Discard(&notified), kOk);
  EXPECT_EQ(notified, 2);
  // The rest of the flood comes in before the counts are taken back.
  const auto end = std::chrono::steady_clock::now() + kGuard;
  int32_t queued = 0;
  while (queued == 0 && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(channel_->GetQueuedCount(&queued), kOk);
    if (queued == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(queued, 0);
  for (int i = 0; i < notified; ++i) EXPECT_TRUE(sink_.dataReady().tryAcquire());
  const uint8_t request = 0;
  ASSERT_EQ(channel_->Send(&request, 1), kOk);
  EXPECT_EQ(sink_.receive(channel_.get(), 1), Bytes{1});
  EXPECT_EQ(sink_.receive(channel_.get(), 1), Bytes{1});
  releaseAll(endpoint);
}

TEST_F(EndpointDeviceManagerTest, UnrequestedCloseComesAfterQueuedData) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    peer.expect(FrameType::kOpen);
    peer.send(FrameType::kOpened);
    for (uint8_t i = 1; i <= 4; ++i) peer.send(FrameType::kData, {i});
    peer.send(FrameType::kClosed);
    peer.expect(FrameType::kFinish);  // no C: the channel had already ended
    peer.send(FrameType::kFinished);
    peer.expectEnd();
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  for (uint8_t i = 1; i <= 4; ++i) EXPECT_EQ(sink_.receive(channel_.get(), 1), Bytes{i});
  EXPECT_EQ(sink_.receive(channel_.get(), 1), std::nullopt);
  EXPECT_EQ(sink_.closedCalls(), 1);
  channel_.reset();
  EXPECT_EQ(device_->FinishSession(), kOk) << errorDescription();
  device_.reset();
  expectClean(endpoint);
  EXPECT_EQ(sink_.closedCalls(), 1);
  EXPECT_EQ(sink_.refs(), 1u);
}

TEST_F(EndpointDeviceManagerTest, ReleasingTheDeviceFirstStillEndsTheChannelOnce) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    openWithoutPassword(peer);
    peer.expect(FrameType::kClose);  // no Z: the client goes away
    peer.expectEnd();
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  device_.reset();   // the channel keeps the connection
  channel_.reset();  // C, then the socket closes
  EXPECT_EQ(sink_.closedCalls(), 1);
  EXPECT_EQ(sink_.refs(), 1u);
  expectClean(endpoint);
}

TEST_F(EndpointDeviceManagerTest, NoAttemptLeftStillAsksTheSinkSoTheUserHearsOfTheErase) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    peer.expect(FrameType::kOpen);
    Challenge challenge;
    challenge.maxAttempts = 3;
    challenge.attemptsLeft = 0;
    peer.sendChallenge(challenge);
    peer.expect(FrameType::kGiveUp);
    peer.sendText(FrameType::kRefused, "device erased");
    peer.expectEnd();
  });
  sink_.answerWith(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(openChannel());
  EXPECT_EQ(sink_.receive(channel_.get(), 1), std::nullopt);
  EXPECT_EQ(sink_.requests(), (std::vector<std::pair<int32_t, int32_t>>{{3, 0}}));
  releaseAll(endpoint);
}

TEST_F(EndpointDeviceManagerTest, PropertiesFromAVanishedEndpointFailWithAReason) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) { peer.expect(FrameType::kQuery); });
  device_ = firstDevice();
  ASSERT_TRUE(device_);
  Ref<DevicePropertyCollection> properties;
  EXPECT_EQ(device_->GetProperties(properties.put()), kFail);
  EXPECT_FALSE(properties);
  EXPECT_NE(errorDescription().find("h.sock"), std::string::npos) << errorDescription();
  EXPECT_EQ(device_->GetProperties(properties.put()), kFail);  // and stays so
  releaseAll(endpoint);
}

// A silent endpoint's property query and channel open give up after the
// answer time set for the process, not the component's own 15 s.
TEST_F(EndpointDeviceManagerTest, AnswerTimeOutBoundsQueriesAndOpens) {
  setAnswerTimeoutMs(200);
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    peer.expect(FrameType::kQuery);  // never answered
    peer.expectEnd();
  });
  ScriptedEndpoint opened(socketPath("i.sock"), [](Peer& peer) {
    peer.expect(FrameType::kOpen);  // never answered
    peer.expectEnd();
  });
  Ref<DeviceCollection> collection = devices();
  ASSERT_TRUE(collection);
  Ref<Device> silent;
  ASSERT_EQ(collection->GetItem(0, silent.put()), kOk);
  Ref<DevicePropertyCollection> properties;
  EXPECT_EQ(silent->GetProperties(properties.put()), kFail);
  EXPECT_NE(errorDescription().find("no answer to the property query"), std::string::npos) << errorDescription();
  Ref<Device> opening;
  ASSERT_EQ(collection->GetItem(1, opening.put()), kOk);
  EXPECT_TRUE(failed(opening->OpenChannel(kChannelName, &sink_, channel_.put())));
  EXPECT_FALSE(channel_);
  setAnswerTimeoutMs(0);
  EXPECT_EQ(answerTimeoutMs(15000), 15000);
  silent.reset();
  opening.reset();
  collection.reset();
  expectClean(endpoint);
  expectClean(opened);
}

// Finding a handheld reads the properties of every one listed before it:
// that costs no thread. A channel opened after the properties were read
// takes the socket over where the query left it.
TEST_F(EndpointDeviceManagerTest, PropertiesAreReadWithoutAThreadUntilAChannelOpens) {
  constexpr int kEndpoints = 6;
  std::vector<std::unique_ptr<ScriptedEndpoint>> endpoints;
  for (int i = 0; i < kEndpoints; ++i) {
    const bool last = i == kEndpoints - 1;
    endpoints.push_back(std::make_unique<ScriptedEndpoint>(socketPath(std::to_string(i) + ".sock"), [i, last](Peer& peer) {
      peer.expect(FrameType::kQuery);
      if (i % 2 == 1) peer.send(FrameType::kFinished);  // unasked: changes nothing
      peer.sendProperties({{"ZKPIN", std::to_string(100 + i)}});
      if (!last) {
        peer.expectEnd();
        return;
      }
      openWithoutPassword(peer);
      peer.expect(FrameType::kQuery);  // now through the connection
      peer.sendProperties({{"ZKPIN", "105"}});
      peer.expect(FrameType::kClose);
      peer.send(FrameType::kClosed);
      peer.expectEnd();
    }));
  }
  const int threadsBefore = entriesIn("/proc/self/task");
  Ref<DeviceCollection> collection = devices();
  ASSERT_TRUE(collection);
  std::vector<Ref<Device>> held;
  for (int32_t i = 0; i < kEndpoints; ++i) {
    Ref<Device> device;
    ASSERT_EQ(collection->GetItem(i, device.put()), kOk);
    EXPECT_EQ(toNarrow(firstPropertyValue(*device.get())), std::to_string(100 + i));
    held.push_back(device);
  }
  EXPECT_EQ(entriesIn("/proc/self/task"), threadsBefore);

  Ref<Device> last = held.back();
  held.clear();
  collection.reset();
  TestSink sink;
  Ref<Channel> channel;
  ASSERT_EQ(last->OpenChannel(kChannelName, &sink, channel.put()), kOk) << errorDescription();
  EXPECT_EQ(sink.receive(channel.get(), 1), Bytes{0x01});
  Ref<DevicePropertyCollection> properties;
  EXPECT_EQ(last->GetProperties(properties.put()), kOk) << errorDescription();
  channel.reset();
  last.reset();
  for (auto& endpoint : endpoints) expectClean(*endpoint);
}

// A wrong answer to a property query before any channel ends the Device's
// socket with the reason; the Device stays failed for every later request.
TEST_F(EndpointDeviceManagerTest, BadPropertyAnswersOnTheBareSocketEndTheDevice) {
  struct Case {
    const char* name;
    Bytes answer;  // empty: the endpoint closes
    const char* reason;
  };
  const Case cases[] = {
      {"closed", {}, "the handheld closed the connection"},
      {"a channel answer", {1, 0, 0, 0, 'Y'}, "protocol error: unexpected Y frame"},
      {"length 0", {0, 0, 0, 0, 'q'}, "protocol error: frame length out of range"},
      {"unknown type", {1, 0, 0, 0, 'W'}, "protocol error: unknown frame type"},
      {"truncated entry", {4, 0, 0, 0, 'q', 5, 0, 'Z'}, "protocol error: malformed properties"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = socketPath("h.sock");
    ScriptedEndpoint endpoint(path, [&c](Peer& peer) {
      peer.expect(FrameType::kQuery);
      if (c.answer.empty()) return;  // the connection closes with the script
      peer.sendRaw(c.answer);
      if (!peer.expectEnd()) peer.fail("the client kept the connection");
    });
    Ref<Device> device = firstDevice();
    ASSERT_TRUE(device);
    Ref<DevicePropertyCollection> properties;
    EXPECT_EQ(device->GetProperties(properties.put()), kFail);
    EXPECT_EQ(errorDescription(), path + ": " + c.reason);
    endpoint.join();  // the socket was closed without our releasing the device
    for (const std::string& f : endpoint.failures()) ADD_FAILURE() << f;
    TestSink sink;
    Ref<Channel> channel;
    EXPECT_EQ(device->OpenChannel(kChannelName, &sink, channel.put()), kFail);
    EXPECT_EQ(errorDescription(), path + ": " + c.reason);
    EXPECT_EQ(device->GetProperties(properties.put()), kFail);
    device.reset();
    unlink(path.c_str());
  }
}

// A sink that owns the device and lets it go when its last reference goes,
// which the component drops on its own thread right after OnChannelClosed.
class DeviceOwningSink final : public IChannelEventsEx {
 public:
  DeviceOwningSink(Ref<Device> device, ManualResetEvent* gone)
      : device_(std::move(device)), gone_(gone) {}
  HResult QueryInterface(InterfaceId, void** out) override {
    *out = nullptr;
    return kNoInterface;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) {
      device_.reset();  // the last reference to the device: its socket closes here
      gone_->set();
      delete this;
    }
    return left;
  }
  HResult OnNotice() override { return kOk; }
  HResult OnNoticeEx(int32_t) override { return kOk; }
  HResult OnPasswordRequest(int32_t, uint8_t*) override { return kFail; }
  HResult OnPasswordRequestEx(int32_t, int32_t, uint8_t*) override { return kFail; }
  HResult OnDataAvailable() override { return kOk; }
  HResult OnChannelClosed() override { return kOk; }

 private:
  std::atomic<uint32_t> refs_{1};
  Ref<Device> device_;
  ManualResetEvent* gone_;
};

TEST_F(EndpointDeviceManagerTest, SinkMayReleaseTheDeviceFromTheComponentsThread) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    openWithoutPassword(peer);
    peer.expect(FrameType::kClose);
    peer.send(FrameType::kClosed);
    if (!peer.expectEnd()) peer.fail("socket left open");
  });
  ManualResetEvent gone;
  Ref<Device> device = firstDevice();
  ASSERT_TRUE(device);
  auto* sink = new DeviceOwningSink(device, &gone);
  Ref<Channel> channel;
  ASSERT_EQ(device->OpenChannel(kChannelName, sink, channel.put()), kOk) << errorDescription();
  sink->Release();  // now the component's reference keeps it
  device.reset();   // now the sink and the channel keep the device
  channel.reset();  // C; on Z the component releases the sink, which releases the device
  EXPECT_TRUE(gone.waitFor(10000));
  expectClean(endpoint);
}

TEST_F(EndpointDeviceManagerTest, FactoryCanBeReplacedForTests) {
  setDeviceManagerFactoryForTesting([](DeviceManager** out) {
    *out = nullptr;
    return failWith(kFail, "no component here");
  });
  Ref<DeviceManager> manager;
  EXPECT_EQ(createDeviceManager(manager.put()), kFail);
  EXPECT_EQ(errorDescription(), "no component here");
  setDeviceManagerFactoryForTesting(nullptr);
  EXPECT_EQ(createDeviceManager(manager.put()), kOk);
  EXPECT_EQ(createDeviceManager(nullptr), kPointer);
}

// ---- Waiting receives and paired sends (ChannelEx) ------------------------

Ref<ChannelEx> channelEx(Channel* channel) {
  void* out = nullptr;
  EXPECT_EQ(channel->QueryInterface(InterfaceId::kChannelEx, &out), kOk);
  return Ref<ChannelEx>::adopt(static_cast<ChannelEx*>(out));
}

struct Waited {
  HResult hr = kFail;
  Bytes bytes;
  int32_t notified = -1;
};

Waited waitReceive(ChannelEx* channel, int32_t count) {
  Waited w;
  w.bytes.resize(static_cast<size_t>(count));
  int32_t received = -1;
  w.hr = channel->WaitReceive(w.bytes.data(), count, &received, &w.notified);
  if (w.hr != kOk) w.bytes.clear();
  if (w.hr == kOk && received != count) ADD_FAILURE() << "received " << received;
  return w;
}

// Receives through WaitReceive and, as the link does, takes back the
// sink's count of every message that had been notified.
class WaitingReceiver {
 public:
  WaitingReceiver(Channel* channel, TestSink* sink) : channel_(channelEx(channel)), sink_(sink) {}
  ChannelEx* get() const { return channel_.get(); }
  Waited receive(int32_t count) {
    const Waited w = waitReceive(channel_.get(), count);
    EXPECT_TRUE(w.notified == 0 || w.notified == 1) << w.notified;
    if (w.notified == 1) {
      EXPECT_TRUE(sink_->dataReady().tryAcquire());
      ++takenBack_;
    }
    return w;
  }
  int takenBack() const { return takenBack_; }
  void release() { channel_.reset(); }

 private:
  Ref<ChannelEx> channel_;
  TestSink* sink_;
  int takenBack_ = 0;
};

// Endpoint side of the channel's end: C answered with Z, then the close.
void closeWhenAsked(Peer& peer) {
  peer.expect(FrameType::kClose);
  peer.send(FrameType::kClosed);
  peer.expectEnd();
}

Bytes pattern(size_t size, int seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 7 + i);
  return bytes;
}

// Requests go out as two data frames; replies come back in every shape
// (header and payload in one write, cut every three bytes, two replies, an
// unasked message first), some after the caller paused longer than the
// reader's reclaim interval, so the read token goes back and forth. Every
// reply arrives whole and in order, and the counts the caller takes back
// are exactly the notifications the sink got.
TEST_F(EndpointDeviceManagerTest, WaitingReceivesGetEveryReplyInOrderWithExactCounts) {
  constexpr int kRounds = 120;
  const auto payloadSize = [](int round) { return static_cast<size_t>(1 + round * 17 % 2040); };
  ScriptedEndpoint endpoint(socketPath("h.sock"), [&](Peer& peer) {
    openWithoutPassword(peer);
    for (int round = 0; round < kRounds; ++round) {
      const Bytes header = {static_cast<uint8_t>(round), 0, 4, 0};
      if (peer.expect(FrameType::kData).body != header) peer.fail("request header");
      if (peer.expect(FrameType::kData).body != pattern(4, round)) peer.fail("request payload");
      const Bytes payload = pattern(payloadSize(round), round);
      switch (round % 4) {
        case 0:
          peer.sendPacket('n', payload.data(), payload.size());
          break;
        case 1: {
          Bytes stream;
          const Bytes replyHeader = {'n', 0, static_cast<uint8_t>(payload.size()),
                                     static_cast<uint8_t>(payload.size() >> 8)};
          encodeFrame(FrameType::kData, replyHeader.data(), replyHeader.size(), &stream);
          encodeFrame(FrameType::kData, payload.data(), payload.size(), &stream);
          for (size_t at = 0; at < stream.size(); at += 3) {
            peer.sendRaw(Bytes(stream.begin() + at,
                               stream.begin() + std::min(at + 3, stream.size())));
          }
          break;
        }
        case 2:
          peer.sendPacket('d');
          peer.sendPacket('e');
          break;
        case 3:
          peer.send(FrameType::kData, {0xEE});
          peer.sendPacket('d');
          break;
      }
    }
    closeWhenAsked(peer);
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  WaitingReceiver channel(channel_.get(), &sink_);
  ASSERT_TRUE(channel.get());
  const auto expectReply = [&](int32_t count, const Bytes& expected) {
    const Waited w = channel.receive(count);
    ASSERT_EQ(w.hr, kOk) << errorDescription();
    EXPECT_EQ(w.bytes, expected);
  };
  ASSERT_NO_FATAL_FAILURE(expectReply(1, Bytes{0x01}));  // the sync byte
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const Bytes header = {static_cast<uint8_t>(round), 0, 4, 0};
    const Bytes payload = pattern(4, round);
    ASSERT_EQ(channel.get()->SendPair(header.data(), 4, payload.data(), 4), kOk)
        << errorDescription();
    const size_t size = payloadSize(round);
    switch (round % 4) {
      case 0:
      case 1:
        ASSERT_NO_FATAL_FAILURE(expectReply(
            4, Bytes{'n', 0, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)}));
        ASSERT_NO_FATAL_FAILURE(
            expectReply(static_cast<int32_t>(size), pattern(size, round)));
        break;
      case 2:
        ASSERT_NO_FATAL_FAILURE(expectReply(4, Bytes{'d', 0, 0, 0}));
        ASSERT_NO_FATAL_FAILURE(expectReply(4, Bytes{'e', 0, 0, 0}));
        break;
      case 3:
        ASSERT_NO_FATAL_FAILURE(expectReply(1, Bytes{0xEE}));
        ASSERT_NO_FATAL_FAILURE(expectReply(4, Bytes{'d', 0, 0, 0}));
        break;
    }
  }
  channel.release();
  channel_.reset();
  ASSERT_TRUE(sink_.waitForClosed());
  EXPECT_EQ(sink_.dataCalls(), channel.takenBack());
  EXPECT_EQ(sink_.dataReady().count(), 0);
  device_.reset();
  expectClean(endpoint);
}

// What a reply brought beyond what the caller read (a longer payload, the
// same reply twice) is dropped by the discard before the next request,
// however quickly the requests follow each other: the next receive gets
// its own reply, never the leftover.
TEST_F(EndpointDeviceManagerTest, DiscardDropsWhatTheCallerLeftUnread) {
  constexpr int kRounds = 40;
  ScriptedEndpoint endpoint(socketPath("h.sock"), [&](Peer& peer) {
    openWithoutPassword(peer);
    for (int round = 0; round < kRounds; ++round) {
      peer.expect(FrameType::kData);
      const uint8_t code = static_cast<uint8_t>('a' + round % 20);
      peer.sendPacket(code);
      if (round % 2 == 0) {
        peer.sendPacket(code);  // the same reply twice
      } else {
        peer.send(FrameType::kData, Bytes(3000, 0xEE));  // more than was asked for
      }
    }
    closeWhenAsked(peer);
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  WaitingReceiver channel(channel_.get(), &sink_);
  ASSERT_TRUE(channel.get());
  ASSERT_EQ(channel.receive(1).bytes, Bytes{0x01});  // the sync byte
  int takenBack = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The leftover of the round before has arrived by now.
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int32_t notified = 0;
    ASSERT_EQ(channel.get()->Discard(&notified), kOk);
    for (int i = 0; i < notified; ++i) EXPECT_TRUE(sink_.dataReady().tryAcquire());
    takenBack += notified;
    const Bytes request = {static_cast<uint8_t>(round), 0, 0, 0};
    ASSERT_EQ(channel.get()->Send(request.data(), 4), kOk);
    const Waited w = channel.receive(4);
    ASSERT_EQ(w.hr, kOk) << errorDescription();
    EXPECT_EQ(w.bytes, (Bytes{static_cast<uint8_t>('a' + round % 20), 0, 0, 0}));
  }
  channel.release();
  channel_.reset();
  ASSERT_TRUE(sink_.waitForClosed());
  EXPECT_EQ(sink_.dataCalls(), channel.takenBack() + takenBack);
  device_.reset();
  expectClean(endpoint);
}

// A wait ends when the channel or the connection does: what came before
// the end is received first, then every further wait returns kFalse at
// once, and the sink hears OnChannelClosed once.
TEST_F(EndpointDeviceManagerTest, WaitingReceiveEndsWithTheChannelOrTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> end;
  };
  const Case cases[] = {
      {"Z", [](Peer& peer) { peer.send(FrameType::kClosed); }},
      {"N", [](Peer& peer) { peer.sendText(FrameType::kRefused, "device erased"); }},
      {"connection closed", [](Peer&) {}},
      {"malformed frame", [](Peer& peer) { peer.sendRaw({0, 0, 0, 0, 'D'}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEndpoint endpoint(socketPath("h.sock"), [&](Peer& peer) {
      openWithoutPassword(peer);
      peer.expect(FrameType::kData);
      // The caller waits by now; the answer comes in two writes.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      peer.send(FrameType::kData, {1});
      peer.send(FrameType::kData, {2, 2});
      c.end(peer);
    });
    TestSink sink;
    Ref<Device> device = firstDevice();
    ASSERT_TRUE(device);
    Ref<Channel> plain;
    ASSERT_EQ(device->OpenChannel(kChannelName, &sink, plain.put()), kOk) << errorDescription();
    Ref<ChannelEx> channel = channelEx(plain.get());
    ASSERT_TRUE(channel);
    EXPECT_EQ(waitReceive(channel.get(), 1).bytes, Bytes{0x01});
    const uint8_t request = 0x31;
    ASSERT_EQ(channel->Send(&request, 1), kOk);
    EXPECT_EQ(waitReceive(channel.get(), 1).bytes, Bytes{1});
    EXPECT_EQ(waitReceive(channel.get(), 2).bytes, Bytes({2, 2}));
    EXPECT_EQ(waitReceive(channel.get(), 4).hr, kFalse);
    EXPECT_EQ(waitReceive(channel.get(), 4).hr, kFalse);
    EXPECT_TRUE(sink.waitForClosed());
    channel.reset();
    plain.reset();
    EXPECT_EQ(sink.closedCalls(), 1);
    device.reset();
    expectClean(endpoint);
    unlink(socketPath("h.sock").c_str());
  }
}

TEST_F(EndpointDeviceManagerTest, WaitingReceiveChecksSizesAndArguments) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    openWithoutPassword(peer);
    peer.expect(FrameType::kData);
    peer.send(FrameType::kData, {1, 2, 3});
    peer.send(FrameType::kData, {9});
    closeWhenAsked(peer);
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  Ref<ChannelEx> channel = channelEx(channel_.get());
  ASSERT_TRUE(channel);
  void* plain = nullptr;
  ASSERT_EQ(channel->QueryInterface(InterfaceId::kChannel, &plain), kOk);
  EXPECT_EQ(plain, static_cast<Channel*>(channel.get()));
  static_cast<Channel*>(plain)->Release();

  EXPECT_EQ(waitReceive(channel.get(), 1).bytes, Bytes{0x01});
  const uint8_t request = 0x31;
  ASSERT_EQ(channel->Send(&request, 1), kOk);
  // The wrong size drops the message and says both sizes.
  EXPECT_EQ(waitReceive(channel.get(), 4).hr, kFail);
  EXPECT_NE(errorDescription().find("3 bytes"), std::string::npos) << errorDescription();
  EXPECT_NE(errorDescription().find("4 were asked"), std::string::npos) << errorDescription();
  EXPECT_EQ(waitReceive(channel.get(), 1).bytes, Bytes{9});

  uint8_t buffer[4];
  int32_t received = 0;
  int32_t notified = 0;
  EXPECT_EQ(channel->WaitReceive(nullptr, 4, &received, &notified), kPointer);
  EXPECT_EQ(channel->WaitReceive(buffer, 4, &received, nullptr), kPointer);
  EXPECT_EQ(channel->WaitReceive(buffer, 0, &received, &notified), kInvalidArg);
  EXPECT_EQ(channel->SendPair(buffer, 4, nullptr, 4), kPointer);
  EXPECT_EQ(channel->SendPair(buffer, 4, buffer, 0), kInvalidArg);
  EXPECT_EQ(channel->SendPair(buffer, 0, buffer, 4), kInvalidArg);
  EXPECT_EQ(channel->SendPair(buffer, 4, buffer, 65537), kInvalidArg);
  channel.reset();
  releaseAll(endpoint);
}

// A receive time-out bounds each WaitReceive: a message in time is taken as
// ever; when none comes, the channel ends, that call and every later one
// fail with the reason, and the endpoint sees the connection close.
TEST_F(EndpointDeviceManagerTest, ReceiveTimeOutEndsTheChannel) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    openWithoutPassword(peer);
    peer.expect(FrameType::kData);
    peer.send(FrameType::kData, {7});
    peer.expect(FrameType::kData);  // then silence
    if (!peer.expectEnd()) peer.fail("the client kept the connection");
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  Ref<ChannelEx> channel = channelEx(channel_.get());
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->SetReceiveTimeout(-1), kInvalidArg);
  ASSERT_EQ(channel->SetReceiveTimeout(200), kOk);
  EXPECT_EQ(waitReceive(channel.get(), 1).bytes, Bytes{0x01});
  const uint8_t request = 0x31;
  ASSERT_EQ(channel->Send(&request, 1), kOk);
  EXPECT_EQ(waitReceive(channel.get(), 1).bytes, Bytes{7});

  ASSERT_EQ(channel->Send(&request, 1), kOk);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(waitReceive(channel.get(), 1).hr, kFail);
    EXPECT_NE(errorDescription().find("no reply within 200 ms"), std::string::npos) << errorDescription();
  }
  endpoint.join();  // closed without our releasing anything
  for (const std::string& f : endpoint.failures()) ADD_FAILURE() << f;
  EXPECT_TRUE(sink_.waitForClosed());
  channel.reset();
  releaseAll(endpoint);
}

// After waiting receives the read token stays with the callers; what then
// arrives unasked, and the answers to Q, must still be read and notified.
TEST_F(EndpointDeviceManagerTest, WhatArrivesUnaskedAfterWaitingReceivesIsNotified) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    openWithoutPassword(peer);
    for (uint8_t i = 0; i < 3; ++i) {
      peer.expect(FrameType::kData);
      peer.sendPacket('d');
    }
    peer.expect(FrameType::kData);
    peer.send(FrameType::kData, {6});
    peer.send(FrameType::kData, {7, 7});
    peer.expect(FrameType::kQuery);
    peer.sendProperties({{"ZKPIN", "5"}});
    closeWhenAsked(peer);
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  WaitingReceiver channel(channel_.get(), &sink_);
  ASSERT_TRUE(channel.get());
  EXPECT_EQ(channel.receive(1).bytes, Bytes{0x01});
  const uint8_t request = 0x31;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(channel_->Send(&request, 1), kOk);
    EXPECT_EQ(channel.receive(4).bytes, Bytes({'d', 0, 0, 0}));
  }
  const int before = sink_.dataCalls();
  ASSERT_EQ(channel_->Send(&request, 1), kOk);
  ASSERT_TRUE(sink_.waitForDataCalls(before + 2));
  EXPECT_EQ(sink_.receive(channel_.get(), 1), Bytes{6});
  EXPECT_EQ(sink_.receive(channel_.get(), 2), Bytes({7, 7}));
  Ref<DevicePropertyCollection> properties;
  EXPECT_EQ(device_->GetProperties(properties.put()), kOk) << errorDescription();
  EXPECT_EQ(sink_.dataCalls(), before + 2);
  EXPECT_EQ(before, channel.takenBack());
  channel.release();
  releaseAll(endpoint);
}

// A reply that trickles in a byte at a time, each byte within the time-out
// but the whole not, still ends at the deadline.
TEST_F(EndpointDeviceManagerTest, ReceiveTimeOutBoundsAReplyThatNeverGetsWhole) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    openWithoutPassword(peer);
    peer.expect(FrameType::kData);
    for (uint8_t byte : Bytes{2, 0, 0, 0, 'D', 7}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
      if (!peer.sendRaw({byte})) return;
    }
    peer.expectEnd();
  });
  ASSERT_NO_FATAL_FAILURE(openChannel());
  Ref<ChannelEx> channel = channelEx(channel_.get());
  ASSERT_TRUE(channel);
  ASSERT_EQ(channel->SetReceiveTimeout(200), kOk);
  EXPECT_EQ(waitReceive(channel.get(), 1).bytes, Bytes{0x01});
  const uint8_t request = 0x31;
  ASSERT_EQ(channel->Send(&request, 1), kOk);
  EXPECT_EQ(waitReceive(channel.get(), 1).hr, kFail);
  EXPECT_NE(errorDescription().find("no reply within 200 ms"), std::string::npos) << errorDescription();
  channel.reset();
  releaseAll(endpoint);
}

// The receive time-out bounds the handheld's silence, not the person typing
// the password: the link's first receive (the sync byte) waits while the
// reader thread asks the sink for it.
TEST_F(EndpointDeviceManagerTest, ReceiveTimeOutDoesNotCountThePasswordPrompt) {
  const Digest right = testing::passwordDigestOf("secret");
  ScriptedEndpoint endpoint(socketPath("h.sock"), [right](Peer& peer) {
    challengeOnce(peer, right);
    testing::openChannel(peer);  // Y and the sync byte, at once
    peer.expect(FrameType::kClose);
    peer.send(FrameType::kClosed);
    peer.expectEnd();
  });
  sink_.answerWith(right);
  sink_.delay(std::chrono::milliseconds(600), std::chrono::milliseconds(0));
  ASSERT_NO_FATAL_FAILURE(openChannel());
  Ref<ChannelEx> ex = channelEx(channel_.get());
  ASSERT_EQ(ex->SetReceiveTimeout(200), kOk);
  const Waited sync = waitReceive(ex.get(), 1);
  EXPECT_EQ(sync.hr, kOk) << errorDescription();
  EXPECT_EQ(sync.bytes, Bytes{0x01});
  ex.reset();
  releaseAll(endpoint);
}

// Until the channel opens, what the first receive waits for is the
// endpoint's answer to the password: it gets the answer time when that is
// longer than the receive time-out, and says so when it runs out.
TEST_F(EndpointDeviceManagerTest, ReceiveTimeOutGivesAPasswordOpeningTheAnswerTime) {
  const Digest right = testing::passwordDigestOf("secret");
  ScriptedEndpoint endpoint(socketPath("h.sock"), [right](Peer& peer) {
    challengeOnce(peer, right);
    peer.expectEnd();  // silent: the channel never opens
  });
  sink_.answerWith(right);
  setAnswerTimeoutMs(300);
  ASSERT_NO_FATAL_FAILURE(openChannel());
  Ref<ChannelEx> ex = channelEx(channel_.get());
  ASSERT_EQ(ex->SetReceiveTimeout(20), kOk);
  EXPECT_EQ(waitReceive(ex.get(), 1).hr, kFail);
  EXPECT_NE(errorDescription().find("the channel did not open within 300 ms"), std::string::npos)
      << errorDescription();
  setAnswerTimeoutMs(0);
  ex.reset();
  releaseAll(endpoint);
}

// A reply that the reader has queued before the receive time-out runs out
// is the answer in time: the connection must not end as timed out.
TEST_F(EndpointDeviceManagerTest, ReceiveTimeOutSparesAReplyQueuedInTime) {
  ScriptedEndpoint endpoint(socketPath("h.sock"), [](Peer& peer) {
    openWithoutPassword(peer);
    for (uint8_t reply : {7, 8}) {
      peer.expect(FrameType::kData);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      peer.send(FrameType::kData, {reply});
    }
    peer.expect(FrameType::kClose);
    peer.send(FrameType::kClosed);
    peer.expectEnd();
  });
  // The reply is queued 50 ms into a 200 ms wait; its notification takes
  // 400 ms to be raised.
  sink_.delay(std::chrono::milliseconds(0), std::chrono::milliseconds(400));
  ASSERT_NO_FATAL_FAILURE(openChannel());
  Ref<ChannelEx> ex = channelEx(channel_.get());
  ASSERT_EQ(ex->SetReceiveTimeout(200), kOk);
  EXPECT_EQ(waitReceive(ex.get(), 1).bytes, Bytes{0x01});
  const uint8_t request = 0x31;
  for (uint8_t reply : {7, 8}) {
    SCOPED_TRACE(reply);
    ASSERT_EQ(ex->Send(&request, 1), kOk) << errorDescription();
    const Waited w = waitReceive(ex.get(), 1);
    EXPECT_EQ(w.hr, kOk) << errorDescription();
    EXPECT_EQ(w.bytes, Bytes{reply});
  }
  ex.reset();
  releaseAll(endpoint);
}

}  // namespace
}  // namespace modhaul
