// The library's functions for choosing and waiting for a handheld
// (loaderGetDeviceDetails, loaderListDeviceDetails, loaderWaitForDevice,
// loaderCheckDevices) and
// loaderVersion, through libmodhaul.so against real virtual handhelds.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/modhaul.h"
#include "base/protocol.h"
#include "platform/endpoint/endpoint_dir.h"
#include "platform/endpoint/testing/scripted_endpoint.h"
#include "tests/support/endpoint_client.h"
#include "tests/support/handheld_launcher.h"

namespace modhaul::testing {
namespace {

const char* noPassword(int32_t, int32_t) { return nullptr; }

class ApiDeviceDetails : public ::testing::Test {
 protected:
  Handheld& start(int32_t pin) {
    HandheldOptions options;
    options.program = MODHAUL_HANDHELD;
    options.store = ":memory:";
    options.pin = pin;
    handhelds_.push_back(std::make_unique<Handheld>(sandbox_, options));
    EXPECT_TRUE(handhelds_.back()->start()) << handhelds_.back()->error();
    return *handhelds_.back();
  }

  EndpointSandbox sandbox_;
  ScopedRuntimeDirectory runtimeDirectory_{sandbox_.root()};
  std::vector<std::unique_ptr<Handheld>> handhelds_;
};

TEST_F(ApiDeviceDetails, PropertiesAndRefusals) {
  start(0x2100000A);
  char buffer[512];
  int32_t channel = -1;
  ASSERT_EQ(loaderGetDeviceDetails(0, buffer, sizeof buffer, &channel), LOADER_OK);
  EXPECT_EQ(channel, LOADER_CHANNEL_FREE);
  EXPECT_STREQ(buffer, "ZKPIN=553648138");  // the first of the list
  // The list ends with an empty name.
  const char* entry = buffer;
  int entries = 0;
  for (; *entry != '\0'; entry += std::strlen(entry) + 1) ++entries;
  EXPECT_GE(entries, 2);

  struct Case {
    const char* what;
    int32_t index;
    uint32_t size;
    bool nullBuffer;
    LoaderStatus status;
  };
  const Case cases[] = {
      {"past the last handheld", 1, sizeof buffer, false, LOADER_INVALID_HANDLE},
      {"negative index", -1, sizeof buffer, false, LOADER_INVALID_PARAMETER},
      {"no buffer", 0, sizeof buffer, true, LOADER_INVALID_PARAMETER},
      {"buffer too small", 0, 8, false, LOADER_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loaderGetDeviceDetails(c.index, c.nullBuffer ? nullptr : buffer, c.size, &channel), c.status) << c.what;
  }
  // While this process holds the channel, probing it would report it busy.
  ASSERT_EQ(loaderConnect(3, 0, 115200, noPassword), LOADER_OK);
  EXPECT_EQ(loaderGetDeviceDetails(0, buffer, sizeof buffer, &channel), LOADER_ALREADY_CONNECTED);
  loaderDisconnect(0);
  // The probe left the handheld usable, also for a connect right after it:
  // its channel is closed by the time it returns.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(loaderGetDeviceDetails(0, buffer, sizeof buffer, &channel), LOADER_OK);
    ASSERT_EQ(loaderConnect(3, 0, 115200, noPassword), LOADER_OK) << round;
    loaderDisconnect(0);
  }
}

// What loaderListDeviceDetails reported, in order.
struct Reported {
  int32_t index;
  int32_t pin;
  std::string properties;  // the whole list, its NULs included
  int32_t channel;
};
struct Walk {
  std::vector<Reported> reports;
  int32_t stopAfter = -1;  // ends the walk after this many reports
  bool connect = false;    // connects from inside the report
};

int32_t record(void* context, int32_t index, int32_t pin, const char* properties, int32_t channel) {
  Walk& walk = *static_cast<Walk*>(context);
  size_t length = 0;
  while (properties[length] != '\0') length += std::strlen(properties + length) + 1;
  walk.reports.push_back({index, pin, std::string(properties, length + 1), channel});
  if (walk.connect) {
    EXPECT_EQ(loaderConnect(3, 0, 115200, noPassword), LOADER_OK);
  }
  return static_cast<int32_t>(walk.reports.size()) == walk.stopAfter ? 1 : 0;
}

// Every handheld's details from one listing: the same as the PINs of
// loaderEnumerateDevices and loaderGetDeviceDetails for each index give.
TEST_F(ApiDeviceDetails, ListReportsEveryHandheldInOrder) {
  Walk none;
  EXPECT_EQ(loaderListDeviceDetails(record, &none), LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_TRUE(none.reports.empty());
  EXPECT_EQ(loaderListDeviceDetails(nullptr, nullptr), LOADER_INVALID_PARAMETER);

  start(0x2100000A);
  Handheld& b = start(0x2100000B);
  EndpointClient holder;  // another program holds B's channel
  ASSERT_TRUE(holder.connect(b.socketPath()));
  ASSERT_TRUE(holder.openChannel());

  Walk walk;
  ASSERT_EQ(loaderListDeviceDetails(record, &walk), LOADER_OK);
  ASSERT_EQ(walk.reports.size(), 2u);
  int32_t pins[4] = {};
  int32_t count = 0;
  ASSERT_EQ(loaderEnumerateDevices(pins, 4, &count), LOADER_OK);
  ASSERT_EQ(count, 2);
  const int32_t channels[] = {LOADER_CHANNEL_FREE, LOADER_CHANNEL_BUSY};
  for (int32_t i = 0; i < 2; ++i) {
    const Reported& r = walk.reports[static_cast<size_t>(i)];
    EXPECT_EQ(r.index, i);
    EXPECT_EQ(r.pin, pins[i]);
    EXPECT_EQ(r.channel, channels[i]);
    char buffer[512];
    int32_t channel = -1;
    ASSERT_EQ(loaderGetDeviceDetails(i, buffer, sizeof buffer, &channel), LOADER_OK);
    EXPECT_EQ(r.properties, std::string(buffer, r.properties.size())) << i;
  }
  EXPECT_EQ(walk.reports[1].pin, 0x2100000B);

  Walk first;
  first.stopAfter = 1;
  EXPECT_EQ(loaderListDeviceDetails(record, &first), LOADER_CANCELLED);
  EXPECT_EQ(first.reports.size(), 1u);

  // Connected, the probes would find this process's own channel busy.
  Walk connecting;
  connecting.connect = true;
  EXPECT_EQ(loaderListDeviceDetails(record, &connecting), LOADER_ALREADY_CONNECTED);
  EXPECT_EQ(connecting.reports.size(), 1u);
  EXPECT_EQ(loaderListDeviceDetails(record, &walk), LOADER_ALREADY_CONNECTED);
  loaderDisconnect(0);
}

// A handheld whose properties cannot be read (here it closes every
// connection at once) is reported without them and unprobed; the others
// are reported as usual.
TEST_F(ApiDeviceDetails, ListReportsAHandheldThatDoesNotAnswer) {
  start(0x2100000A);
  ScriptedEndpoint mute(sandbox_.endpointDirectory() + "/a.sock", [](auto&) {},
                        {.connections = kServeUntilStopped});
  ASSERT_TRUE(mute.ok());
  Walk walk;
  ASSERT_EQ(loaderListDeviceDetails(record, &walk), LOADER_OK);
  ASSERT_EQ(walk.reports.size(), 2u);
  EXPECT_EQ(walk.reports[0].index, 0);
  EXPECT_EQ(walk.reports[0].pin, 0);
  EXPECT_EQ(walk.reports[0].properties, std::string(1, '\0'));
  EXPECT_EQ(walk.reports[0].channel, LOADER_CHANNEL_UNKNOWN);
  EXPECT_EQ(walk.reports[1].pin, 0x2100000A);
  EXPECT_EQ(walk.reports[1].channel, LOADER_CHANNEL_FREE);
  mute.stop();
}

// Where every one of `parties` threads meets the others; false when they
// have not all come within `patience`, and from then on for any that comes.
class Meeting {
 public:
  explicit Meeting(int parties, std::chrono::milliseconds patience = std::chrono::seconds(10))
      : parties_(parties), patience_(patience) {}
  bool arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (missed_) return false;
    ++arrived_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, patience_, [&] { return arrived_ >= parties_; })) missed_ = true;
    return !missed_;
  }

 private:
  const int parties_;
  const std::chrono::milliseconds patience_;
  bool missed_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

