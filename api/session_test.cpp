/*
 * Tests the process-wide session: loaderConnect, loaderDisconnect, no-reset mode and the debug
 * callback. Most tests use a FakeComponent that simulates handhelds and records what was sent,
 * finished and left alive. Failures the USB link cannot produce are driven by a ScriptedLink
 * installed through setLinkMakerForTesting. Because the session state is global, the fixture's
 * destructor disconnects, removes the debug callback and restores the default link maker after
 * every test. Further tests check that calls made from inside a callback are refused as busy and
 * that a forked child starts without a session.
 */
#include "api/session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "api/exchange.h"
#include "api/modhaul.h"
#include "link/testing/fake_component.h"
#include "link/testing/quiet_link.h"

namespace modhaul {
namespace {

using testing::Bytes;
using testing::FakeComponent;
using testing::FakeHandheld;

const char* g_password = nullptr;
// A null password means the prompt supplies none.
const char* promptPassword(int32_t, int32_t) { return g_password; }

std::vector<std::string> g_debugTexts;
int32_t collectDebugText(const char* text) {
  g_debugTexts.emplace_back(text);
  return 0;
}

class Session : public ::testing::Test {
 protected:
  // The handheld's ZKPIN property is "1", so pin 1 finds it and pin 2 finds no handheld.
  Session() {
    FakeHandheld h;
    h.properties = {{u"ZKPIN", Variant(WideString(u"1"))}};
    fake.handhelds = {h};
    g_debugTexts.clear();
    g_password = nullptr;
  }
  ~Session() override {
    // Without a link this is a no-op returning LOADER_OK. The empty maker has no `create`, so
    // setLinkMakerForTesting puts the default back.
    loaderDisconnect(0);
    loaderSetDebugCallback(nullptr);
    setLinkMakerForTesting({});
  }
  FakeHandheld& handheld() { return fake.handhelds[0]; }

