// The library as a program sees it: only the exported functions of
// libmodhaul.so, talking to scripted handhelds over real sockets in a
// private XDG_RUNTIME_DIR.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/modhaul.h"
#include "platform/endpoint/testing/scripted_endpoint.h"

namespace modhaul {
namespace {

using testing::HandheldScript;
using testing::LoaderRequest;
using testing::ScriptedEndpoint;
using testing::TestEndpointDirectory;

// A scripted handheld that answers every request with a header-only reply
// ('e' for the handshake), and what it saw: one line per frame received,
// "D <code>" per request and "D payload <size>" per payload.
struct Handheld {
  std::string pin = "305419896";
  std::string password;       // empty: none
  uint8_t disconnectReply = 'd';
  std::mutex mutex;
  std::vector<std::string> seen;

  void note(std::string line) {
    std::lock_guard<std::mutex> held(mutex);
    seen.push_back(std::move(line));
  }
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> held(mutex);
    return seen;
  }

  ScriptedEndpoint::Script script() {
    HandheldScript script;
    script.properties = {{"Model", "scripted"}, {"ZKPIN", pin}};
    script.password = password;
    script.onFrame = [this](const Frame& frame) {
      if (frame.type == FrameType::kData) return;  // noted per request
      std::string line(1, static_cast<char>(frame.type));
      if (frame.type == FrameType::kOpen) line += " " + std::string(frame.body.begin(), frame.body.end());
      note(line);
    };
    script.onRequest = [this](ScriptedEndpoint::Peer& peer, const LoaderRequest& request) {
      note("D " + std::to_string(request.code));
      if (!request.payload.empty()) note("D payload " + std::to_string(request.payload.size()));
      if (request.code == 141) {
        peer.sendPacket(disconnectReply);
      } else {
        testing::agreeTo(peer, request);
      }
    };
    return testing::handheldScript(std::move(script));
  }
};

class SocketSession : public ::testing::Test {
 protected:
  std::string socketPath(const std::string& name) { return dir.path() + "/" + name + ".sock"; }
  TestEndpointDirectory dir;
};

TEST_F(SocketSession, ConnectExchangeAndFinishingDisconnect) {
  Handheld handheld;
  handheld.disconnectReply = 'x';
  ScriptedEndpoint endpoint(socketPath("handheld-12345678"),
                            handheld.script());
  ASSERT_EQ(loaderConnect(3, 305419896, 115200, nullptr), LOADER_OK);
  EXPECT_EQ(loaderClearEventLog(), LOADER_OK);
  EXPECT_EQ(loaderSetTime(0x01020304), LOADER_OK);
  EXPECT_EQ(loaderDisconnect(0), LOADER_OK);
  endpoint.join();
  EXPECT_TRUE(endpoint.failures().empty());
  const std::vector<std::string> expected = {"Q", "O QVX_Modhaul", "D 100", "D 136", "D 124",
                                             "D payload 4", "D 141", "C", "F"};
  EXPECT_EQ(handheld.frames(), expected);
}

TEST_F(SocketSession, DisconnectAnsweredDoneDoesNotFinish) {
  Handheld handheld;
  ScriptedEndpoint endpoint(socketPath("a"), handheld.script());
  ASSERT_EQ(loaderConnect(3, 0, -1, nullptr), LOADER_OK);
  EXPECT_EQ(loaderDisconnect(0), LOADER_OK);
  endpoint.join();
  const std::vector<std::string> expected = {"O QVX_Modhaul", "D 100", "D 141", "C"};
  EXPECT_EQ(handheld.frames(), expected);
}

const char* g_password = nullptr;
int g_asked = 0;
const char* promptPassword(int32_t, int32_t) {
  ++g_asked;
  return g_password;
}

TEST_F(SocketSession, PasswordAnsweredOnTheSecondAttempt) {
  Handheld handheld;
  handheld.password = "let me in";
  ScriptedEndpoint endpoint(socketPath("a"), handheld.script());
  // The first answer is the wrong digest given as text; the second is right.
  struct Prompt {
    static const char* ask(int32_t max, int32_t left) {
      return max == 3 && left == 3 ? "SHA#0000000000000000000000000000000000000000" : "let me in";
    }
  };
  ASSERT_EQ(loaderConnect(3, 305419896, 115200, &Prompt::ask), LOADER_OK);
  EXPECT_EQ(loaderDisconnect(0), LOADER_OK);
  endpoint.join();
  EXPECT_TRUE(endpoint.failures().empty());
  const std::vector<std::string> expected = {"Q", "O QVX_Modhaul", "A", "A", "D 100", "D 141", "C"};
  EXPECT_EQ(handheld.frames(), expected);
}

TEST_F(SocketSession, RefusedPasswordGivesTwelve) {
  Handheld handheld;
  handheld.password = "let me in";
  ScriptedEndpoint endpoint(socketPath("a"), handheld.script());
  g_password = nullptr;
  g_asked = 0;
  EXPECT_EQ(loaderConnect(3, 0, 115200, &promptPassword), LOADER_UNABLE_TO_CONNECT);
  EXPECT_EQ(g_asked, 1);
  EXPECT_EQ(loaderDisconnect(0), LOADER_OK);  // nothing left to disconnect
  endpoint.join();
  const std::vector<std::string> expected = {"O QVX_Modhaul", "X"};
  EXPECT_EQ(handheld.frames(), expected);
}

TEST_F(SocketSession, EnumerateListsEndpointsInNameOrder) {
  Handheld first, second;
  first.pin = "1001";
  second.pin = "-5";
  // Each enumeration connects to every endpoint once.
  ScriptedEndpoint b(socketPath("b"), second.script(), {.connections = 2});
  ScriptedEndpoint a(socketPath("a"), first.script(), {.connections = 2});
  int32_t pins[4] = {0, 0, 0, 0};
  int32_t count = 0;
  ASSERT_EQ(loaderEnumerateDevices(pins, 4, &count), LOADER_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(pins[0], 1001);
  EXPECT_EQ(pins[1], -5);
  EXPECT_EQ(loaderEnumerateDevices(pins, 1, &count), LOADER_BUFFER_TOO_SMALL);
}

TEST_F(SocketSession, NoEndpointGivesThree) {
  int32_t pins[1] = {0};
  int32_t count = 9;
  EXPECT_EQ(loaderEnumerateDevices(pins, 1, &count), LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_EQ(count, 9);
  // The connect that finds no handheld waits 5 s for a channel that never
  // existed before it gives up.
  EXPECT_EQ(loaderConnect(3, 0, 115200, nullptr), LOADER_UNABLE_TO_OPEN_PORT);
}

}  // namespace
}  // namespace modhaul