// Handhelds are asked side by side, for their properties and (the details)
// whether their channel is free: here each answers only once all of them
// have been asked, and gives up long after the library's answer time.
// Asked one after the other, the first would not answer in time and be
// listed unreadable, or its channel state unknown.
TEST_F(ApiDeviceDetails, HandheldsAreAskedAtTheSameTime) {
  constexpr int kHandhelds = 3;
  struct Listing {
    const char* what;
    bool probes;  // opens each handheld's channel after its properties
    std::vector<int32_t> (*pins)();
  };
  const Listing listings[] = {
      {"loaderEnumerateDevicesEx", false,
       [] {
         int32_t pins[kHandhelds] = {};
         int32_t statuses[kHandhelds] = {};
         int32_t count = 0;
         EXPECT_EQ(loaderEnumerateDevicesEx(pins, statuses, kHandhelds, &count), LOADER_OK);
         for (int i = 0; i < kHandhelds; ++i) EXPECT_EQ(statuses[i], LOADER_OK) << i;
         return std::vector<int32_t>(pins, pins + count);
       }},
      {"loaderListDeviceDetails", true,
       [] {
         Walk walk;
         EXPECT_EQ(loaderListDeviceDetails(record, &walk), LOADER_OK);
         std::vector<int32_t> pins;
         for (const Reported& r : walk.reports) {
           EXPECT_EQ(r.channel, LOADER_CHANNEL_FREE) << r.index;
           pins.push_back(r.pin);
         }
         return pins;
       }},
  };
  ASSERT_EQ(mkdir(sandbox_.endpointDirectory().c_str(), 0700), 0);
  ASSERT_EQ(loaderSetReplyTimeout(2000), LOADER_OK);
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.what);
    Meeting asked(kHandhelds);
    Meeting opened(kHandhelds);
    std::vector<std::unique_ptr<ScriptedEndpoint>> endpoints;
    for (int i = 0; i < kHandhelds; ++i) {
      const std::string pin = std::to_string(100 + i);
      endpoints.push_back(std::make_unique<ScriptedEndpoint>(
          sandbox_.endpointDirectory() + "/" + char('a' + i) + ".sock", [&, pin](ScriptedEndpoint::Peer& peer) {
            peer.expect(FrameType::kQuery);
            if (!asked.arriveAndWait()) return;
            peer.sendProperties({{"ZKPIN", pin}});
            if (!listing.probes) return;
            peer.expect(FrameType::kOpen);
            if (!opened.arriveAndWait()) return;
            peer.send(FrameType::kOpened);
            peer.expect(FrameType::kClose);
            peer.send(FrameType::kClosed);
            peer.expectEnd();
          }));
      ASSERT_TRUE(endpoints.back()->ok());
    }
    EXPECT_EQ(listing.pins(), (std::vector<int32_t>{100, 101, 102}));
    for (auto& endpoint : endpoints) endpoint->stop();
  }
  ASSERT_EQ(loaderSetReplyTimeout(0), LOADER_OK);
}