  FakeComponent fake;
};

TEST_F(Session, ConnectRunsTheHandshakeAndDisconnectSendsItsCommand) {
  ASSERT_EQ(loaderConnect(3, 1, 115200, &promptPassword), LOADER_OK);
  ASSERT_NE(sessionLink(), nullptr);
  // After a successful connect, only the handshake command has been sent as a request.
  EXPECT_EQ(fake.record().sent, (std::vector<Bytes>{{kCmdHandshake, 0, 0, 0}}));
  EXPECT_EQ(loaderDisconnect(0), LOADER_OK);
  EXPECT_EQ(sessionLink(), nullptr);
  const auto record = fake.record();
  EXPECT_EQ(record.sent.back(), (Bytes{kCmdDisconnect, 0, 0, 0}));
  EXPECT_TRUE(record.channelEnded);
  EXPECT_EQ(record.devicesAlive, 0);
  // A second session on the same process works the same way.
  EXPECT_EQ(loaderConnect(3, 0, -1, &promptPassword), LOADER_OK);
}

TEST_F(Session, FailedConnectStepsGiveTheirStatusAndLeaveNoLink) {
  struct Case {
    const char* label;
    void (*setUp)(FakeHandheld&);
    int32_t pin;
    LoaderStatus status;
  };
  const Case cases[] = {
      {"no handheld with that pin", [](FakeHandheld&) {}, 2, LOADER_UNABLE_TO_OPEN_PORT},
      {"channel refused", [](FakeHandheld& h) { h.openChannelResult = kFail; }, 1,
       LOADER_UNABLE_TO_OPEN_PORT},
      {"wrong sync byte", [](FakeHandheld& h) { h.syncByte = 2; }, 1, LOADER_UNABLE_TO_CONNECT},
      {"password refused",
       [](FakeHandheld& h) { h.password = std::array<uint8_t, 20>{}; }, 1,
       LOADER_UNABLE_TO_CONNECT},
      {"handshake answered 'd'", [](FakeHandheld& h) { h.replies[kCmdHandshake] = kReplyDone; }, 1,
       LOADER_HANDSHAKE_FAILED},
      {"handshake unanswered", [](FakeHandheld& h) { h.endOn = {kCmdHandshake}; }, 1,
       LOADER_HANDSHAKE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh FakeComponent and handheld per case, so no case sees what an earlier one set up.
    FakeComponent fake;
    FakeHandheld h;
    h.properties = {{u"ZKPIN", Variant(WideString(u"1"))}};
    c.setUp(h);
    fake.handhelds = {h};
    EXPECT_EQ(loaderConnect(3, c.pin, 115200, &promptPassword), c.status);
    EXPECT_EQ(sessionLink(), nullptr);
    const auto record = fake.record();
    // connectSession calls close(false) on every failed step, so no finish may be counted.
    EXPECT_EQ(record.finishCount, 0);  // closed with finish false
    EXPECT_EQ(record.devicesAlive, 0);
    EXPECT_EQ(record.managersAlive, 0);
  }
}

TEST_F(Session, ConnectWhileConnectedLeavesTheLinkAlone) {
  ASSERT_EQ(loaderConnect(3, 1, 115200, &promptPassword), LOADER_OK);
  LoaderDriver* link = sessionLink();
  // connectSession returns before creating a link, so the session keeps its link and nothing
  // beyond the first handshake is sent.
  EXPECT_EQ(loaderConnect(3, 1, 115200, &promptPassword), LOADER_ALREADY_CONNECTED);
  EXPECT_EQ(sessionLink(), link);
  EXPECT_EQ(fake.record().sent.size(), 1u);
}

// A link that answers every connect step as told, for the steps the USB
// link cannot fail.
class ScriptedLink final : public testing::QuietLink {
 public:
  bool open(int32_t, int32_t) override { return true; }
  void close(bool finish) override { closes.push_back(finish); }
  bool readSync() override { return true; }
  bool handshake() override {
    if (throws) throw std::bad_alloc();
    return true;
  }
  bool sendRaw(const uint8_t*, int32_t) override { return true; }
  bool receiveRaw(uint8_t*, int32_t) override { return false; }
  void prepare() override {
    if (throws) throw std::bad_alloc();
  }
  bool setSpeed(int32_t speed) override {
    speeds.push_back(speed);
    return speedAccepted;
  }

  bool speedAccepted = true;
  bool throws = false;  // handshake and prepare throw, as a failed allocation would
  std::vector<int32_t> speeds;
  std::vector<bool> closes;
  // Counted by the release function of the maker installed in the tests below.
  int releases = 0;
};

// Global because LinkMaker holds plain function pointers: only lambdas without captures convert to
// them, so the lambdas reach the link through this.
ScriptedLink* g_scripted = nullptr;

TEST_F(Session, LinkMakerFailuresAndSpeed) {
  setLinkMakerForTesting({[](PasswordPrompt) -> LoaderDriver* { return nullptr; },
                          [](LoaderDriver*) {}});
  // A maker returning null is reported as LOADER_PORT_NOT_FOUND.
  EXPECT_EQ(loaderConnect(3, 1, 115200, &promptPassword), LOADER_PORT_NOT_FOUND);
  EXPECT_EQ(sessionLink(), nullptr);

  ScriptedLink scripted;
  g_scripted = &scripted;
  setLinkMakerForTesting({[](PasswordPrompt) -> LoaderDriver* { return g_scripted; },
                          [](LoaderDriver*) { ++g_scripted->releases; }});
  scripted.speedAccepted = false;
  // The refused speed fails the first connect step. The link is closed without finishing and
  // released once, because the session owned it.
  EXPECT_EQ(loaderConnect(3, 1, 9600, &promptPassword), LOADER_INVALID_BAUD_RATE);
  EXPECT_EQ(scripted.speeds, std::vector<int32_t>{9600});
  EXPECT_EQ(scripted.closes, std::vector<bool>{false});
  EXPECT_EQ(scripted.releases, 1);
  EXPECT_EQ(sessionLink(), nullptr);

  // Speed -1 is never handed to the link.
  EXPECT_EQ(loaderConnect(3, 1, -1, &promptPassword), LOADER_OK);
  // connectSteps skips setSpeed for -1, so the list still holds only 9600.
  EXPECT_EQ(scripted.speeds, std::vector<int32_t>{9600});
  EXPECT_EQ(sessionLink(), &scripted);
  loaderDisconnect(0);
  // Disconnect releases the owned link, bringing the count to 2.
  EXPECT_EQ(scripted.releases, 2);
}

// No exception leaves an exported function: it becomes LOADER_OUT_OF_MEMORY,
// and connect and disconnect still drop the link.
TEST_F(Session, ExceptionsBecomeOutOfMemoryAndLeaveNoLink) {
  ScriptedLink scripted;
  g_scripted = &scripted;
  setLinkMakerForTesting({[](PasswordPrompt) -> LoaderDriver* { return g_scripted; },
                          [](LoaderDriver*) { ++g_scripted->releases; }});
  scripted.throws = true;
  // The handshake's throw is caught inside the guarded steps. connectSession then closes the link
  // with finish false and drops it, exactly as for a failed step.
  EXPECT_EQ(loaderConnect(3, 1, -1, &promptPassword), LOADER_OUT_OF_MEMORY);
  EXPECT_EQ(sessionLink(), nullptr);
  EXPECT_EQ(scripted.closes, std::vector<bool>{false});
  EXPECT_EQ(scripted.releases, 1);

  scripted.throws = false;
  ASSERT_EQ(loaderConnect(3, 1, -1, &promptPassword), LOADER_OK);
  scripted.throws = true;
  DeviceInfo info;
  uint16_t handles[4];
  int32_t count = 0;
  char name[] = "app.cod";
  uint16_t handle = 0;
  const std::pair<const char*, std::function<LoaderStatus()>> operations[] = {
      {"loaderGetDeviceInfo", [&] { return loaderGetDeviceInfo(&info); }},
      {"loaderClearEventLog", [] { return loaderClearEventLog(); }},
      {"loaderActivateWAFs", [] { return loaderActivateWAFs(1); }},
      {"loaderGetModuleHandles", [&] { return loaderGetModuleHandles(handles, 4, &count); }},
      {"loaderGetModuleHandle", [&] { return loaderGetModuleHandle(name, &handle); }},
      {"loaderDeleteModuleGroup", [] { return loaderDeleteModuleGroup(1); }},
  };
  // Each operation here is expected to turn the throw from prepare into LOADER_OUT_OF_MEMORY.
  for (const auto& [label, operation] : operations) EXPECT_EQ(operation(), LOADER_OUT_OF_MEMORY) << label;

  // Even with forceFinish 1, prepare's throw makes guardedOr yield false, so the link is closed
  // without finishing: closes becomes {false, false}.
  EXPECT_EQ(loaderDisconnect(1), LOADER_OK);
  EXPECT_EQ(sessionLink(), nullptr);
  EXPECT_EQ(scripted.closes, (std::vector<bool>{false, false}));
  EXPECT_EQ(scripted.releases, 2);
}

TEST_F(Session, DisconnectFinishesOnlyAfterAnAnswerThatAsksForIt) {
  struct Case {
    int32_t forceFinish;
    int reply;  // -1: the channel ends instead of answering
    bool finish;
  };
  const Case cases[] = {
      {0, kReplyDone, false}, {0, kReplyFinish, true},  {1, kReplyDone, true},
      {256, kReplyDone, false}, {1, -1, false},        {0, 'q', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.forceFinish) + " / " + std::to_string(c.reply));
    FakeComponent fake;
    // Copies the fixture's handheld, with ZKPIN 1, into this case's own fake.
    fake.handhelds = {handheld()};
    if (c.reply < 0) {
      fake.handhelds[0].endOn = {kCmdDisconnect};
    } else {
      fake.handhelds[0].replies[kCmdDisconnect] = static_cast<uint8_t>(c.reply);
    }
    ASSERT_EQ(loaderConnect(3, 1, 115200, &promptPassword), LOADER_OK);
    EXPECT_EQ(loaderDisconnect(c.forceFinish), LOADER_OK);
    EXPECT_EQ(sessionLink(), nullptr);
    EXPECT_EQ(fake.record().finishCount, c.finish ? 1 : 0);
    EXPECT_EQ(fake.record().devicesAlive, 0);
  }
}

// The password callback runs while loaderConnect is under way (on a thread
// of the library): a call into the library from it gets LOADER_BUSY and the
// connect goes on with the link it is opening.
std::vector<std::pair<std::string, LoaderStatus>> g_nestedResults;
const char* promptAndCallBack(int32_t, int32_t) {
  DeviceInfo info;
  const std::pair<const char*, std::function<LoaderStatus()>> calls[] = {
      {"loaderDisconnect", [] { return loaderDisconnect(1); }},
      {"loaderConnect", [] { return loaderConnect(3, 1, -1, &promptPassword); }},
      {"loaderGetDeviceInfo", [&] { return loaderGetDeviceInfo(&info); }},
      {"loaderClearEventLog", [] { return loaderClearEventLog(); }},
  };
  // These calls run inside the outer loaderConnect, before the prompt returns its answer.
  for (const auto& [label, call] : calls) g_nestedResults.emplace_back(label, call());
  return "SHA#0000000000000000000000000000000000000000";
}

TEST_F(Session, CallsFromThePasswordCallbackAreRefusedAsBusy) {
  handheld().password = std::array<uint8_t, 20>{};
  g_nestedResults.clear();
  ASSERT_EQ(loaderConnect(3, 1, 115200, &promptAndCallBack), LOADER_OK);
  ASSERT_NE(sessionLink(), nullptr);
  ASSERT_FALSE(g_nestedResults.empty());
  for (const auto& [label, status] : g_nestedResults) EXPECT_EQ(status, LOADER_BUSY) << label;
  // None of the refused nested calls sent anything: only the handshake went out.
  EXPECT_EQ(fake.record().sent, (std::vector<Bytes>{{kCmdHandshake, 0, 0, 0}}));
  EXPECT_EQ(loaderDisconnect(0), LOADER_OK);
  EXPECT_EQ(sessionLink(), nullptr);
}

// A debug callback runs inside the call whose link reports: a disconnect
// or connect from it gets LOADER_BUSY, and the failed connect still closes
// and drops its own link once.
std::vector<LoaderStatus> g_debugNested;
int32_t debugAndCallBack(const char* text) {
  g_debugTexts.emplace_back(text);
  g_debugNested.push_back(loaderDisconnect(1));
  g_debugNested.push_back(loaderConnect(3, 1, -1, &promptPassword));
  return 0;
}

// The device list fails, so the link reports one debug text during the connect, and the callback's
// nested calls run there.
TEST_F(Session, CallsFromTheDebugCallbackAreRefusedAsBusy) {
  fake.getDevicesResult = kFail;
  fake.failureDescription = "bus gone";
  g_debugNested.clear();
  loaderSetDebugCallback(&debugAndCallBack);
  EXPECT_EQ(loaderConnect(3, 1, 115200, &promptPassword), LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_EQ(g_debugTexts.size(), 1u);
  // Both nested calls are refused, and the connect still drops its own link exactly once (no
  // manager left alive).
  EXPECT_EQ(g_debugNested, (std::vector<LoaderStatus>{LOADER_BUSY, LOADER_BUSY}));
  EXPECT_EQ(sessionLink(), nullptr);
  EXPECT_EQ(fake.record().managersAlive, 0);
}

// A child forked while connected shares the parent's channel: it starts
// without a session, so that neither its requests nor its disconnect reach
// the parent's. The parent's session goes on.
TEST_F(Session, AForkedChildHasNoSessionAndLeavesTheParentsAlone) {
  ASSERT_EQ(loaderConnect(3, 1, 115200, &promptPassword), LOADER_OK);
  const size_t sentBefore = fake.record().sent.size();
  // connectSession registered forgetSessionInChild with pthread_atfork, so the child starts with a
  // null session link.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Each failed check exits with its own code.
    DeviceInfo info;
    if (loaderGetDeviceInfo(&info) != LOADER_NOT_CONNECTED) _exit(1);
    if (loaderDisconnect(1) != LOADER_OK) _exit(2);
    if (fake.record().sent.size() != sentBefore) _exit(3);
    if (fake.record().finishCount != 0) _exit(4);
    // _exit ends the child without running gtest's remaining tests, the fixture's destructor or
    // atexit handlers, which would otherwise touch the shared channel.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(sessionLink(), nullptr);
  // The parent's link still answers after the child's disconnect.
  EXPECT_EQ(simpleRequest(kCmdClearEventLog), LOADER_OK);
}

TEST_F(Session, DisconnectWithoutALinkSendsNothing) {
  EXPECT_EQ(loaderDisconnect(1), LOADER_OK);
  EXPECT_TRUE(fake.record().sent.empty());
}

TEST_F(Session, NoResetModeReadsTheLowByte) {
  // Only the low byte counts: 256 masks to 0 and gives 103. 0x101 and -1 have a non-zero low byte
  // and give 148.
  const std::pair<int32_t, int32_t> cases[] = {{1, 148}, {0, 103}, {256, 103}, {0x101, 148}, {-1, 148}};
  for (auto [argument, command] : cases) {
    EXPECT_EQ(loaderSetNoResetMode(argument), command) << argument;
    EXPECT_EQ(sessionLoadCommand(), command);
  }
  // g_loadCommand is process-wide and the fixture does not reset it, so the test puts the default
  // back itself.
  loaderSetNoResetMode(0);
}

TEST_F(Session, DebugCallbackReceivesTheLinksTextsUntilRemoved) {
  fake.getDevicesResult = kFail;
  fake.failureDescription = "bus gone";
  EXPECT_EQ(loaderSetDebugCallback(&collectDebugText), LOADER_OK);
  EXPECT_EQ(loaderConnect(3, 1, 115200, &promptPassword), LOADER_UNABLE_TO_OPEN_PORT);
  // Exactly one text for the failed device list, with the failure description at its end.
  EXPECT_EQ(g_debugTexts, std::vector<std::string>{"COM error during Open: (0x80004005) bus gone"});
  EXPECT_EQ(loaderSetDebugCallback(nullptr), LOADER_OK);
  // With the callback removed, the same failure adds no text.
  EXPECT_EQ(loaderConnect(3, 1, 115200, &promptPassword), LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_EQ(g_debugTexts.size(), 1u);
}

TEST_F(Session, LeftoversOfAFailedExchangeAreNotTheNextAnswer) {
  ASSERT_EQ(loaderConnect(3, 1, 115200, &promptPassword), LOADER_OK);
  // An answer arrives that nobody asked for (the rest of an earlier reply).
  fake.deliver(Bytes{'q', 0, 0, 0});
  // The 'q' delivered before the request must not be taken as its answer; the request is expected
  // to succeed on the 'k' that follows.
  fake.deliver(Bytes{'k', 0, 0, 0});
  EXPECT_EQ(simpleRequest(kCmdClearEventLog), LOADER_OK);
}

}  // namespace
}  // namespace modhaul
