// The library as a program sees it: only the exported functions of
// libmodhaul.so, talking to scripted endpoints over real sockets in a
// private XDG_RUNTIME_DIR. The endpoint side uses the platform's frame
// codec and test server.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api/modhaul.h"
#include "base/sha1.h"
#include "platform/endpoint/testing/endpoint_test_server.h"

namespace modhaul {
namespace {

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 20> sha1Of(const Bytes& data) {
  std::array<uint8_t, 20> digest{};
  sha1Digest(data.data(), static_cast<int32_t>(data.size()), digest.data(), 20);
  return digest;
}

// What a scripted handheld does, and what it saw.
struct Handheld {
  std::string pin = "305419896";
  std::string password;       // empty: none
  uint8_t disconnectReply = 'd';
  std::mutex mutex;
  std::vector<std::string> seen;  // one line per frame received

  void note(std::string line) {
    std::lock_guard<std::mutex> held(mutex);
    seen.push_back(std::move(line));
  }
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> held(mutex);
    return seen;
  }

  // Challenges until the answer is right; false when the desktop gives up.
  bool challenge(ScriptedEndpoint::Peer& peer) {
    const Bytes secret(password.begin(), password.end());
    const std::array<uint8_t, 20> digest = sha1Of(secret);
    for (int32_t left = 3; left > 0; --left) {
      Challenge challenge;
      challenge.maxAttempts = 3;
      challenge.attemptsLeft = left;
      for (size_t i = 0; i < kNonceSize; ++i) challenge.nonce[i] = static_cast<uint8_t>(i * 7 + left);
      Bytes body(kChallengeBodySize);
      encodeChallenge(challenge, body.data());
      peer.send(FrameType::kChallenge, body);
      Frame answer;
      if (!peer.receive(&answer)) return false;
      note(std::string(1, static_cast<char>(answer.type)));
      if (answer.type != FrameType::kAnswer) {
        peer.sendText(FrameType::kRefused, "password refused");
        return false;
      }
      Bytes expected(challenge.nonce, challenge.nonce + kNonceSize);
      expected.insert(expected.end(), digest.begin(), digest.end());
      const std::array<uint8_t, 20> want = sha1Of(expected);
      if (answer.body == Bytes(want.begin(), want.end())) return true;
    }
    peer.sendText(FrameType::kRefused, "device erased");
    return false;
  }

  // Serves one connection like a handheld's loader: every request is
  // answered with a header-only reply ('e' for the handshake).
  void serve(ScriptedEndpoint::Peer& peer) {
    Frame frame;
    uint16_t pendingPayload = 0;
    while (peer.receive(&frame)) {
      const char type = static_cast<char>(frame.type);
      switch (frame.type) {
        case FrameType::kQuery:
          note("Q");
          peer.sendProperties({{"Model", "scripted"}, {"ZKPIN", pin}});
          break;
        case FrameType::kOpen:
          note("O " + std::string(frame.body.begin(), frame.body.end()));
          if (!password.empty() && !challenge(peer)) break;
          peer.send(FrameType::kOpened);
          peer.send(FrameType::kData, {1});
          break;
        case FrameType::kData: {
          if (pendingPayload > 0) {
            note("D payload " + std::to_string(frame.body.size()));
            pendingPayload = 0;
            peer.send(FrameType::kData, {'d', 0, 0, 0});
            break;
          }
          if (frame.body.size() != 4) {
            peer.fail("a header of " + std::to_string(frame.body.size()) + " bytes");
            break;
          }
          const uint8_t code = frame.body[0];
          note("D " + std::to_string(code));
          pendingPayload = static_cast<uint16_t>(frame.body[2] | (frame.body[3] << 8));
          if (pendingPayload > 0) break;
          const uint8_t reply = code == 100 ? 'e' : code == 141 ? disconnectReply : 'd';
          peer.send(FrameType::kData, {reply, 0, 0, 0});
          break;
        }
        case FrameType::kClose:
          note("C");
          peer.send(FrameType::kClosed);
          break;
        case FrameType::kFinish:
          note("F");
          peer.send(FrameType::kFinished);
          break;
        default:
          note(std::string(1, type));
          break;
      }
    }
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
                            [&](ScriptedEndpoint::Peer& peer) { handheld.serve(peer); });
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
  ScriptedEndpoint endpoint(socketPath("a"), [&](ScriptedEndpoint::Peer& peer) { handheld.serve(peer); });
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
  ScriptedEndpoint endpoint(socketPath("a"), [&](ScriptedEndpoint::Peer& peer) { handheld.serve(peer); });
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
  ScriptedEndpoint endpoint(socketPath("a"), [&](ScriptedEndpoint::Peer& peer) { handheld.serve(peer); });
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
  ScriptedEndpoint b(socketPath("b"), [&](ScriptedEndpoint::Peer& peer) { second.serve(peer); }, 2);
  ScriptedEndpoint a(socketPath("a"), [&](ScriptedEndpoint::Peer& peer) { first.serve(peer); }, 2);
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