// A connect by PIN that has to walk the handhelds (no socket is named for
// the PIN here) asks them side by side too: each answers only when all have
// been asked within two seconds, long before the library's answer time ends.
// Asked one after the other, none would answer, and the connect would fail.
TEST_F(ApiDeviceDetails, AConnectByPinAsksTheHandheldsAtTheSameTime) {
  constexpr int kHandhelds = 3;
  ASSERT_EQ(mkdir(sandbox_.endpointDirectory().c_str(), 0700), 0);
  Meeting asked(kHandhelds, std::chrono::seconds(2));
  std::vector<std::unique_ptr<ScriptedEndpoint>> endpoints;
  for (int i = 0; i < kHandhelds; ++i) {
    HandheldScript script;
    const std::string pin = std::to_string(100 + i);
    script.onQuery = [&asked, pin](ScriptedEndpoint::Peer& peer) {
      if (asked.arriveAndWait()) peer.sendProperties({{"ZKPIN", pin}});
    };
    endpoints.push_back(std::make_unique<ScriptedEndpoint>(
        sandbox_.endpointDirectory() + "/" + char('a' + i) + ".sock", handheldScript(script)));
    ASSERT_TRUE(endpoints.back()->ok());
  }
  ASSERT_EQ(loaderSetReplyTimeout(5000), LOADER_OK);
  EXPECT_EQ(loaderConnect(3, 102, 115200, noPassword), LOADER_OK);
  loaderDisconnect(0);
  ASSERT_EQ(loaderSetReplyTimeout(0), LOADER_OK);
  for (auto& endpoint : endpoints) endpoint->stop();
}

// A reply time-out of a few milliseconds is meant for the handheld's
// replies to requests; a handheld's properties still get a second to come.
TEST_F(ApiDeviceDetails, AShortReplyTimeoutStillLetsHandheldsBeListed) {
  ASSERT_EQ(mkdir(sandbox_.endpointDirectory().c_str(), 0700), 0);
  ScriptedEndpoint slow(sandbox_.endpointDirectory() + "/a.sock", [](ScriptedEndpoint::Peer& peer) {
    peer.expect(FrameType::kQuery);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.sendProperties({{"ZKPIN", "7"}});
  });
  ASSERT_TRUE(slow.ok());
  ASSERT_EQ(loaderSetReplyTimeout(1), LOADER_OK);
  int32_t pin = 0;
  int32_t status = -1;
  int32_t count = 0;
  EXPECT_EQ(loaderEnumerateDevicesEx(&pin, &status, 1, &count), LOADER_OK);
  EXPECT_EQ(status, LOADER_OK);
  EXPECT_EQ(pin, 7);
  ASSERT_EQ(loaderSetReplyTimeout(0), LOADER_OK);
  slow.join();
}

// The password exchange is the endpoint's answer to the channel request:
// under a reply time-out of a few milliseconds it still gets a second,
// while each reply to a request keeps the limit the caller set.
TEST_F(ApiDeviceDetails, AShortReplyTimeoutStillLetsAPasswordChannelOpen) {
  ASSERT_EQ(mkdir(sandbox_.endpointDirectory().c_str(), 0700), 0);
  HandheldScript script;
  script.onOpen = [](ScriptedEndpoint::Peer& peer, const std::string&) {
    Challenge challenge;
    challenge.maxAttempts = 3;
    challenge.attemptsLeft = 3;
    peer.sendChallenge(challenge);
    Frame answer;
    if (!peer.receive(&answer) || answer.body != expectedAnswer(challenge, passwordDigestOf("secret"))) {
      peer.fail("no right answer to the challenge");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    openChannel(peer);
  };
  script.onRequest = [](ScriptedEndpoint::Peer& peer, const LoaderRequest& request) {
    if (request.code == kCmdGetEventLogSize) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    agreeTo(peer, request);
  };
  ScriptedEndpoint slow(sandbox_.endpointDirectory() + "/a.sock", handheldScript(script));
  ASSERT_TRUE(slow.ok());
  ASSERT_EQ(loaderSetReplyTimeout(20), LOADER_OK);
  const LoaderStatus connected = loaderConnect(3, 0, 115200, [](int32_t, int32_t) { return "secret"; });
  EXPECT_EQ(connected, LOADER_OK);
  int32_t size = 0;
  if (connected == LOADER_OK) {
    EXPECT_EQ(loaderGetEventLogSize(&size), LOADER_TIMEOUT);
  }
  loaderDisconnect(0);
  ASSERT_EQ(loaderSetReplyTimeout(0), LOADER_OK);
  slow.join();
  EXPECT_TRUE(slow.failures().empty()) << slow.failures().front();
}

TEST_F(ApiDeviceDetails, WaitAndCheck) {
  EXPECT_EQ(loaderCheckDevices(nullptr, 0), LOADER_OK);  // none attached is no error
  EXPECT_EQ(loaderWaitForDevice(0, 0), LOADER_TIMEOUT);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(loaderWaitForDevice(0, 300), LOADER_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));

  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    start(0x2100000B);
  });
  EXPECT_EQ(loaderWaitForDevice(0x2100000B, 30000), LOADER_OK);
  later.join();
  EXPECT_EQ(loaderWaitForDevice(0x2100000C, 100), LOADER_TIMEOUT);

  // An unsafe directory: the check says why; the wait gives up at once.
  ASSERT_EQ(chmod(sandbox_.endpointDirectory().c_str(), 0750), 0);
  char why[256] = {};
  EXPECT_EQ(loaderCheckDevices(why, sizeof why), LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_NE(std::string(why).find(sandbox_.endpointDirectory()), std::string::npos) << why;
  char tiny[8];
  EXPECT_EQ(loaderCheckDevices(tiny, sizeof tiny), LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_EQ(std::strlen(tiny), 7u);  // cut, and ended
  EXPECT_EQ(loaderWaitForDevice(0, -1), LOADER_UNABLE_TO_OPEN_PORT);
  ASSERT_EQ(chmod(sandbox_.endpointDirectory().c_str(), 0700), 0);
}

// A look of a wait asks a handheld that does not answer once: each ask
// costs the answer time (here 200 ms, else 15 s), and with a frozen
// handheld --wait=3 took minutes. Waiting for that handheld's own PIN, the
// look used to ask it again while walking every handheld (a connect by that
// PIN fails on it without looking further, and so does the look now);
// waiting for any other, it listed them all once more to learn whether
// they could be listed, which the walk had just shown.
TEST_F(ApiDeviceDetails, WaitAsksASilentHandheldOnceALook) {
  start(0x2100000A);
  const std::string path = sandbox_.endpointDirectory() + "/" + endpointFileName(0x2100000C);
  // Never answers a Q. An F is the test's own mark, answered f: the
  // endpoint serves one connection after the other, so by then every
  // connection before it has been counted.
  std::atomic<int> connections{0};
  std::atomic<int> queries{0};
  ScriptedEndpoint silent(path,
                          [&](ScriptedEndpoint::Peer& peer) {
                            bool mark = false;
                            Frame frame;
                            while (peer.receive(&frame)) {
                              queries += frame.type == FrameType::kQuery;
                              mark = frame.type == FrameType::kFinish;
                              if (mark) peer.send(FrameType::kFinished);
                            }
                            connections += mark ? 0 : 1;
                          },
                          {.connections = kServeUntilStopped});
  ASSERT_TRUE(silent.ok());
  const auto allServed = [&] {
    EndpointClient client;
    Frame frame;
    return client.connect(path) && client.send(FrameType::kFinish) && client.receive(&frame) &&
           frame.type == FrameType::kFinished;
  };
  ASSERT_EQ(loaderSetReplyTimeout(200), LOADER_OK);
  for (int32_t pin : {0x2100000C, 0x2100000D}) {  // its own PIN, one not attached
    SCOPED_TRACE(pin);
    connections = 0;
    queries = 0;
    EXPECT_EQ(loaderWaitForDevice(pin, 0), LOADER_TIMEOUT);
    EXPECT_TRUE(allServed());
    EXPECT_EQ(connections.load(), 1);
    EXPECT_EQ(queries.load(), 1);
  }
  EXPECT_EQ(loaderWaitForDevice(0x2100000A, 0), LOADER_OK);
  ASSERT_EQ(loaderSetReplyTimeout(0), LOADER_OK);
  silent.stop();
}

TEST(ApiVersion, IsTheProjectVersion) {
  ASSERT_NE(loaderVersion(), nullptr);
  EXPECT_STREQ(loaderVersion(), MODHAUL_PROJECT_VERSION);
}

}  // namespace
}  // namespace modhaul::testing
